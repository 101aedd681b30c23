/*
 * Builds the colon-joined row keys, each level extending the one above, and reads single hash
 * fields with HGET. Psync positions go through one strict parser, so a malformed text counts as no
 * position rather than as a partial number.
 */
#include "tests/support/store_rows.h"

#include <cstdio>

namespace testsupport {

std::string StoreRows::mainKey() const { return prefix + ":" + std::to_string(dbUid); }

std::string StoreRows::sourceKey(int sourceUid) const { return mainKey() + ":" + std::to_string(sourceUid); }

std::string StoreRows::shardKey(int sourceUid, int shard) const {
    return sourceKey(sourceUid) + ":" + std::to_string(shard);
}

std::string StoreRows::alertKey(const std::string& objectType, const std::string& name, const std::string& uid) {
    std::string key = objectType + ":alert:" + name;
    return uid.empty() ? key : key + ":" + uid;
}

bool parsePsyncInfo(const std::string& text, std::string* runId, unsigned long long* offset) {
    char id[41];
    unsigned long long off = 0;
    int consumed = 0;
    // %n is not counted in the result, so 2 means both fields were read; comparing consumed with
    // the size rejects trailing text. "? 0" gives id "?", offset 0 and consumed 3. The width 40
    // leaves room for the NUL.
    if (sscanf(text.c_str(), "%40[^ ] %llu%n", id, &off, &consumed) != 2 ||
        static_cast<size_t>(consumed) != text.size()) {
        return false;
    }
    *runId = id;
    *offset = off;
    return true;
}

long long psyncOffset(RedisServer& store, const std::string& shardKey) {
    RespReply r = store.command({"HGET", shardKey, "psync_info"});
    if (r.type != RespReply::Type::Bulk) return -1;
    std::string id;
    unsigned long long off = 0;
    // "? 0" parses, so the id is checked too; offset 0 after a real run id is returned as 0.
    if (!parsePsyncInfo(r.str, &id, &off) || id == "?") return -1;
    return static_cast<long long>(off);
}

std::string alertState(RedisServer& store, const std::string& alertKey) {
    RespReply r = store.command({"HGET", alertKey, "state"});
    return r.type == RespReply::Type::Bulk ? r.str : "";
}

}  // namespace testsupport
