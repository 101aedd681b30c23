// Queries of a CRDT module: clocks, stale replica, causal consistency and versions.
#include "servers/crdt_queries.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "infra/log.h"
#include "servers/ReplyHolder.h"
#include "servers/blocking_command.h"

namespace {

// A value other than CRDT_CMD_CONFIG gives CRDT.CONTEXT. Callers measure the returned name for the
// bulk length of their request, so the length is not written down a second time.
const char* crdt_cmd_name(crdt_setting_cmd_t cmd) { return cmd == CRDT_CMD_CONFIG ? "CRDT.CONFIG" : "CRDT.CONTEXT"; }

// A reply that holds one answer per shard: a non-empty array whose first element is an array.
bool is_per_shard(const redisReply* r) {
    // A single answer such as [name, value] starts with a string and a clock answer with an
    // integer, so the type of the first element tells the two shapes apart. An empty array gives
    // false and so takes the single-answer path, where the version readers turn it into version 0.
    // Only the first element is looked at here; the callers' parsers check the shape of the
    // others.
    return r->type == REDIS_REPLY_ARRAY && r->elements > 0 && r->element[0] &&
           r->element[0]->type == REDIS_REPLY_ARRAY;
}

// The printable form of a clock, for log lines.
std::string printable(const vc_t* ovc) {
    // The buffer grows with the number of entries, and the constant part keeps it from being empty
    // for a clock that has none.
    std::vector<char> buf(64 * (size_t)ovc_num_entries(ovc) + 16);
    vc_print_impl(ovc, buf.data(), buf.size());
    return buf.data();
}

// Folds one shard's clock into the result: the first is copied, the others combined by `merge`
// apart from the replying replica's entries; then the replica's own entry for this shard is
// taken from this shard's clock. False when an entry could not be stored.
bool merge_shard_ovc(vc_t* result, const vc_t* shard_ovc, uint8_t replica, int shard_id, int merge, bool first) {
    if (first) {
        // The copy gives later shards a clock to be combined with. It also brings the replica's
        // entries for other shards as this shard knows them; each is replaced when the clock of
        // its own shard comes in.
        if (ovc_copy(result, shard_ovc) != 0) return false;
    } else if (ovc_min_or_max_calc(result, replica, shard_ovc, merge == OVC_MERGE_MAX ? 1 : 0, nullptr) != 0) {
        return false;
    }
    // The replica number takes the top five bits and the shard number the low eleven: replica 3,
    // shard 5 gives 3 * 2048 + 5 = 6149. The highest pair, replica 31 and shard 2047, gives 65535,
    // which still fits 16 bits. The mask keeps a larger shard number from spilling into the
    // replica bits.
    uint16_t own_id = (uint16_t)(((unsigned)replica << 11) | ((unsigned)shard_id & 0x7ffu));
    // Id 0 (replica 0, shard 0) is no entry a clock can hold.
    if (own_id == 0) return true;
    // The merge leaves the replica's entries alone, so without this step the entry for the second
    // shard would stay at whatever the first shard's clock held for it. A negative result means
    // the entry was not stored and fails the whole merge.
    return ovc_set_entry(result, ovc_get_shard_entry(shard_ovc, own_id)) >= 0;
}

}  // namespace

bool is_ovc_reply_array(const redisReply* r) {
    // The null, type and count tests come first because the loop below indexes the elements.
    // Arrays longer than seven pass, and their extra elements are ignored.
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 7) return false;
    for (size_t i = 0; i < 6; ++i)
        if (!r->element[i] || r->element[i]->type != REDIS_REPLY_INTEGER) return false;
    return r->element[6] && r->element[6]->type == REDIS_REPLY_STRING;
}

