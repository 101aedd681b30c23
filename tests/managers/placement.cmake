ferrowd_add_tests(${TEST_BINARY} managers.placement "PlacerTest.*" placement)
