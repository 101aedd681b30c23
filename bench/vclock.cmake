# bench_vclock: the clock comparison, the maximum fold and the compact-text reader on clocks of 2,
# 32 and 2048 entries (ns per call, with the fitted complexity of each).
if(benchmark_FOUND AND TARGET tallyclock)
  add_executable(bench_vclock ${CMAKE_CURRENT_LIST_DIR}/vclock_bench.cc)
  target_link_libraries(bench_vclock PRIVATE ferrowd_flags tallyclock benchmark::benchmark)
endif()
