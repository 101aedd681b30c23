ferrowd_add_tests(${TEST_BINARY} infra.metrics "Metrics*" metrics)
