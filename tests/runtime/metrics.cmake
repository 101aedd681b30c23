ferrowd_add_tests(${TEST_BINARY} runtime.metrics "MetricsContext*" metrics)
