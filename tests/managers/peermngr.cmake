ferrowd_add_tests(${TEST_BINARY} managers.peersrc "PeerSrc*" peermngr threads)
ferrowd_add_tests(${TEST_BINARY} managers.peermain "PeerMain*" peermngr threads)
