ferrowd_add_tests(${TEST_BINARY} runtime.configs "SyncerConfig*" configs)
