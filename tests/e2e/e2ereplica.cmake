# Each scenario runs the ferrowd binary against its own servers; the longest waits of one are well
# under two minutes even under the sanitizers.
foreach(t Baseline SigtermDrain Killed BadSourcePassword SourceKills)
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} e2e.${lname} "ReplicaE2e*.${t}*" e2ereplica)
  set_tests_properties(e2e.${lname} PROPERTIES TIMEOUT 180)
endforeach()
