ferrowd_add_tests(${TEST_BINARY} syncers.stream
                  "SyncerHandshake.*:PsyncReplies.*:StreamRules.*:SearchStreamRules.*:CompressedStream.*:SyncerRecovery.*" syncer_stream)
