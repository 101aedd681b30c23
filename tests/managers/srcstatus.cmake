ferrowd_add_tests(${TEST_BINARY} managers.srcstatus "SrcStatus*:ReplicaSrc*" srcstatus threads)
