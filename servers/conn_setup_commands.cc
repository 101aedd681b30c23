// Connection set-up commands over a blocking context.
#include "servers/conn_setup_commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "hiredis-wrapper/hiredis-utils.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "servers/RedisSASLNegotiate.h"
#include "core/ServerAddrInfo.h"

namespace {

// Keeps a failed write apart from a failed read so that each command can log its own line for it.
enum ReqOutcome { REQ_WRITE_FAILED, REQ_READ_FAILED, REQ_REPLY };

// One request and its reply. With `log_it` the request is written to the log first.
ReqOutcome request(redisContext* ctx, const char* req, size_t len, bool log_it, ReplyHolder& reply) {
    // Callers whose request carries a password pass false, which keeps it out of the log.
    if (log_it) BLOG_INFO("sending request:'%.*s'\n", (int)len, req);
    if (!send_req(ctx, req, len, 0)) return REQ_WRITE_FAILED;
    void* r = nullptr;
    // The holder is set only on success; after either failure it is as the caller made it, so the
    // outcome must be checked before the reply is used.
    if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
        if (r) freeReplyObject(r);
        return REQ_READ_FAILED;
    }
    reply.reset(static_cast<redisReply*>(r));
    return REQ_REPLY;
}

// Paired with reply_str() for "%.*s": a reply without text, such as an integer, prints as nothing.
int reply_len(const redisReply* r) { return r->str ? (int)r->len : 0; }
const char* reply_str(const redisReply* r) { return r->str ? r->str : ""; }

bool testing_mode() { return GlobalCTX::st_config && GlobalCTX::st_config->testing; }

// Start of the value of "<field>:" in an INFO text (any letter case), or null.
const char* find_info_value(const char* field, const char* info) {
    char pattern[128];
    // The colon keeps a field from matching a longer name that starts with it: "used_memory:" does
    // not match "used_memory_human:". The first match wins, and p + n is the character just after
    // the colon.
    int n = snprintf(pattern, sizeof(pattern), "%s:", field);
    if (n <= 0 || (size_t)n >= sizeof(pattern) || !info) return nullptr;
    const char* p = strcasestr(info, pattern);
    return p ? p + n : nullptr;
}

size_t value_len(const char* value) {
    // INFO lines end in "\r\n", so "1024\r\n" has length 4; a last line without '\r' runs to the
    // end of the text.
    const char* cr = strchr(value, '\r');
    return cr ? (size_t)(cr - value) : strlen(value);
}

}  // namespace

std::string SyncInfo::toString() const {
    // snprintf cuts a longer text at 159 characters, so the result suits logging rather than
    // parsing.
    char buf[160];
    snprintf(buf, sizeof(buf), "runId=%s, mBacklogFirstByte=%zu, mOffset=%zu", runId, (size_t)mBacklogFirstByte,
             (size_t)mOffset);
    return buf;
}

// Logs in for one port over an open connection, sending port and password as the two arguments of
// LCONNECT. Any failure, a refusal by the server included, comes back as CONNECT_IO_ERROR, so a
// caller can't tell a wrong password from a broken connection by the status.
connect_status_t redis_lconnect(redisContext* ctx, int port, const char* psw) {
    // Without a password nothing is sent, and the connection counts as ready.
    if (!psw || !*psw) return CONNECT_OK;
    char port_text[16];
    int port_len = snprintf(port_text, sizeof(port_text), "%d", port);
    char req[512];
    // Each "$" length counts the bytes of the argument after it: port 6379 gives "$4\r\n6379\r\n".
    int n = snprintf(req, sizeof(req), "*3\r\n$8\r\nLCONNECT\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", port_len, port_text,
                     (int)strlen(psw), psw);
    BLOG_INFO("Sending LCONNECT request for port %d\n", port);
    ReplyHolder reply;
    // snprintf returns the full length wanted, so n >= sizeof(req) means the request was cut.
    // Sending it would leave the server waiting for the missing bytes, so it is refused as a
    // failed write.
    ReqOutcome out = n > 0 && (size_t)n < sizeof(req) ? request(ctx, req, (size_t)n, false, reply) : REQ_WRITE_FAILED;
    // The request holds the password, so it is wiped before any return below.
    explicit_bzero(req, sizeof(req));
    if (out == REQ_WRITE_FAILED) {
        BLOG_ERROR("ERROR in redis_lconnect while writing request\n");
        return CONNECT_IO_ERROR;
    }
    if (out == REQ_READ_FAILED) {
        BLOG_ERROR("redis_lconnect: read response failed\n");
        return CONNECT_IO_ERROR;
    }
    if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    if (reply->str)
        BLOG_ERROR("redis_lconnect failed reply = %.*s\n", reply_len(reply.get()), reply_str(reply.get()));
    else
        BLOG_ERROR("redis_lconnect failed reply (%d)\n", reply->type);
    return CONNECT_IO_ERROR;
}

