ferrowd_add_tests(${TEST_BINARY} runtime.actors "MsgNames*:MsgOwnership*:MsgAttachments*" actors)
ferrowd_add_tests(${TEST_BINARY} runtime.threads "SyncerThread*" actors threads)
