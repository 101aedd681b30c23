# Replica-of full synchronisation: the RDB phase of a Syncer against real and scripted sources
# (the RDB thread runs beside the syncer's: also under TSan).
ferrowd_add_tests(${TEST_BINARY} syncers.rdb "SyncerFullSync.*:ScriptedSnapshot.*:SyncerRdbConnections.*" syncer_rdb threads)