// Names the connection on the server. The name is sent as one counted argument; Redis itself
// refuses names with spaces or line breaks, which arrives here as an error reply.
connect_status_t set_client_name(redisContext* ctx, const char* name) {
    char req[512];
    // A null name is sent as an empty argument, "$0\r\n\r\n", which in Redis removes the name.
    int name_len = name ? (int)strlen(name) : 0;
    int n = snprintf(req, sizeof(req), "*3\r\n$6\r\nCLIENT\r\n$7\r\nSETNAME\r\n$%d\r\n%.*s\r\n", name_len, name_len,
                     name ? name : "");
    ReplyHolder reply;
    // A name that does not fit the request is refused like a failed write.
    ReqOutcome out = n > 0 && (size_t)n < sizeof(req) ? request(ctx, req, (size_t)n, true, reply) : REQ_WRITE_FAILED;
    if (out == REQ_WRITE_FAILED) {
        BLOG_ERROR("ERROR in set_client_name while writing request\n");
        return CONNECT_IO_ERROR;
    }
    if (out == REQ_READ_FAILED) {
        BLOG_ERROR("set_client_name: read response failed\n");
        return CONNECT_IO_ERROR;
    }
    if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    if (reply->str)
        BLOG_ERROR("set_client_name failed reply = %.*s\n", reply_len(reply.get()), reply_str(reply.get()));
    else
        BLOG_ERROR("set_client_name failed reply type = %d\n", reply->type);
    return CONNECT_IO_ERROR;
}

connect_status_t client_unhide(redisContext* ctx) {
    static const char req[] = "*1\r\n$6\r\nUNHIDE\r\n";
    ReplyHolder reply;
    // The size includes the terminator of the literal, which must not go on the wire, hence the
    // minus one.
    ReqOutcome out = request(ctx, req, sizeof(req) - 1, true, reply);
    if (out == REQ_WRITE_FAILED) {
        BLOG_ERROR("ERROR in client_unhide  while writing request\n");
        return CONNECT_IO_ERROR;
    }
    if (out == REQ_READ_FAILED) {
        BLOG_ERROR("client_unhide: read response failed\n");
        return CONNECT_IO_ERROR;
    }
    if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    if (reply->str)
        BLOG_ERROR("client_unhide failed reply = %.*s\n", reply_len(reply.get()), reply_str(reply.get()));
    else
        BLOG_ERROR("client_unhide failed reply type = %d\n", reply->type);
    return CONNECT_IO_ERROR;
}

// Picks the login by what the address holds: no password means no login, a user name with a
// password means SASL, and a password alone means the plain login.
connect_status_t authenticate_socket(const ServerAddrInfo& addr, redisContext* ctx) {
    if (!addr.psw[0]) return CONNECT_OK;
    if (addr.user[0]) {
        RedisSASLNegotiate negotiator(&addr);
        return negotiator.authenticate(ctx, testing_mode());
    }
    // Result 2 is the one reported as CONNECT_AUTH_FAILED; any other result but 0 counts as an I/O
    // error, so a new code would land there too.
    switch (redis_authenticate(ctx, addr.psw, 0)) {
    case 0:
        return CONNECT_OK;
    case 2:
        return CONNECT_AUTH_FAILED;
    default:
        return CONNECT_IO_ERROR;
    }
}

namespace {

// The binding replconf and the second CLIENT SETNAME; the caller adds the common failure line.
connect_status_t bind_to_shard(const ServerAddrInfo& addr, redisContext* ctx, const char* name) {
    char req[600];
    // The slot text travels as a single replconf argument, so the array count is 2 however many
    // characters it holds.
    int n = snprintf(req, sizeof(req), "*2\r\n$8\r\nreplconf\r\n$%d\r\n%s\r\n", (int)strlen(addr.hslot_str),
                     addr.hslot_str);
    ReplyHolder reply;
    ReqOutcome out = n > 0 && (size_t)n < sizeof(req) ? request(ctx, req, (size_t)n, true, reply) : REQ_WRITE_FAILED;
    if (out == REQ_WRITE_FAILED) {
        BLOG_ERROR("ERROR in bind_to_shard while writing to socket\n");
        return CONNECT_IO_ERROR;
    }
    if (out == REQ_READ_FAILED) {
        BLOG_ERROR("bind_to_shard failed\n");
        return CONNECT_IO_ERROR;
    }
    if (reply->type != REDIS_REPLY_STATUS) {
        if (reply->str)
            BLOG_ERROR("bind_to_shard failed reply = '%.*s'\n", reply_len(reply.get()), reply_str(reply.get()));
        else
            BLOG_ERROR("bind_to_shard failed reply type = %d\n", reply->type);
        // A refusal by the server has its own status, unlike the I/O failures above, so the caller
        // can tell the two apart.
        return CONNECT_BIND_FAILED;
    }
    // The name is sent again once the binding is accepted; a failure here fails the whole binding.
    if (name && set_client_name(ctx, name) != CONNECT_OK) return CONNECT_IO_ERROR;
    return CONNECT_OK;
}

}  // namespace