int get_ovc_from_redis_reply_array(vc_t* ovc, int* replica_id, int* shard_id, const redisReply* r) {
    // This test is what allows the reads of elements 0, 1 and 6 below without further type checks.
    if (!is_ovc_reply_array(r)) {
        BLOG_WARN("get_peer_ovc: unexpected reply type %d\n", r ? r->type : -1);
        return 0;
    }
    long long replica = r->element[0]->integer;
    // A replica number has five bits in a clock id; a larger one would alias another replica.
    if (replica < 0 || replica > OVC_MAX_REPLICA_ID) {
        BLOG_WARN("get_peer_ovc: replica id %lld out of range\n", replica);
        return 0;
    }
    // Zero on entry means the caller does not know the replica yet. As the number is stored back,
    // a caller that parses several shard replies with the same variable gets them compared with
    // each other: after a first reply from replica 3, one from replica 4 is refused.
    if (*replica_id != 0 && *replica_id != (int)replica) {
        BLOG_WARN("get_peer_ovc: inconsistency in replica id in_out_replica_id = %d, replica_id = %d\n", *replica_id,
                  (int)replica);
        return 0;
    }
    // Both numbers are stored before the clock text is parsed, so they may have changed even when
    // the function returns 0.
    if (shard_id) *shard_id = (int)r->element[1]->integer;
    *replica_id = (int)replica;
    const redisReply* text = r->element[6];
    // The text is passed with its length from the reply, and the log line below limits its output
    // by the same length.
    if (ovc_from_str(ovc, text->str, text->len) != 0) {
        BLOG_WARN("get_peer_ovc: ovc parsing failed (len %d), %.*s\n", (int)text->len, (int)text->len, text->str);
        return 0;
    }
    return 1;
}

