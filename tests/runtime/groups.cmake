ferrowd_add_tests(${TEST_BINARY} runtime.groups "ChildGroups*:ManagerTopError*:HostnameTooLongAlert*:ActorRecords*" actors)