// Runs the set-up in a fixed order: login, client name, shard binding. The first step that fails
// ends it with that step's status, and the connection is left open for the caller to deal with.
// Login and naming come first because a server that wants a password refuses other commands until
// then.
connect_status_t authenticate_socket_and_bind_to_shard(const ServerAddrInfo& addr, redisContext* ctx,
                                                       const char* name) {
    if (addr.psw[0]) {
        connect_status_t st = authenticate_socket(addr, ctx);
        if (st != CONNECT_OK) return st;
    }
    if (name) {
        connect_status_t st = set_client_name(ctx, name);
        if (st != CONNECT_OK) return st;
    }
    // An address without slot text needs no binding, so login and name are enough.
    if (!addr.hslot_str[0]) {
        BLOG_DEBUG("Skipping shard binding, not required.\n");
        return CONNECT_OK;
    }
    connect_status_t st = bind_to_shard(addr, ctx, name);
    if (st != CONNECT_OK) BLOG_ERROR("Binding To Shard Failed\n");
    return st;
}

namespace {

connect_status_t version_from_reply(ServerAddrInfo& addr, const redisReply* r) {
    if (r->type != REDIS_REPLY_STRING) {
        if (r->str)
            BLOG_ERROR("get_redis_version failed, reply = %.*s\n", reply_len(r), reply_str(r));
        else
            BLOG_ERROR("get_redis_version failed, reply type = %d\n", r->type);
        return CONNECT_VERSION_FAILED;
    }
    const char* text = reply_str(r);
    // p stays at the field name, not at the value, so setVersion() receives text such as
    // "redis_version:7.0.1" without the line end.
    const char* p = strcasestr(text, "redis_version:");
    if (!p) {
        BLOG_ERROR("cant find redis version in response.data=%s", text);
        return CONNECT_VERSION_FAILED;
    }
    size_t len = value_len(p);
    if (!addr.setVersion(p, len)) {
        BLOG_ERROR("version parsing error of '%.*s'", (int)len, p);
        return CONNECT_VERSION_FAILED;
    }
    return CONNECT_OK;
}

}  // namespace

connect_status_t get_redis_version(ServerAddrInfo& addr, redisContext* ctx) {
    static const char req[] = "*2\r\n$4\r\ninfo\r\n$6\r\nserver\r\n";
    ReplyHolder reply;
    // Write and read failures leave this start value in place, so each failure path returns
    // CONNECT_VERSION_FAILED.
    connect_status_t st = CONNECT_VERSION_FAILED;
    switch (request(ctx, req, sizeof(req) - 1, true, reply)) {
    case REQ_WRITE_FAILED:
        BLOG_ERROR("ERROR in get_redis_version while writing to socket\n");
        break;
    case REQ_READ_FAILED:
        BLOG_ERROR("get_redis_version failed\n");
        break;
    case REQ_REPLY:
        st = version_from_reply(addr, reply.get());
        break;
    }
    if (st != CONNECT_OK) BLOG_ERROR("get version has failed\n");
    return st;
}

