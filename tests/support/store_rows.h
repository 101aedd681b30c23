// The configuration store's records as an end-to-end test reads them: the keys of the main,
// source and shard rows and of the alert hashes of one database, the psync position of a shard
// row, an alert's state. Plain value and functions; reads go through RedisServer::command.
#pragma once

#include <string>

#include "tests/support/redis_server.h"

namespace testsupport {

struct StoreRows {
    std::string prefix = "replica_src";  // "crdt_src" in peer mode
    int dbUid = 1;

    std::string mainKey() const;                                    // <prefix>:<db>
    std::string sourceKey(int sourceUid) const;                     // <prefix>:<db>:<src>
    std::string shardKey(int sourceUid, int shard) const;           // <prefix>:<db>:<src>:<shard>, shard from 1
    // <objectType>:alert:<name>[:<uid>]: the hash an alert script keeps ("state" "on"/"off").
    static std::string alertKey(const std::string& objectType, const std::string& name, const std::string& uid);
};

// Reads a psync information text ("<run id> <offset>", "? 0" for no position). False when the
// text is not of that form.
bool parsePsyncInfo(const std::string& text, std::string* runId, unsigned long long* offset);
// The offset of the "psync_info" field of a shard row; -1 when the row has none, holds "? 0" or
// cannot be read.
long long psyncOffset(RedisServer& store, const std::string& shardKey);
// The "state" field of an alert hash; empty when the hash or the field is missing.
std::string alertState(RedisServer& store, const std::string& alertKey);

}  // namespace testsupport
