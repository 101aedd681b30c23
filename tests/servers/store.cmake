ferrowd_add_tests(${TEST_BINARY} servers.store "StorePassword.*:StoreConnect.*:StoreRow.*:StoreReplyHolder.*" store)