// Fills addr.used_memory and info from one INFO reply. CONNECT_SYNC_INFO_FAILED means not even the
// memory figure was obtained; CONNECT_SYNC_INFO_PARTIAL means the memory figure is stored but the
// replication fields are incomplete.
connect_status_t get_redis_usefull_sync_info(ServerAddrInfo& addr, redisContext* ctx, SyncInfo& info) {
    static const char req[] = "*2\r\n$4\r\ninfo\r\n$3\r\nall\r\n";
    ReplyHolder reply;
    switch (request(ctx, req, sizeof(req) - 1, true, reply)) {
    case REQ_WRITE_FAILED:
        BLOG_ERROR("ERROR in get_redis_usefull_sync_info while writing to socket\n");
        return CONNECT_SYNC_INFO_FAILED;
    case REQ_READ_FAILED:
        BLOG_ERROR("get_redis_usefull_sync_info failed\n");
        return CONNECT_SYNC_INFO_FAILED;
    case REQ_REPLY:
        break;
    }
    if (reply->type != REDIS_REPLY_STRING) {
        if (reply->str)
            BLOG_ERROR("get_redis_usefull_sync_info failed reply = %.*s\n", reply_len(reply.get()),
                       reply_str(reply.get()));
        else
            BLOG_ERROR("et_redis_usefull_sync_info failed reply (%d)\n", reply->type);
        return CONNECT_SYNC_INFO_FAILED;
    }
    const char* text = reply_str(reply.get());
    size_t used_memory = 0;
    if (!getSizeTypeFromInfo(&used_memory, "used_memory", text)) {
        BLOG_ERROR("get used_memory has failed\n");
        return CONNECT_SYNC_INFO_FAILED;
    }
    // Stored before the replication fields are read, so it is kept when they turn out to be
    // missing.
    addr.used_memory = used_memory;

    // Values are gathered in locals first, so that on a partial result info keeps its old contents
    // instead of a mix of old and new.
    char run_id[INFO_STRING_MAX_LEN + 1];
    // The replication id is preferred and run_id is read only when it can't be had. The failed
    // first lookup logs an error line even if the second one succeeds.
    if (!getStringFromInfo(run_id, sizeof(run_id), "master_replid", text) &&
        !getStringFromInfo(run_id, sizeof(run_id), "run_id", text))
        return CONNECT_SYNC_INFO_PARTIAL;
    size_t offset = 0, first_byte = 0, active = 0;
    if (!getSizeTypeFromInfo(&offset, "master_repl_offset", text) ||
        !getSizeTypeFromInfo(&first_byte, "repl_backlog_first_byte_offset", text) ||
        !getSizeTypeFromInfo(&active, "repl_backlog_active", text))
        return CONNECT_SYNC_INFO_PARTIAL;

    info.mOffset = offset;
    info.mBacklogFirstByte = first_byte;
    // The field is a number in INFO; any value but 0 counts as active.
    info.mBacklogActive = active != 0;
    snprintf(info.runId, sizeof(info.runId), "%s", run_id);
    return CONNECT_OK;
}

// Replaces out with the bulk reply to "proxy nodes"; on failure out is left unchanged.
connect_status_t get_proxy_nodes(redisContext* ctx, std::string& out) {
    static const char req[] = "*2\r\n$5\r\nproxy\r\n$5\r\nnodes\r\n";
    ReplyHolder reply;
    switch (request(ctx, req, sizeof(req) - 1, true, reply)) {
    case REQ_WRITE_FAILED:
        BLOG_ERROR("ERROR in get_proxy_nodes while writing to socket\n");
        return CONNECT_IO_ERROR;
    case REQ_READ_FAILED:
        BLOG_ERROR("get_proxy_nodes failed\n");
        return CONNECT_IO_ERROR;
    case REQ_REPLY:
        break;
    }
    if (reply->type == REDIS_REPLY_STRING && reply->str) {
        // Copies by length, so the text may hold zero bytes.
        out.assign(reply->str, reply->len);
        return CONNECT_OK;
    }
    if (reply->str)
        BLOG_ERROR("get_proxy_nodes failed reply = %.*s\n", reply_len(reply.get()), reply_str(reply.get()));
    else
        BLOG_ERROR("get_proxy_nodes failed reply (%d)\n", reply->type);
    return CONNECT_IO_ERROR;
}

// Returns 1 with the number in *out, or 0 with *out unchanged. Parsing stops at the first
// character that is no digit, so "1024\r\n" gives 1024 without cutting the line first.
int getSizeTypeFromInfo(size_t* out, const char* field, const char* info) {
    const char* value = find_info_value(field, info);
    if (!value) {
        BLOG_ERROR("cant find %s in response.data=%s", field, info ? info : "");
        return 0;
    }
    // strtoll sets errno on failure but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(value, &end, 10);
    // ERANGE catches numbers outside the range of long long, where strtoll returns the nearest
    // limit instead of the real value.
    if (errno == ERANGE || (errno != 0 && v == 0)) {
        BLOG_ERROR("%s parsing error of '%.*s'", field, (int)value_len(value), value);
        return 0;
    }
    *out = (size_t)v;
    return 1;
}

