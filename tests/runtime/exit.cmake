ferrowd_add_tests(${TEST_BINARY} runtime.syncer_exit "SyncerExit*" actors srcmngr threads)
