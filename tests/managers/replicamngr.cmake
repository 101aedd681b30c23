ferrowd_add_tests(${TEST_BINARY} managers.replicamngr "ReplicaMngrFlows*" replicamngr threads)
ferrowd_add_tests(${TEST_BINARY} managers.replicamngr_shutdown "ReplicaMngrShutdown*" replicamngr signals)
