ferrowd_add_tests(${TEST_BINARY} servers.alert_scripts "AlertScripts*" alertdelivery)
