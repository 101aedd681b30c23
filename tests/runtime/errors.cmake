ferrowd_add_tests(${TEST_BINARY} runtime.errors "ErrorHistory*" errors)
