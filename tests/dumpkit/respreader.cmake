ferrowd_add_tests(${TEST_BINARY} dumpkit.respreader "RespReader*" respreader)
