ferrowd_add_tests(${TEST_BINARY} remote.detail_report "DetailReport*" detailreport)
