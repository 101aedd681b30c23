ferrowd_add_tests(${TEST_BINARY} runtime.reload "ConfigReloadCompare*:ConfigReload.*:ConfigReloadTls*" reload)
