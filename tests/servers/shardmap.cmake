ferrowd_add_tests(${TEST_BINARY} servers.shard_maps "ShardMap*" shardmap)
