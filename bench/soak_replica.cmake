# soak_replica: the ferrowd binary of this tree under a seeded schedule of faults (see the header
# of soak_replica.cc). It is built on the test harness, so only in trees with the test suite (an
# ASan tree checks the binary for sanitizer reports too); tests/CMakeLists.txt includes this file,
# and so does bench/ when benchmarks are on. The CTest entry is the short run: 10 faults.
if(TARGET test_support AND TARGET ferrowd AND NOT TARGET soak_replica)
  add_executable(soak_replica ${CMAKE_CURRENT_LIST_DIR}/soak_replica.cc)
  target_link_libraries(soak_replica PRIVATE ferrowd_flags test_support GTest::gtest)
  set_target_properties(soak_replica PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(soak_replica ferrowd)
  add_test(NAME soak.replica_short COMMAND soak_replica --seed=30 --faults=10)
  # The longest entry of the suite: started first, so that it runs beside the others.
  set_tests_properties(soak.replica_short PROPERTIES LABELS soak TIMEOUT 300 COST 10000)
endif()
