ferrowd_add_tests(${TEST_BINARY} runtime.jsonconfig "JsonConfigFile*:JsonConfigRecord*" jsonconfig)
