ferrowd_add_tests(${TEST_BINARY} servers.tls "SourceTlsFilesDeathTest.*:SourceTlsFiles.*:SourceTlsConnect.*" tls)
ferrowd_add_tests(${TEST_BINARY} servers.tls_names "SourceTlsName.*" tls threads)