connect_status_t get_peer_ovc(redisContext* ctx, vc_t* ovc, int* replica_id, int merge, int cmd,
                              uint32_t protocol_version, uint32_t featureset_version, int whole_db,
                              const char* slot_range) {
    // Only OVC_CMD_GETOVC selects crdt.getovc; the flag also picks the label of the closing log
    // line.
    const bool getovc = cmd == OVC_CMD_GETOVC;
    char req[PEER_OVC_REQ_MAX];
    int n;
    // One missing condition is enough to fall back to the form without arguments, which asks for
    // the whole clock. A zero version therefore turns the range form off even when a slot range is
    // given.
    if (whole_db != 1 && protocol_version != 0 && featureset_version != 0 && slot_range && *slot_range) {
        const char* dash = strchr(slot_range, '-');
        if (!dash) {
            BLOG_ERROR("get_peer_ovc: slot range '%s' is not start-end\n", slot_range);
            return CONNECT_IO_ERROR;
        }
        // The range is split at its first dash and each half is sent as a bulk string of its own.
        // For "0-8191" the first length is 1 and the second part is "8191" with length 4, so the
        // arguments become $1 0 and $4 8191. The halves are not checked to be numbers.
        unsigned long first_len = (unsigned long)(dash - slot_range);
        const char* second = dash + 1;
        n = snprintf(req, sizeof(req),
                     getovc ? "*3\r\n$11\r\ncrdt.getovc\r\n$%lu\r\n%.*s\r\n$%lu\r\n%s\r\n"
                            : "*3\r\n$14\r\ncrdt.getmaxovc\r\n$%lu\r\n%.*s\r\n$%lu\r\n%s\r\n",
                     first_len, (int)first_len, slot_range, (unsigned long)strlen(second), second);
    } else {
        n = snprintf(req, sizeof(req), "%s", getovc ? "*1\r\n$11\r\ncrdt.getovc\r\n" : "*1\r\n$14\r\ncrdt.getmaxovc\r\n");
    }
    // snprintf returns the length the full text would need, so a result of 512 or more means the
    // request was cut. Sending it would leave the server waiting for the bytes its bulk lengths
    // announce.
    if (n < 0 || (size_t)n >= sizeof(req)) {
        BLOG_ERROR("ERROR in get_peer_ovc while writing request\n");
        return CONNECT_IO_ERROR;
    }

    ReplyHolder reply;
    int read_errno = 0;
    switch (cmd_request(ctx, req, (size_t)n, reply, &read_errno)) {
        case CMD_WRITE_FAILED:
            BLOG_ERROR("ERROR in get_peer_ovc while writing request\n");
            return CONNECT_IO_ERROR;
        case CMD_READ_FAILED:
            BLOG_ERROR("get_peer_ovc: read response failed, errno=%d\n", read_errno);
            return CONNECT_IO_ERROR;
        case CMD_REPLY:
            break;
    }
    const redisReply* r = reply.get();
    // This also catches error replies, whose text is logged when there is one. Up to this point a
    // failure leaves `ovc` as the caller passed it.
    if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
        if (reply_has_text(r))
            BLOG_INFO("get_peer_ovc failed reply = %.*s\n", reply_text_len(r), reply_text(r));
        else
            BLOG_WARN("get_peer_ovc failed reply type = %d\n", r->type);
        return CONNECT_IO_ERROR;
    }

    if (!is_per_shard(r)) {
        // A single answer is parsed straight into the caller's clock, with no merge and no
        // interest in the shard number. When parsing fails the clock is destroyed before
        // returning, so the caller must not go on using its contents.
        if (!get_ovc_from_redis_reply_array(ovc, replica_id, nullptr, r)) {
            ovc_destroy(ovc);
            return CONNECT_IO_ERROR;
        }
    } else {
        // Each shard clock lives for one pass: it is initialised, parsed, merged and destroyed.
        // `*replica_id` is carried from pass to pass, so a non-zero number from the first shard
        // binds the following ones.
        for (size_t i = 0; i < r->elements; ++i) {
            vc_t shard_ovc;
            ovc_init(&shard_ovc);
            int shard_id = 0;
            bool ok = get_ovc_from_redis_reply_array(&shard_ovc, replica_id, &shard_id, r->element[i]) == 1;
            // The cast to eight bits loses nothing, because the parser has limited the replica
            // number to 0..31. The merge runs only after a successful parse, when `shard_id` has
            // been filled in.
            if (ok && !merge_shard_ovc(ovc, &shard_ovc, (uint8_t)*replica_id, shard_id, merge, i == 0)) {
                BLOG_WARN("get_peer_ovc: cannot merge the clock of shard reply %lu\n", (unsigned long)i);
                ok = false;
            }
            // The temporary clock is released before the outcome is examined, so that the error
            // return below does not leak it.
            ovc_destroy(&shard_ovc);
            if (!ok) {
                // One bad shard makes the result unusable, since the clocks merged so far would
                // describe only part of the peer. The partial result is destroyed rather than
                // returned.
                ovc_destroy(ovc);
                return CONNECT_IO_ERROR;
            }
        }
    }
    BLOG_INFO("peer %s: %s", getovc ? "OVC" : "MAXOVC", printable(ovc).c_str());
    return CONNECT_OK;
}

namespace {

// One [name, "yes"|"no"] stale-replica answer.
int get_stale_replica_from_reply(const redisReply* r, bool* stale) {
    // The element count is checked before element 1 is read. In a per-shard reply this also
    // refuses a shard entry that is not an array.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
        BLOG_WARN("CRDT.CONTEXT GET STALE-REPLICA mbulk reply has unexpected elements no. = %lu, expected 2\n",
                  (unsigned long)r->elements);
        return 0;
    }
    const redisReply* value = r->element[1];
    if (value->type != REDIS_REPLY_STRING) {
        if (reply_has_text(value))
            BLOG_WARN("CRDT.CONTEXT GET STALE-REPLICA reply(element 1) type = %d, expected = %d reply = %.*s\n",
                      value->type, REDIS_REPLY_STRING, reply_text_len(value), reply_text(value));
        else
            BLOG_WARN("get_crdt_stale_replica failed (element 1) reply type = %d, expected = %d (reply str == NULL)\n",
                      value->type, REDIS_REPLY_STRING);
        return 0;
    }
    *stale = value->len >= 3 && strncasecmp(value->str, "yes", 3) == 0;
    return 1;
}

}  // namespace

