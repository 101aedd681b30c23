ferrowd_add_tests(${TEST_BINARY} servers.alert_scripts "AlertScripts*" alertdelivery)
ferrowd_add_tests(${TEST_BINARY} servers.alert_delivery "AlertDelivery*" alertdelivery)
