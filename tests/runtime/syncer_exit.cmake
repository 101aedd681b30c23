ferrowd_add_tests(${TEST_BINARY} runtime.syncer_exit "SyncerExit*" syncer_rdb threads)
