ferrowd_add_tests(${TEST_BINARY} managers.storewrites "StoreWrites*" storewrites threads)
