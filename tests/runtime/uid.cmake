ferrowd_add_tests(${TEST_BINARY} runtime.uid "CcsUid*" uid)
