ferrowd_add_tests(${TEST_BINARY} hiredis_wrapper.error_text "ErrorClass*:CrossSlot*" commands)
