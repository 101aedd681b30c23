// A source's shard map as its source manager keeps it: the shards read from the source's answer
// to "cluster slots" or "info shard_list", keyed by their hash-slot text, or one default shard when
// no map could be read. verifyShardsInfo compares a stored map with a freshly read one and says
// whether the source must restart or only some shards moved to another node. Plain records, owned
// and read by the source manager on the main thread; the parsers keep no state of their own.
#pragma once

#include <hiredis/hiredis.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct ShardInfo {
    uint64_t id = 0;        // 0 when the reply carries none ("cluster slots")
    std::string hslot_map;  // "start-end" ranges joined by ";" in reply order
    std::string node;       // the node's address; empty for "info shard_list"
    uint64_t port = 0;      // 0 for "info shard_list"

    bool operator==(const ShardInfo& o) const {
        return id == o.id && hslot_map == o.hslot_map && node == o.node && port == o.port;
    }
    bool operator!=(const ShardInfo& o) const { return !(*this == o); }
};

class ShardsInfo {
public:
    // The default map: state 0 and one default shard (key "", everything empty or 0).
    explicit ShardsInfo(const std::string& name);
    // Parses `reply` as a "cluster slots" answer (`cluster_slots`) or an "info shard_list" answer.
    // State 1 on success; on failure the default map with state 0.
    ShardsInfo(const std::string& name, bool cluster_slots, const redisReply* reply);

    // Back to the default map, state 0.
    void reset();

    // Add the reply's shards to the map; false (one log line) on a malformed reply, with the map
    // then partly filled: the constructor resets it.
    bool parseClusterSlotsReply(const redisReply* reply);
    bool parseInfoShardListReply(const redisReply* reply);

    uint32_t state = 0;  // 0 default map, 1 read from a reply
    std::string name;    // the owner's name, for log lines
    std::map<std::string, ShardInfo> shards;  // by hslot_map, byte-wise order
};

// One element of a "cluster slots" answer: [start, end, master node, replica nodes...], each node
// [address, port, ...]. The shard's node is the last one listed (a replica when there is one).
// Null (one log line) for another shape, slots outside 0..16383 or reversed, or a port outside
// 0..65535.
std::unique_ptr<ShardInfo> parse_cluster_slots_entry(const redisReply* entry);
// One element of an "info shard_list" answer: [shard id, hash-slot text]. Null (one log line) for
// another shape or a negative id.
std::unique_ptr<ShardInfo> parse_shard_list_entry(const redisReply* entry);

// Compares the stored map with a new one. 0 when the number of shards or the set of hash-slot
// texts changed (the source must restart). Otherwise 1: shards whose id, node or port changed are
// copied from the new map into the stored one and their keys appended to `changed`.
int verifyShardsInfo(ShardsInfo& stored, const ShardsInfo& fresh, std::vector<std::string>& changed);
