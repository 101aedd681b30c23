ferrowd_add_tests(${TEST_BINARY} managers.detail_report "DetailReport*" detailreport)
