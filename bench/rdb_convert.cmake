# bench_rdb_convert: snapshots made by a real redis-server converted into a destination over 1, 2
# and 4 sockets, against the destination's native full synchronisation of the same data (keys per
# second, ratio, peak memory of the converter). A driver program; it starts its own servers.
if(TARGET dumpkit)
  add_executable(bench_rdb_convert ${CMAKE_CURRENT_LIST_DIR}/rdb_convert_bench.cc)
  target_link_libraries(bench_rdb_convert PRIVATE ferrowd_flags dumpkit PkgConfig::HIREDIS)
endif()