// The flag starts as false and is set only from an answer that was parsed, so a caller that sees
// an error status also finds false there.
connect_status_t get_crdt_stale_replica(redisContext* ctx, bool* stale) {
    *stale = false;
    static const char req[] = "*3\r\n$12\r\nCRDT.CONTEXT\r\n$3\r\nGET\r\n$13\r\nstale-replica\r\n";
    ReplyHolder reply;
    // The array's terminating zero is not part of the request, hence the length of sizeof minus
    // one.
    switch (cmd_request(ctx, req, sizeof(req) - 1, reply)) {
        case CMD_WRITE_FAILED:
            BLOG_ERROR("ERROR in get_crdt_stale_replica while writing request\n");
            return CONNECT_IO_ERROR;
        case CMD_READ_FAILED:
            BLOG_ERROR("get_crdt_stale_replica: read response failed\n");
            return CONNECT_IO_ERROR;
        case CMD_REPLY:
            break;
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY) {
        BLOG_WARN("get_crdt_stale_replica failed reply type = %d (expected an array = %d)\n", r->type,
                  REDIS_REPLY_ARRAY);
        return CONNECT_IO_ERROR;
    }
    // Unlike the version queries, which read an empty array as 0, this one has no default for it
    // and reports a failure.
    if (r->elements == 0) {
        BLOG_WARN("CRDT.CONTEXT GET STALE-REPLICA reply with an empty mbulk");
        return CONNECT_IO_ERROR;
    }
    if (!is_per_shard(r)) return get_stale_replica_from_reply(r, stale) ? CONNECT_OK : CONNECT_IO_ERROR;
    for (size_t i = 0; i < r->elements; ++i) {
        bool shard_stale = false;
        if (!get_stale_replica_from_reply(r->element[i], &shard_stale)) {
            BLOG_WARN("CRDT.CONTEXT GET STALE-REPLICA failed in parsing reply element %lu\n", (unsigned long)i);
            return CONNECT_IO_ERROR;
        }
        // The first stale shard settles the answer, and the shards after it are not parsed. A
        // malformed entry therefore causes an error only when no shard before it said "yes".
        if (shard_stale) {
            *stale = true;
            return CONNECT_OK;
        }
    }
    return CONNECT_OK;
}

// The setting counts as made only when each answer is a status reply. The function makes one
// attempt with the command named by `cmd`; the fallback from one command to the other lies in
// set_causal_consistency.
connect_status_t send_causal_consistency_command(crdt_setting_cmd_t cmd, redisContext* ctx, bool enable) {
    const char* name = crdt_cmd_name(cmd);
    const char* value = enable ? "yes" : "no";
    std::string req;
    format_request(req, "*4\r\n$%d\r\n%s\r\n$3\r\nSET\r\n$18\r\ncausal-consistency\r\n$%d\r\n%s\r\n", (int)strlen(name),
                   name, (int)strlen(value), value);
    ReplyHolder reply;
    switch (cmd_request(ctx, req.data(), req.size(), reply)) {
        case CMD_WRITE_FAILED:
            BLOG_ERROR("ERROR in set_causal_consistency while writing request\n");
            return CONNECT_IO_ERROR;
        case CMD_READ_FAILED:
            BLOG_ERROR("set_causal_consistency: read response failed\n");
            return CONNECT_IO_ERROR;
        case CMD_REPLY:
            break;
    }
    const redisReply* r = reply.get();
    if (r->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    if (r->type == REDIS_REPLY_ARRAY && r->elements > 0) {
        // The first shard that answers with anything but a status ends the check, although shards
        // before it have already accepted the value. An empty array does not enter this branch and
        // is treated as a failure below.
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            if (e->type == REDIS_REPLY_STATUS) continue;
            if (reply_has_text(e))
                BLOG_ERROR("set_causal_consistency failed in one of the shards (index: %lu) reply = %.*s\n",
                           (unsigned long)i, reply_text_len(e), reply_text(e));
            else
                BLOG_ERROR("set_causal_consistency failed in one of the shards (index: %lu) reply type = %d\n",
                           (unsigned long)i, e->type);
            return CONNECT_IO_ERROR;
        }
        return CONNECT_OK;
    }
    if (reply_has_text(r))
        BLOG_ERROR("set_causal_consistency failed reply = %.*s\n", reply_text_len(r), reply_text(r));
    else
        BLOG_ERROR("set_causal_consistency failed reply type = %d\n", r->type);
    return CONNECT_IO_ERROR;
}

