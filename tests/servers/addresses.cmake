ferrowd_add_tests(${TEST_BINARY} servers.addresses "ServerAddr*:UrlText*:RedisVersion*:AddrResolve*" addresses)
