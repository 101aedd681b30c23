ferrowd_add_tests(${TEST_BINARY} core.addresses "ServerAddr*:UrlText*:RedisVersion*:AddrResolve*" addresses)
