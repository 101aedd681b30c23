# Each scenario runs the ferrowd binary against its own servers; the longest waits of one are well
# under two minutes even under the sanitizers.
foreach(t Baseline SigtermDrain Killed BadSourcePassword SourceKills)
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} e2e.${lname} "ReplicaE2e*.${t}*" e2ereplica)
  set_tests_properties(e2e.${lname} PROPERTIES TIMEOUT 180)
endforeach()

# The back-off scenario waits 2 + 4 + 8 + 16 seconds of restart back-off alone.
ferrowd_add_tests(${TEST_BINARY} e2e.destinationdown "ReplicaE2e*.DestinationDown*" e2ereplica)
set_tests_properties(e2e.destinationdown PROPERTIES TIMEOUT 300)

# Testing mode puts the proxy's local port at 3334: one test at a time may listen there.
ferrowd_add_tests(${TEST_BINARY} e2e.proxy "ReplicaE2eProxy.*" e2ereplica)
set_tests_properties(e2e.proxy PROPERTIES TIMEOUT 180 RESOURCE_LOCK testing_proxy_port_3334)

ferrowd_add_tests(${TEST_BINARY} e2e.clusterresharding "ReplicaE2eCluster.*" e2ereplica)
set_tests_properties(e2e.clusterresharding PROPERTIES TIMEOUT 240)

# The paused-destination drain waits out its 22-second time-out.
foreach(t DrainBlockedByPausedDestination Sigusr2DuringDrain SigtermBeforeThePsyncRetry StoreStartedLate)
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} e2e.${lname} "ReplicaE2e.${t}*" e2ereplica)
  set_tests_properties(e2e.${lname} PROPERTIES TIMEOUT 180)
endforeach()
