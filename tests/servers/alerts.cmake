ferrowd_add_tests(${TEST_BINARY} servers.alerts "SyncerAlert*" alerts)
