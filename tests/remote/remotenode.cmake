# The ferrowd binary as a remote node under a scripted main process, one scenario per entry so they
# run side by side. Those that run shard syncer threads (created, fed, retired, reset) run under
# ThreadSanitizer too.
foreach(t ReplicaShardReachesInSync PeerReplicationMakes ResetAfterMainRestart RepeatedCreation
          DestructionNotice TlsSourceWithoutContext ActionsThatAreNo ErrorsBeforeInSync
          TlsSourceWithContext)
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} remote.node_${lname} "RemoteNode.${t}*" remotenode threads)
  set_tests_properties(remote.node_${lname} PROPERTIES TIMEOUT 180)
endforeach()
foreach(t SignalsAreHanded MainExitEvent LostHeartbeat HeartbeatLimitZero NotificationsThatFitNo)
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} remote.node_${lname} "RemoteNode.${t}*" remotenode)
  set_tests_properties(remote.node_${lname} PROPERTIES TIMEOUT 180)
endforeach()
