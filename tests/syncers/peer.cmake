ferrowd_add_tests(${TEST_BINARY} syncers.peer
                  "PeerReplicaMask.*:PeerNegotiation.*:PeerGhosts.*:PeerPsyncReplies.*:PeerInfoCrdt.*:PeerDrainRules.*:-PeerPsyncReplies.ProtocolInformationAndReportsFromAnotherThread"
                  syncer_peer)
ferrowd_add_tests(${TEST_BINARY} syncers.peer_threads "PeerPsyncReplies.ProtocolInformationAndReportsFromAnotherThread"
                  syncer_peer threads)
