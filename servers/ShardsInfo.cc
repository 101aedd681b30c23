/*
 * Turns a source's reply about its shards into a map from hash-slot text to shard record, and
 * compares two such maps. A reply passes a shared list check, then an entry parser for its
 * elements; the first entry that does not fit fails the whole reply, and the constructor then
 * falls back to the default map. The slot text is a shard's identity: a different set of texts
 * counts as a new layout, while another id, node or port under the same text counts as a shard
 * that moved and is written into the stored map.
 */
#include "servers/ShardsInfo.h"

#include <stdio.h>

#include "infra/log.h"
#include "servers/blocking_command.h"

namespace {

constexpr long long MAX_HASH_SLOT = 16383;
constexpr long long MAX_PORT = 65535;

// The checks both answers share: a non-empty array.
bool check_list_reply(const std::string& name, const redisReply* reply) {
    if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        BLOG_ERROR("%s unexpected reply: %.*s", name.c_str(), reply_text_len(reply), reply_text(reply));
        return false;
    }
    // An empty list is a failure too, so a successful parse leaves at least one shard in the map.
    if (reply->elements == 0) {
        BLOG_ERROR("%s unexpected reply: 0 elements in reply", name.c_str());
        return false;
    }
    BLOG_DEBUG("%s |shard_list|=%ld\n", name.c_str(), (long)reply->elements);
    return true;
}

// Tests for null before reading the type, so the entry parsers can pass an element straight in.
bool is_type(const redisReply* r, int type) { return r && r->type == type; }

}  // namespace

ShardsInfo::ShardsInfo(const std::string& owner) : name(owner) { reset(); }

ShardsInfo::ShardsInfo(const std::string& owner, bool cluster_slots, const redisReply* reply) : name(owner) {
    // The map is still empty here: reset() is not called first, because its default shard under ""
    // would stay beside the parsed ones and change the shard count that verifyShardsInfo compares.
    bool ok = cluster_slots ? parseClusterSlotsReply(reply) : parseInfoShardListReply(reply);
    if (ok)
        state = 1;
    else
        reset();
}

void ShardsInfo::reset() {
    shards.clear();
    shards.emplace("", ShardInfo());
    state = 0;
}

std::unique_ptr<ShardInfo> parse_cluster_slots_entry(const redisReply* e) {
    // The count is tested before the elements are read: start, end and at least one node make
    // three.
    if (!is_type(e, REDIS_REPLY_ARRAY) || e->elements <= 2 || !is_type(e->element[0], REDIS_REPLY_INTEGER) ||
        !is_type(e->element[1], REDIS_REPLY_INTEGER) || !is_type(e->element[2], REDIS_REPLY_ARRAY)) {
        BLOG_ERROR("cluster slots unexpected format");
        return nullptr;
    }
    // With only a master listed this is element 2; with two replicas it is element 4.
    const redisReply* node = e->element[e->elements - 1];
    if (!is_type(node, REDIS_REPLY_ARRAY) || node->elements < 2 || !is_type(node->element[0], REDIS_REPLY_STRING) ||
        !is_type(node->element[1], REDIS_REPLY_INTEGER)) {
        BLOG_ERROR("cluster slots unexpected format");
        return nullptr;
    }
    long long start = e->element[0]->integer, end = e->element[1]->integer, port = node->element[1]->integer;
    // The checks run on the 64-bit values, before the narrowing casts below. The longest range
    // text is then "16383-16383", 11 characters, which fits the buffer.
    if (start < 0 || end > MAX_HASH_SLOT || start > end || port < 0 || port > MAX_PORT) {
        BLOG_ERROR("cluster slots unexpected format: slots %lld-%lld port %lld", start, end, port);
        return nullptr;
    }
    std::unique_ptr<ShardInfo> shard(new ShardInfo());
    char range[32];
    snprintf(range, sizeof(range), "%d-%d", (int)start, (int)end);
    shard->hslot_map = range;
    shard->node.assign(node->element[0]->str, node->element[0]->len);
    shard->port = (uint64_t)port;
    return shard;
}

