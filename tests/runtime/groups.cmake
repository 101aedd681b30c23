ferrowd_add_tests(${TEST_BINARY} runtime.groups "ChildGroups.*:ChildGroupsLifetime.*:ManagerTopError*:HostnameTooLongAlert*:ActorRecords*" actors)
ferrowd_add_tests(${TEST_BINARY} runtime.groups_threads "ChildGroupsThreads.*" actors threads)
