ferrowd_add_tests(${TEST_BINARY} servers.replication_commands "Replconf*" commands2)
ferrowd_add_tests(${TEST_BINARY} servers.crdt_queries "PeerOvc*:CrdtQuer*:CrdtVersion*:OvcReply*" commands2)
