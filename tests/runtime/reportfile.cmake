ferrowd_add_tests(${TEST_BINARY} runtime.report_file "ReportFile.*" detailreport)
