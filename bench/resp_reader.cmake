# bench_resp_reader: the incremental RESP reader of dumpkit against hiredis's reader, on small
# replication requests and on large bulks (requests and bytes per second, allocations per request).
if(benchmark_FOUND AND TARGET dumpkit)
  add_executable(bench_resp_reader ${CMAKE_CURRENT_LIST_DIR}/resp_reader_bench.cc)
  target_link_libraries(bench_resp_reader PRIVATE ferrowd_flags dumpkit benchmark::benchmark PkgConfig::HIREDIS)
endif()
