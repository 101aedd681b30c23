ferrowd_add_tests(${TEST_BINARY} managers.srcmngr "SrcMngr*" srcmngr threads)
