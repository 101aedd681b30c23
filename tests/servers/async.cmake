ferrowd_add_tests(${TEST_BINARY} servers.async "AsyncWrappers.*" async actors)
