ferrowd_add_tests(${TEST_BINARY} core.uid "CcsUid*" uid)
