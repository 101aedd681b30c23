ferrowd_add_tests(${TEST_BINARY} managers.mainmngr "MainMngr*" mainmngr threads)