connect_status_t set_causal_consistency(redisContext* ctx, bool enable) {
    // A failure of any kind leads to the second attempt, not only an answer that the command is
    // unknown. The result of the CRDT.CONFIG attempt is then the one the caller gets.
    if (send_causal_consistency_command(CRDT_CMD_CONTEXT, ctx, enable) == CONNECT_OK) return CONNECT_OK;
    BLOG_INFO("set_causal_consistency failed using CRDT.CONTEXT set, will retry with CRDT.CONFIG SET...");
    return send_causal_consistency_command(CRDT_CMD_CONFIG, ctx, enable);
}

// Null stands for a failed write or read only. An error reply from the server comes back as an
// ordinary non-null reply, so callers have to test its type.
redisReply* send_crdt_context_command(redisContext* ctx, const char* req, size_t len) {
    redisReply* r = nullptr;
    switch (cmd_request_raw(ctx, req, len, &r)) {
        case CMD_WRITE_FAILED:
            BLOG_ERROR("ERROR in send_crdt_context_command while writing request\n");
            return nullptr;
        case CMD_READ_FAILED:
            BLOG_ERROR("send_crdt_context_command: read response failed\n");
            return nullptr;
        case CMD_REPLY:
            break;
    }
    return r;
}

redisReply* send_crdt_context_command(redisContext* ctx, crdt_setting_cmd_t cmd, const char* name) {
    const char* command = crdt_cmd_name(cmd);
    // A null name is sent as an empty bulk string, which keeps strlen and the format away from a
    // null pointer.
    if (!name) name = "";
    std::string req;
    format_request(req, "*3\r\n$%d\r\n%s\r\n$3\r\nGET\r\n$%lu\r\n%s\r\n", (int)strlen(command), command,
                   (unsigned long)strlen(name), name);
    return send_crdt_context_command(ctx, req.data(), req.size());
}

redisReply* send_crdt_context_command(redisContext* ctx, crdt_setting_cmd_t cmd, const char* name,
                                      const char* value) {
    const char* command = crdt_cmd_name(cmd);
    if (!name) name = "";
    if (!value) value = "";
    std::string req;
    // The array header counts the command, SET, the name and the value. Lengths are in bytes and
    // come from strlen, so neither argument can carry a zero byte.
    format_request(req, "*4\r\n$%d\r\n%s\r\n$3\r\nSET\r\n$%lu\r\n%s\r\n$%lu\r\n%s\r\n", (int)strlen(command), command,
                   (unsigned long)strlen(name), name, (unsigned long)strlen(value), value);
    return send_crdt_context_command(ctx, req.data(), req.size());
}

