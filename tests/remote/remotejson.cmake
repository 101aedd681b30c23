ferrowd_add_tests(${TEST_BINARY} remote.json "RemoteJson*" remotejson)
