ferrowd_add_tests(${TEST_BINARY} managers.placement_flow "PlacementFlow.*" placement threads)
