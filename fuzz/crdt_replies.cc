// libFuzzer target for the readers of peer replies that need no connection: clock elements
// (is_ovc_reply_array, get_ovc_from_redis_reply_array, OVCReply), shard maps from "cluster slots"
// and "info shard_list" (ShardsInfo), versions and version lists. The input is one RESP reply
// (through hiredis's reader); the readers run on it and on each of its elements. A reader refuses
// or gives a result that keeps its contract; none may crash.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "infra/log.h"
#include "servers/OVCReply.h"
#include "servers/ShardsInfo.h"
#include "servers/crdt_queries.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Every line is formatted (format faults show) and thrown away.
void quietLog() {
    static brontel_log log;
    static bool done = false;
    if (done) return;
    log.kind = LOG_KIND_FILE;
    log.level = LVL_DEBUG;
    log.path = "/dev/null";
    log_error_open(&log);
    g_log = &log;
    done = true;
}

void readAll(const redisReply* r) {
    OVCReply o(r);
    check(o.valid() == is_ovc_reply_array(r));
    if (!o.valid()) check(o.ovcText().empty() && o.replicaId() == 0);

    vc_t ovc;
    ovc_init(&ovc);
    int replica = 0, shard = 0;
    if (get_ovc_from_redis_reply_array(&ovc, &replica, &shard, r)) {
        check(is_ovc_reply_array(r));
        check(replica >= 0 && replica <= OVC_MAX_REPLICA_ID);
    }
    ovc_destroy(&ovc);

    for (bool clusterSlots : {true, false}) {
        ShardsInfo m("fuzz", clusterSlots, r);
        check(!m.shards.empty());
        if (m.state == 0) {
            check(m.shards.size() == 1 && m.shards.begin()->first.empty() && m.shards.begin()->second == ShardInfo());
        } else {
            for (const auto& kv : m.shards) check(kv.first == kv.second.hslot_map);
            if (clusterSlots)
                for (const auto& kv : m.shards) check(kv.second.port <= 65535 && kv.second.id == 0);
        }
    }

    uint32_t version = 7;
    if (!get_version_from_reply(r, &version, "protocol-version")) check(version == 7);
    std::set<uint32_t> versions;
    get_supported_protocol_versions_from_reply(r, versions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quietLog();
    const char* text = reinterpret_cast<const char*>(data);

    std::set<uint32_t> versions{5};
    if (!parse_version_list(text, size, versions)) check(versions.empty());

    redisReader* reader = redisReaderCreate();
    if (!reader) return 0;
    // hiredis allocates an array's element table from its header before reading the elements.
    reader->maxelements = 4096;
    void* reply = nullptr;
    if (redisReaderFeed(reader, text, size) == REDIS_OK && redisReaderGetReply(reader, &reply) == REDIS_OK && reply) {
        const redisReply* r = static_cast<const redisReply*>(reply);
        readAll(r);
        if (r->type == REDIS_REPLY_ARRAY)
            for (size_t i = 0; i < r->elements; ++i) readAll(r->element[i]);
    }
    if (reply) freeReplyObject(reply);
    redisReaderFree(reader);
    return 0;
}
