# bench_stream_sync: one replica-of shard syncer against the source's native replica, catching up
# a backlog (32-byte values, 4 KiB values, MULTI/EXEC blocks) and taking a full synchronisation of
# 1M keys, plus the syncer's peak memory during a 1 GiB snapshot. A driver program; it starts its
# own servers.
if(TARGET syncers)
  add_executable(bench_stream_sync ${CMAKE_CURRENT_LIST_DIR}/stream_sync_bench.cc)
  target_link_libraries(bench_stream_sync PRIVATE ferrowd_flags ferrowd_libs)
endif()
