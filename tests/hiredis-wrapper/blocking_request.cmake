ferrowd_add_tests(${TEST_BINARY} hiredis_wrapper.blocking_request "BlockingRequest*:RedisAuthenticate*" commands)
