# bench_e2e_sync: the ferrowd binary of this tree against a native replica of the same source:
# full synchronisations, catch-up of a backlog, lag of a steady stream. A driver program; it starts
# its own servers and ferrowd processes.
if(TARGET ferrowd)
  add_executable(bench_e2e_sync ${CMAKE_CURRENT_LIST_DIR}/e2e_sync_bench.cc)
  target_link_libraries(bench_e2e_sync PRIVATE ferrowd_flags PkgConfig::HIREDIS Threads::Threads)
  target_compile_definitions(bench_e2e_sync PRIVATE FERROWD_BINARY="${CMAKE_BINARY_DIR}/ferrowd")
  add_dependencies(bench_e2e_sync ferrowd)
endif()
