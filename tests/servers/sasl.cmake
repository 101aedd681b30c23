ferrowd_add_tests(${TEST_BINARY} servers.sasl "Sasl.*" sasl)
ferrowd_add_tests(${TEST_BINARY} servers.sasl_threads "SaslThreads.*" sasl threads)
