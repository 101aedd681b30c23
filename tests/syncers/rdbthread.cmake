# RDB loading thread: hand-off buffer, reader table and callbacks, and a real snapshot converted
# into a real destination (the snapshot helpers of the converter tests are shared).
target_sources(${TEST_BINARY} PRIVATE ${CMAKE_SOURCE_DIR}/tests/dumpkit/rdb_convert_support.cc)
ferrowd_add_tests(${TEST_BINARY} syncers.rdbthread "RDBThread*" syncer_rdb threads)
