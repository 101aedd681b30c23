ferrowd_add_tests(${TEST_BINARY} managers.signals_binary "SignalsBinary*" signals)
# The allocator report has one fixed path for the whole machine.
set_tests_properties(managers.signals_binary PROPERTIES RESOURCE_LOCK syncer_malloc_report)
