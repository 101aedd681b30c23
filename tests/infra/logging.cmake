ferrowd_add_tests(${TEST_BINARY} infra.logging "Log*" logging)
ferrowd_add_tests(${TEST_BINARY} infra.logging_threads "ThreadedLog*" logging threads)
ferrowd_add_tests(${TEST_BINARY} infra.clock "Clock*:PartialBuffer*" clock)