bool ShardsInfo::parseClusterSlotsReply(const redisReply* reply) {
    if (!check_list_reply(name, reply)) return false;
    // Entries of one node are one shard with several ranges. The key joins address and port with
    // ":" so that "10.0.0.1" port 17000 and "10.0.0.11" port 7000 stay apart.
    std::map<std::string, ShardInfo> by_node;
    for (size_t i = 0; i < reply->elements; ++i) {
        std::unique_ptr<ShardInfo> shard = parse_cluster_slots_entry(reply->element[i]);
        if (!shard) {
            BLOG_ERROR("%s cannot parse reply to cluster slots", name.c_str());
            return false;
        }
        std::string key = shard->node + ":" + std::to_string(shard->port);
        auto it = by_node.find(key);
        if (it == by_node.end())
            by_node.emplace(key, *shard);
        else
            it->second.hslot_map += ";" + shard->hslot_map;
    }
    // The final key is known only now, once a node's ranges are all joined. It follows reply
    // order, so the same ranges listed the other way round give a different key.
    for (auto& kv : by_node) shards[kv.second.hslot_map] = kv.second;
    return true;
}

std::unique_ptr<ShardInfo> parse_shard_list_entry(const redisReply* e) {
    if (!is_type(e, REDIS_REPLY_ARRAY) || e->elements != 2 || !is_type(e->element[0], REDIS_REPLY_INTEGER) ||
        !is_type(e->element[1], REDIS_REPLY_STRING)) {
        BLOG_ERROR("shard info unexpected format");
        return nullptr;
    }
    // The id is signed in the reply and unsigned in the record; a negative one would turn into a
    // huge number.
    if (e->element[0]->integer < 0) {
        BLOG_ERROR("shard info unexpected format: shard id %lld", e->element[0]->integer);
        return nullptr;
    }
    std::unique_ptr<ShardInfo> shard(new ShardInfo());
    shard->id = (uint64_t)e->element[0]->integer;
    shard->hslot_map.assign(e->element[1]->str, e->element[1]->len);
    return shard;
}

bool ShardsInfo::parseInfoShardListReply(const redisReply* reply) {
    if (!check_list_reply(name, reply)) return false;
    for (size_t i = 0; i < reply->elements; ++i) {
        std::unique_ptr<ShardInfo> shard = parse_shard_list_entry(reply->element[i]);
        if (!shard) {
            BLOG_ERROR("%s cannot parse reply to info shard_list", name.c_str());
            return false;
        }
        // Entries go straight into the map, so a failure at the third entry leaves the first two
        // behind. When two entries carry the same slot text, the later one wins.
        shards[shard->hslot_map] = *shard;
    }
    return true;
}

int verifyShardsInfo(ShardsInfo& stored, const ShardsInfo& fresh, std::vector<std::string>& changed) {
    const char* name = stored.name.c_str();
    BLOG_DEBUG("%s in verifyShardsInfo\n", name);
    // Equal sizes, together with every stored key being found in the fresh map below, prove that
    // both maps have the same keys; no second search from fresh to stored is needed.
    if (stored.shards.size() != fresh.shards.size()) {
        BLOG_WARN("%s num of shards has changed (was %lu now %lu), we must restart syncing!!", name,
                  (unsigned long)stored.shards.size(), (unsigned long)fresh.shards.size());
        return 0;
    }
    for (auto& kv : stored.shards) {
        auto it = fresh.shards.find(kv.first);
        if (it == fresh.shards.end()) {
            BLOG_WARN("%s shard map has changed, we must restart syncing!!", name);
            return 0;
        }
        // The whole record is compared, so a new node or port alone also counts as a change. Maps
        // read from "cluster slots" have id 0 on both sides, and the log line then shows 0 -> 0.
        if (kv.second == it->second) continue;
        BLOG_INFO(
            "%s shard id has changed (%u -> %u) but with same hslot (%s), maybe failover. Need to restart syncing from "
            "this shard",
            name, (unsigned)kv.second.id, (unsigned)it->second.id, kv.first.c_str());
        // Only the value is replaced, never the key, so the iteration stays valid. Comparing again
        // with the same fresh map then reports no change.
        kv.second = it->second;
        changed.push_back(kv.first);
    }
    return 1;
}
