ferrowd_add_tests(${TEST_BINARY} remote.placement "PlacerTest.*" placement)
