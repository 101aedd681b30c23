ferrowd_add_tests(${TEST_BINARY} syncers.core "SyncerCore.*:SyncerCoreDeathTest.*:SyncerDstConnection.*:ReflectedState*" syncer_core)
ferrowd_add_tests(${TEST_BINARY} syncers.core_threads "SyncerCoreThreads.*" syncer_core threads)
