ferrowd_add_tests(${TEST_BINARY} runtime.io "Transports/IoLayer.*:IoLayerPlain.*:IoLayerClose.*:PlainAndTls/IoLayerRedis.*" io)
ferrowd_add_tests(${TEST_BINARY} runtime.io_threads "Transports/IoLayerThreaded.*" io threads)
