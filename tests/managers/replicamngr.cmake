ferrowd_add_tests(${TEST_BINARY} managers.replicamngr "ReplicaMngr*" replicamngr threads)
