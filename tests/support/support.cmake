ferrowd_add_tests(${TEST_BINARY} support.resp "Resp*" support)
ferrowd_add_tests(${TEST_BINARY} support.redis_server "RedisServer*" support)