int getStringFromInfo(char* out, size_t size, const char* field, const char* info) {
    const char* value = find_info_value(field, info);
    if (!value) {
        BLOG_ERROR("cant find %s in response.data=%s", field, info ? info : "");
        return 0;
    }
    size_t len = value_len(value);
    // Both limits matter: the fixed maximum for a field, and the caller's buffer, where a size of
    // 41 holds at most 40 characters and the terminator. A value that is too long is refused, not
    // cut, because a shortened id would name something else.
    if (len > INFO_STRING_MAX_LEN || len >= size) {
        BLOG_ERROR("%s in response.data=%s is too long", field, info);
        return 0;
    }
    memcpy(out, value, len);
    out[len] = '\0';
    return 1;
}

// Returns 1 when the reply has the shape that mode asks for, else 0. Mode is tested as bits with
// the single form first, so that form wins if both are set; with neither bit the result is 0. Only
// the reply type is checked, so a status other than OK also passes.
int parse_ok_reply(const ReplyHolder& holder, int mode) {
    if (holder.isError()) {
        BLOG_WARN("replied should be status (+OK) but got error instead. Err: '%s'", holder.errorText());
        return 0;
    }
    const redisReply* r = holder.get();
    if (mode & REPLY_MODE_SINGLE) {
        if (r->type == REDIS_REPLY_STATUS) return 1;
        BLOG_ERROR("replied should be status (+OK) reply->type = %d expected REDIS_REPLY_STATUS (%d) str = '%.*s'\n",
                   r->type, REDIS_REPLY_STATUS, reply_len(r), reply_str(r));
        return 0;
    }
    if (mode & REPLY_MODE_ARRAY) {
        // A lone status is accepted in place of an array here, which parse_int_reply() does not do
        // for a lone integer.
        if (r->type == REDIS_REPLY_STATUS) return 1;
        if (r->type != REDIS_REPLY_ARRAY) {
            BLOG_ERROR("replied should be MBULK of statuses (+OK) reply->type = %d expected REDIS_REPLY_ARRAY (%d) "
                       "str = '%.*s'\n",
                       r->type, REDIS_REPLY_ARRAY, reply_len(r), reply_str(r));
            return 0;
        }
        // An empty array confirms nothing, so it fails, and without a log line.
        if (r->elements == 0) return 0;
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            // One wrong or null element fails the whole reply: of three elements with an error in
            // second place, the third is not looked at.
            if (e && e->type == REDIS_REPLY_STATUS) continue;
            BLOG_ERROR("replied should be status (+OK) element->type = %d expected REDIS_REPLY_STATUS (%d) str = "
                       "'%.*s'\n",
                       e ? e->type : -1, REDIS_REPLY_STATUS, e ? reply_len(e) : 0, e ? reply_str(e) : "");
            return 0;
        }
        return 1;
    }
    return 0;
}

// Checks the shape only; the caller reads the numbers from the holder itself after a result of 1.
// Mode bits work as in parse_ok_reply().
int parse_int_reply(const ReplyHolder& holder, int mode) {
    if (holder.isError()) {
        BLOG_WARN("replied should be %s but got error instead. Err: '%s'",
                  (mode & REPLY_MODE_SINGLE) ? "an integer" : " mbulk of integers", holder.errorText());
        return 0;
    }
    const redisReply* r = holder.get();
    if (mode & REPLY_MODE_SINGLE) {
        if (r->type == REDIS_REPLY_INTEGER) return 1;
        BLOG_ERROR("replied should be an integer reply->type = %d expected REDIS_REPLY_INTEGER (%d) str = '%.*s'\n",
                   r->type, REDIS_REPLY_INTEGER, reply_len(r), reply_str(r));
        return 0;
    }
    if (mode & REPLY_MODE_ARRAY) {
        if (r->type != REDIS_REPLY_ARRAY) {
            BLOG_ERROR("replied should be MBULK of integers reply->type = %d expected REDIS_REPLY_ARRAY (%d) str = "
                       "'%.*s'\n",
                       r->type, REDIS_REPLY_ARRAY, reply_len(r), reply_str(r));
            return 0;
        }
        // Guards callers that go on to read the first element after a result of 1.
        if (r->elements == 0) return 0;
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            if (e && e->type == REDIS_REPLY_INTEGER) continue;
            BLOG_ERROR("replied should be an integer element->type = %d expected REDIS_REPLY_INTEGER (%d) str = "
                       "'%.*s'\n",
                       e ? e->type : -1, REDIS_REPLY_INTEGER, e ? reply_len(e) : 0, e ? reply_str(e) : "");
            return 0;
        }
        return 1;
    }
    return 0;
}
