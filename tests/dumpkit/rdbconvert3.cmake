# Snapshot converter, faithful results: pending entries of gone stream entries, and snapshot keys
# that replace the destination's. Real snapshots of redis-server converted into another.
ferrowd_add_tests(${TEST_BINARY} dumpkit.rdbconvert3 "RdbPendingConvert*:RdbReplaceConvert*" rdbconvert)
