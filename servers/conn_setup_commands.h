// Blocking command functions that set a connection up: the proxy's LCONNECT, authentication by
// AUTH or SASL, shard binding, CLIENT SETNAME, UNHIDE, the two INFO queries with their field
// readers, the placement query, and the checks of status and integer replies. Each function
// writes one pre-formatted request on the caller's blocking context (the context's own time-out
// applies), reads one reply, frees it and returns a connect_status_t. Used by shard syncers and
// managers on their own threads; nothing here keeps state.
#pragma once

#include <hiredis/hiredis.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "servers/ReplyHolder.h"
#include "core/connect_status.h"

class ServerAddrInfo;

// Replication facts of a source, from its "info all" answer.
struct SyncInfo {
    uint64_t mOffset = 0;            // "master_repl_offset"
    bool mBacklogActive = false;     // "repl_backlog_active" is not 0
    uint64_t mBacklogFirstByte = 0;  // "repl_backlog_first_byte_offset"
    char runId[64] = {0};            // "master_replid", else "run_id"

    // "runId=%s, mBacklogFirstByte=%zu, mOffset=%zu"
    std::string toString() const;
};

// Longest INFO text value `getStringFromInfo` accepts.
constexpr size_t INFO_STRING_MAX_LEN = 40;

// Modes of `parse_ok_reply` and `parse_int_reply`.
enum { REPLY_MODE_SINGLE = 1, REPLY_MODE_ARRAY = 2 };

// Announces the destination `port` to the proxy with its password. A null or empty password sends
// nothing and gives CONNECT_OK. The password is never logged.
connect_status_t redis_lconnect(redisContext* ctx, int port, const char* psw);

// Nothing without a password; SASL when the address has a user (CRAM-MD5 allowed in testing
// mode); otherwise AUTH.
connect_status_t authenticate_socket(const ServerAddrInfo& addr, redisContext* ctx);

// Authentication (with a password), CLIENT SETNAME (with a name), the binding replconf of the
// address's hash-slot ranges (when it has some) and CLIENT SETNAME again.
connect_status_t authenticate_socket_and_bind_to_shard(const ServerAddrInfo& addr, redisContext* ctx,
                                                       const char* name);

connect_status_t set_client_name(redisContext* ctx, const char* name);
connect_status_t client_unhide(redisContext* ctx);

// "info server": stores the server's version in the address.
connect_status_t get_redis_version(ServerAddrInfo& addr, redisContext* ctx);

// "info all": stores "used_memory" in the address and fills `info` only when every replication
// field was found (else CONNECT_SYNC_INFO_PARTIAL and `info` untouched).
connect_status_t get_redis_usefull_sync_info(ServerAddrInfo& addr, redisContext* ctx, SyncInfo& info);

// "proxy nodes": replaces `out` with the placement text.
connect_status_t get_proxy_nodes(redisContext* ctx, std::string& out);

// Reads "<field>:" (any letter case) of an INFO text as a signed 64-bit decimal number into
// `*out`. Returns 1 found and read, 0 otherwise (one log line).
int getSizeTypeFromInfo(size_t* out, const char* field, const char* info);
// Copies the value of "<field>:" (up to the next carriage return) into `out` of `size` bytes.
// Values of more than 40 characters, or that do not fit `out`, are refused. Returns 1 or 0.
int getStringFromInfo(char* out, size_t size, const char* field, const char* info);

// 1 when the held reply is a status reply (REPLY_MODE_SINGLE), or a status reply or a non-empty
// array of status replies (REPLY_MODE_ARRAY); else 0 with a log line.
int parse_ok_reply(const ReplyHolder& reply, int mode);
// The same for integer replies; in REPLY_MODE_ARRAY a single integer is not accepted.
int parse_int_reply(const ReplyHolder& reply, int mode);
