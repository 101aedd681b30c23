ferrowd_add_tests(${TEST_BINARY} managers.gcmode "GCMode*" gcmode threads)
set_tests_properties(managers.gcmode PROPERTIES TIMEOUT 120)
