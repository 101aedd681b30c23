# Snapshot converter: real snapshots from redis-server converted into a destination redis-server.
target_sources(${TEST_BINARY} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rdb_convert_support.cc)
ferrowd_add_tests(${TEST_BINARY} dumpkit.rdbconvert "RdbConvert*" rdbconvert)
