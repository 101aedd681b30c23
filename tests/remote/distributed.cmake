# Each scenario runs three ferrowd processes against servers of its own; one entry per scenario so
# that they run in parallel and a failure names its row.
foreach(t PlacementOfMainOnlyKeepsEveryShardLocal)
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} distributed.${lname} "DistributedE2e.${t}" distributed)
  set_tests_properties(distributed.${lname} PROPERTIES TIMEOUT 240)
endforeach()
