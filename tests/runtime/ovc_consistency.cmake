ferrowd_add_tests(${TEST_BINARY} runtime.ovc_for_consistency "OvcForConsistency*" commands2)
