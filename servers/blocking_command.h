// The one request/reply step of the blocking command functions of the replication settings and
// the CRDT queries: log the request, write it whole on the caller's blocking context (no time-out
// of our own: the context's applies), read one reply into a holder. Plus the small helpers the
// functions share to build requests of any length and to log a reply's text. Runs on the caller's
// thread; nothing here keeps state.
#pragma once

#include <hiredis/hiredis.h>
#include <stddef.h>

#include <string>

#include "servers/ReplyHolder.h"

enum cmd_outcome_t {
    CMD_WRITE_FAILED,  // the request was not (wholly) written
    CMD_READ_FAILED,   // no reply could be read
    CMD_REPLY,         // the holder holds the reply
};

// Writes "sending request:'%.*s'\n" at level info, then the request, then reads one reply. On
// CMD_READ_FAILED `*read_errno` (when given) is errno as the failed read left it.
cmd_outcome_t cmd_request(redisContext* ctx, const char* req, size_t len, ReplyHolder& reply,
                          int* read_errno = nullptr);

// The same, handing the reply itself to the caller (who frees it) in `*out`.
cmd_outcome_t cmd_request_raw(redisContext* ctx, const char* req, size_t len, redisReply** out,
                              int* read_errno = nullptr);

// printf into `out` (replaced), without a length limit. False when the format fails.
bool format_request(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The reply's text and its length for "%.*s" ("" and 0 when it has none).
int reply_text_len(const redisReply* r);
const char* reply_text(const redisReply* r);
// True when the reply carries a text (status, error, bulk and the like).
inline bool reply_has_text(const redisReply* r) { return r->str != nullptr; }

// Case-insensitive search of `needle` in the first `len` bytes of `text`, or in the reply's text
// (its whole length; false without one).
bool text_contains_nocase(const char* text, size_t len, const char* needle);
bool reply_text_contains(const redisReply* r, const char* needle);