int get_version_from_reply(const redisReply* r, uint32_t* version, const char* name) {
    // The output is written only on the two successful paths; each refusal leaves it as it was.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 0) {
        *version = 0;
        return 1;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
        BLOG_WARN("CRDT.CONTEXT GET %s mbulk reply has unexpected elements no. = %lu, expected 2\n", name,
                  (unsigned long)r->elements);
        return 0;
    }
    const redisReply* value = r->element[1];
    if (value->type != REDIS_REPLY_INTEGER) {
        if (reply_has_text(value))
            BLOG_WARN("CRDT.CONTEXT GET %s reply(element 1) type = %d, expected = %d reply = %.*s\n", name, value->type,
                      REDIS_REPLY_INTEGER, reply_text_len(value), reply_text(value));
        else
            BLOG_WARN("get_version_from_reply failed (element 1) reply type = %d, expected = %d (reply str == NULL)\n",
                      value->type, REDIS_REPLY_INTEGER);
        return 0;
    }
    // The reply carries a signed 64-bit integer. Without this test a value of 4294967296 would be
    // narrowed to 0 and pass for a real version.
    if (value->integer < 0 || value->integer > (long long)UINT32_MAX) {
        BLOG_WARN("CRDT.CONTEXT GET %s reply(element 1) value %lld is out of range\n", name, value->integer);
        return 0;
    }
    *version = (uint32_t)value->integer;
    return 1;
}

connect_status_t get_crdt_version_generic(redisContext* ctx, uint32_t* version, const char* name) {
    *version = 0;
    // The holder takes over the raw reply, so it is released on each return below. It is empty
    // when the request could not be written or read.
    ReplyHolder reply(send_crdt_context_command(ctx, CRDT_CMD_CONTEXT, name));
    if (!reply) return CONNECT_IO_ERROR;
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY) {
        BLOG_WARN("get_crdt_version_generic failed reply type = %d (expected an array = %d)\n", r->type,
                  REDIS_REPLY_ARRAY);
        return CONNECT_IO_ERROR;
    }
    if (!is_per_shard(r)) {
        if (!get_version_from_reply(r, version, name)) {
            BLOG_WARN("CRDT.CONTEXT GET %s failed in parsing reply element", name);
            *version = 0;
            return CONNECT_IO_ERROR;
        }
    } else {
        // The largest value is the neutral start for a minimum, and is_per_shard guarantees at
        // least one pass to replace it. Shards answering 3, 1 and 2 give 1; a shard that answers
        // with an empty array counts as 0 and so brings the result to 0.
        uint32_t smallest = UINT32_MAX;
        for (size_t i = 0; i < r->elements; ++i) {
            uint32_t v = 0;
            if (!get_version_from_reply(r->element[i], &v, name)) {
                BLOG_WARN("CRDT.CONTEXT GET %s failed in parsing reply element %lu", name, (unsigned long)i);
                // `*version` still holds the 0 set at the start, because the minimum is stored
                // only after the last shard.
                return CONNECT_IO_ERROR;
            }
            smallest = std::min(smallest, v);
        }
        *version = smallest;
    }
    BLOG_INFO("%s is %u", name, *version);
    return CONNECT_OK;
}

connect_status_t get_crdt_featureset_version(redisContext* ctx, uint32_t* version) {
    return get_crdt_version_generic(ctx, version, "featureset-version");
}

connect_status_t get_crdt_protocol_version(redisContext* ctx, uint32_t* version) {
    return get_crdt_version_generic(ctx, version, "protocol-version");
}

// Each pass handles the piece from `p` to the next comma or the end. In "1,2" the first pass ends
// at index 1 and stores 1, the second starts at 2, stores 2 and stops because its end is the
// text's length. A failure also removes numbers that were in the set before the call.
int parse_version_list(const char* text, size_t len, std::set<uint32_t>& versions) {
    if (!text || len == 0) return 1;
    size_t p = 0;
    while (true) {
        size_t end = p;
        while (end < len && text[end] != ',') ++end;
        size_t q = p;
        while (q < end && text[q] == ' ') ++q;  // blanks before the number, as "%u" reads them
        uint64_t value = 0;
        // An empty piece, or one of blanks only, is refused. "1," therefore fails: after the comma
        // a second piece begins at the end of the text.
        bool ok = q < end;
        for (; ok && q < end; ++q) {
            if (text[q] < '0' || text[q] > '9') {
                ok = false;
                break;
            }
            value = value * 10 + (uint64_t)(text[q] - '0');
            // The test follows each digit, so `value` is at most 4294967295 before the next
            // multiplication and the 64-bit sum cannot wrap, however many digits the piece has.
            if (value > UINT32_MAX) ok = false;
        }
        if (!ok) {
            BLOG_WARN("cannot read protocol version '%.*s'\n", (int)(end - p), text + p);
            versions.clear();
            return 0;
        }
        versions.insert((uint32_t)value);
        if (end == len) return 1;
        p = end + 1;
    }
}

