ferrowd_add_tests(${TEST_BINARY} runtime.config "StartupCli*:ParseOptions*:ConfigRecord*" config)
