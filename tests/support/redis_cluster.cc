/*
 * The constructor only computes slot ranges; start() launches one server per range, gives it its
 * slots while it is still alone, then introduces the later nodes to node 0 and polls isReady().
 * Node i, range i and bus port i belong together, so the vectors are filled in the same order.
 */
#include "tests/support/redis_cluster.h"

#include <chrono>
#include <utility>

#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace testsupport {

RedisCluster::RedisCluster(size_t masters) : RedisCluster(masters, RedisServer::Options()) {}

RedisCluster::RedisCluster(size_t masters, RedisServer::Options nodeOptions) : mNodeOptions(std::move(nodeOptions)) {
    const int slots = 16384;
    for (size_t i = 0; i < masters; ++i) {
        // Multiplying before dividing spreads the remainder and leaves no gap or overlap, as each
        // range ends just before the next begins. Three masters get 0-5460, 5461-10921 and
        // 10922-16383.
        int first = (int)(slots * i / masters);
        int last = (int)(slots * (i + 1) / masters) - 1;
        mRanges.emplace_back(first, last);
    }
}

RedisCluster::~RedisCluster() { stop(); }

std::string RedisCluster::slotRange(size_t i) const {
    return std::to_string(mRanges[i].first) + "-" + std::to_string(mRanges[i].second);
}

bool RedisCluster::start() {
    for (size_t i = 0; i < mRanges.size(); ++i) {
        RedisServer::Options o = mNodeOptions;
        o.clusterEnabled = true;
        int bus = freeTcpPort();
        if (bus == 0) return false;
        o.extraConfig.push_back("cluster-port " + std::to_string(bus));
        // The server joins mNodes only once its slots are assigned; on an earlier return this
        // pointer destroys it, while the nodes already added stay until stop().
        auto srv = std::make_unique<RedisServer>(o);
        if (!srv->start()) return false;
        RespReply r = srv->command({"CLUSTER", "ADDSLOTSRANGE", std::to_string(mRanges[i].first),
                                    std::to_string(mRanges[i].second)});
        if (!r.isOk()) return false;
        mNodes.push_back(std::move(srv));
        mBusPorts.push_back(bus);
    }
    // Meeting node 0 is enough: cluster gossip tells the nodes about each other. The bus port is
    // passed because it was chosen freely, not derived from the client port.
    for (size_t i = 1; i < mNodes.size(); ++i) {
        RespReply r = mNodes[i]->command({"CLUSTER", "MEET", "127.0.0.1", std::to_string(mNodes[0]->port()),
                                                std::to_string(mBusPorts[0])});
        if (!r.isOk()) return false;
    }
    return waitFor([this] { return isReady(); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
}

bool RedisCluster::isReady() {
    const std::string known = "cluster_known_nodes:" + std::to_string(mNodes.size());
    for (auto& n : mNodes) {
        RespReply info = n->command({"CLUSTER", "INFO"});
        if (info.str.find("cluster_state:ok") == std::string::npos || info.str.find(known) == std::string::npos)
            return false;
        // Every node must also see every slot range, or "cluster slots" may still be partial.
        RespReply slots = n->command({"CLUSTER", "SLOTS"});
        // Each master owns one contiguous range, so a complete answer has as many entries as there
        // are nodes.
        if (slots.type != RespReply::Type::Array || slots.elements.size() != mNodes.size())
            return false;
    }
    return true;
}

void RedisCluster::stop() {
    for (auto& n : mNodes) n->stop();
    mNodes.clear();
}

}  // namespace testsupport
