// A real cluster of redis-server masters for tests: `n` cluster-enabled servers on free loopback
// ports (bus ports chosen free as well), the 16384 hash slots split into `n` contiguous ranges in
// port-start order, joined by CLUSTER MEET, ready once every node reports "cluster_state:ok" and
// knows all others. Stopped with its servers. Driven by one test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"

namespace testsupport {

class RedisCluster {
public:
    explicit RedisCluster(size_t masters = 3);
    // Every node started with `nodeOptions` (cluster mode and its bus port are added).
    RedisCluster(size_t masters, RedisServer::Options nodeOptions);
    ~RedisCluster();
    RedisCluster(const RedisCluster&) = delete;
    RedisCluster& operator=(const RedisCluster&) = delete;

    // Starts the servers, assigns the slots, joins them and waits until the cluster is ok.
    bool start();
    void stop();

    size_t size() const { return mNodes.size(); }
    RedisServer& node(size_t i) { return *mNodes[i]; }
    // The slot range of node i as the servers answer it ("0-5460").
    std::string slotRange(size_t i) const;

private:
    bool isReady();

    std::vector<std::unique_ptr<RedisServer>> mNodes;
    RedisServer::Options mNodeOptions;
    std::vector<std::pair<int, int>> mRanges;
    std::vector<int> mBusPorts;
};

}  // namespace testsupport