// A reply of the wrong shape leaves `versions` as it was, while a list that cannot be read empties
// it through parse_version_list.
int get_supported_protocol_versions_from_reply(const redisReply* r, std::set<uint32_t>& versions) {
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 0) {
        versions.insert(0);
        return 1;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
        BLOG_WARN("CRDT.CONTEXT GET protocol-version mbulk reply has unexpected elements no. = %lu, expected 2\n",
                  (unsigned long)r->elements);
        return 0;
    }
    const redisReply* value = r->element[1];
    if (value->type != REDIS_REPLY_STRING) {
        if (reply_has_text(value))
            BLOG_WARN("CRDT.CONTEXT GET supported-protocol-version reply(element 1) type = %d, expected = %d reply = %.*s\n",
                      value->type, REDIS_REPLY_STRING, reply_text_len(value), reply_text(value));
        else
            BLOG_WARN(
                "get_supported_protocol_version failed (element 1) reply type = %d, expected = %d (reply str == NULL)\n",
                value->type, REDIS_REPLY_STRING);
        return 0;
    }
    return parse_version_list(value->str, value->len, versions);
}

// When no reply arrives or it is not an array, `versions` keeps what the caller had in it.
connect_status_t get_crdt_supported_protocol_versions(redisContext* ctx, std::set<uint32_t>& versions) {
    ReplyHolder reply(send_crdt_context_command(ctx, CRDT_CMD_CONTEXT, "supported-protocol-versions"));
    if (!reply) return CONNECT_IO_ERROR;
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY) {
        BLOG_WARN("get_crdt_supported_protocol_versions failed reply type = %d (expected an array = %d)\n", r->type,
                  REDIS_REPLY_ARRAY);
        return CONNECT_IO_ERROR;
    }
    if (!is_per_shard(r)) {
        // An empty array lands here too and adds version 0.
        if (!get_supported_protocol_versions_from_reply(r, versions)) {
            BLOG_WARN("CRDT.CONTEXT GET supported-protocol-versions failed in parsing reply element\n");
            return CONNECT_IO_ERROR;
        }
        return CONNECT_OK;
    }
    std::set<uint32_t> common;
    for (size_t i = 0; i < r->elements; ++i) {
        // Each shard is parsed into a fresh set, so versions listed by another shard cannot slip
        // into it before the intersection.
        std::set<uint32_t> shard;
        if (!get_supported_protocol_versions_from_reply(r->element[i], shard)) {
            BLOG_WARN("CRDT.CONTEXT GET supported-protocol-versions failed in parsing reply element %lu\n",
                      (unsigned long)i);
            versions.clear();
            return CONNECT_IO_ERROR;
        }
        if (i == 0) {
            common = std::move(shard);
        } else {
            std::set<uint32_t> both;
            // The algorithm needs sorted input, which std::set provides, and an output apart from
            // both inputs, hence the third set. Shards listing 0,1,2 and 1,2,3 leave 1,2.
            std::set_intersection(common.begin(), common.end(), shard.begin(), shard.end(),
                                  std::inserter(both, both.begin()));
            common = std::move(both);
        }
    }
    // The result can be empty when the shards share no version, and the status is still
    // CONNECT_OK, so callers have to look at the set as well.
    versions = std::move(common);
    return CONNECT_OK;
}
