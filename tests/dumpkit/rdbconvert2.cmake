# Snapshot converter, streams, functions, module values and the older and newer encodings: real
# snapshots from redis-server and snapshots built byte by byte, converted into a destination.
target_sources(${TEST_BINARY} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rdb_snapshot_builder.cc)
ferrowd_add_tests(${TEST_BINARY} dumpkit.rdbconvert2 "RdbStream*:RdbScripts*:RdbOlder*:RdbNewer*:RdbModule*" rdbconvert)
