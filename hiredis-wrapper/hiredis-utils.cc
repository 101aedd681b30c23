// Blocking request primitives, password authentication and error-text classification.
#include "hiredis-wrapper/hiredis-utils.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "infra/clock/time.h"
#include "infra/log.h"

using infra::clock::MonotonicCoarseClock;
using infra::clock::Time;

// Queues the request in the context's output buffer and writes until that buffer is empty. Returns
// 1 once everything is written and 0 on a failed append, a write error or timeout. After a 0 from
// the loop, part of the request may already be on the wire and the rest still in the buffer.
int send_req(redisContext* ctx, const char* req, size_t len, uint32_t timeout_secs) {
    if (redisAppendFormattedCommand(ctx, req, len) != REDIS_OK) {
        BLOG_ERROR("Error in send_req (%d = %s)\n", ctx->err, ctx->errstr);
        return 0;
    }
    Time start;
    // With timeout_secs 0 the clock is never read and the loop has no deadline.
    if (timeout_secs) start = MonotonicCoarseClock::now();
    int done = 0;
    while (!done) {
        if (timeout_secs && MonotonicCoarseClock::Since::secs(start) >= timeout_secs) {
            BLOG_ERROR("timeout!");
            return 0;
        }
        // One call may write only part of the buffer; hiredis sets done once nothing is left.
        if (redisBufferWrite(ctx, &done) != REDIS_OK) {
            BLOG_ERROR("Error in send_req (%d = %s)\n", ctx->err, ctx->errstr);
            return 0;
        }
    }
    return 1;
}

// Returns a reply the caller must free, or null on failure. timeout_secs bounds the sending loop
// only; the wait for the reply follows the context's own settings.
redisReply* send_req_and_get_reply(redisContext* ctx, const char* req, size_t len, uint32_t timeout_secs) {
    if (!send_req(ctx, req, len, timeout_secs)) return nullptr;
    void* reply = nullptr;
    // Replies come back in request order, so one left unread by an earlier request would be
    // returned here instead.
    if (redisGetReply(ctx, &reply) == REDIS_OK) return static_cast<redisReply*>(reply);
    if (reply) {
        BLOG_WARN("freeing reply, since redisGetReply failed, but reply is not null");
        freeReplyObject(reply);
    }
    return nullptr;
}

// Returns 0 when there is no password to send or the server accepts it, 1 when the password is too
// long or the exchange fails, and 2 when the server answers with anything but a status.
int redis_authenticate(redisContext* ctx, const char* psw, uint32_t timeout_secs) {
    if (!psw || !*psw) return 0;
    size_t psw_len = strlen(psw);
    if (psw_len > REDIS_AUTH_MAX_PSW_LEN) {
        BLOG_WARN("psw_length exceed 480 bytes");
        return 1;
    }
    char req[512];
    // A 480-byte password makes 15 + 3 + 2 + 480 + 2 = 502 bytes, which fits in req with its NUL.
    int len = snprintf(req, sizeof(req), "*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n", (int)psw_len, psw);
    brontel_assert(len > 0 && (size_t)len < sizeof(req));
    if (log_level_enabled(LVL_DEBUG)) {
        // The logged text is a constant, so neither the password nor its length reaches the log.
        static const char masked[] = "*2\r\n$4\r\nAUTH\r\n$4\r\n" SECRET_MASK "\r\n";
        BLOG_DEBUG("sending request:'%.*s'\n", (int)(sizeof(masked) - 1), masked);
    }
    int sent = send_req(ctx, req, (size_t)len, timeout_secs);
    // The request buffer held the password: clear it before the stack frame is reused.
    explicit_bzero(req, sizeof(req));
    if (!sent) {
        BLOG_ERROR("ERROR in redis_authenticate while writing request\n");
        return 1;
    }
    void* r = nullptr;
    if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
        BLOG_ERROR("redis_authenticate: read response failed\n");
        if (r) freeReplyObject(r);
        return 1;
    }
    redisReply* reply = static_cast<redisReply*>(r);
    if (reply->type == REDIS_REPLY_STATUS) {
        freeReplyObject(reply);
        return 0;
    }
    if (reply->str)
        BLOG_ERROR("redis_authenticate failed reply = %.*s\n", (int)reply->len, reply->str);
    else
        BLOG_ERROR("redis_authenticate failed reply type = %d\n", reply->type);
    freeReplyObject(reply);
    return 2;
}

namespace {

bool is_word_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// "OOM" as a word of its own: a key or command name such as "room" or "bloom" that the server
// echoes in an error text is not an out-of-memory error.
bool has_oom_word(const char* msg) {
    // The search moves on by one byte after a rejected hit: in "room OOM" the hit inside "room"
    // fails on the "r" before it, and the next one is accepted.
    for (const char* p = strcasestr(msg, "OOM"); p; p = strcasestr(p + 1, "OOM")) {
        bool starts = p == msg || !is_word_char(p[-1]);
        // At the end of the text p[3] is the NUL, which counts as a word end.
        bool ends = !is_word_char(p[3]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

uint32_t get_error_type_from_message(const char* msg) {
    if (!msg) return R_GENERAL_ERROR;
    // Tested first because a cross-slot text quotes keys, and a key named "oom" would otherwise
    // classify it as out of memory.
    if (strcasestr(msg, "CROSSSLOT")) return R_CROSSSLOT_ERROR;
    if (has_oom_word(msg)) return R_OOM_ERROR;
    if (strcasestr(msg, "invalid bulk length")) return R_INVALID_BULK_LEN_ERROR;
    if (strcasestr(msg, "Bad data format")) return R_BAD_DATA_FORMAT_ERROR;
    return R_GENERAL_ERROR;
}

// Finds field='value' after the first "(" and returns the value's length, 0 for an empty one, or
// -1 with both pointers null. The pointers refer into msg, so they last only as long as it does.
int find_crossslot_field(const char* msg, const char* field, const char* end_marker, const char** start,
                         const char** end) {
    *start = nullptr;
    *end = nullptr;
    if (!msg || !field || !*field || !end_marker) return -1;
    const char* paren = strchr(msg, '(');
    if (!paren) return -1;
    size_t flen = strlen(field);
    const char* name = nullptr;
    for (const char* p = strstr(paren, field); p; p = strstr(p + 1, field)) {
        // The character before the name must be a space or "(", so "key" does not match inside
        // "first-key=".
        if (p[flen] == '=' && (p[-1] == ' ' || p[-1] == '(')) {
            name = p;
            break;
        }
    }
    // The value begins after "='"; a text that ends right after the "=" has none.
    if (!name || name[flen + 1] == '\0') return -1;
    const char* value = name + flen + 2;
    const char* marker = strstr(value, end_marker);
    if (!marker) return -1;
    *start = value;
    *end = marker;
    return (int)(marker - value);
}

// Each marker holds the closing quote and the next field's name, so a lone quote inside a value
// does not end it. Row order must follow the field index constants.
int get_crossslot_field(const char* msg, int index, const char** start, const char** end) {
    struct Row {
        const char* field;
        const char* marker;
        const char* retry_field;
        const char* retry_marker;
    };
    static const Row rows[] = {
        {"context", "', command", nullptr, nullptr},
        {"command", "', original-slot", "command", "', key"},
        {"original-slot", "', wrong-slot", nullptr, nullptr},
        {"wrong-slot", "', first-key", nullptr, nullptr},
        {"first-key", "', violating-key", nullptr, nullptr},
        {"violating-key", "')", "key", "')"},
    };
    *start = nullptr;
    *end = nullptr;
    if (index < 0 || index > CROSSSLOT_FIELD_VIOLATING_KEY) return -1;
    const Row& row = rows[index];
    int n = find_crossslot_field(msg, row.field, row.marker, start, end);
    // Handles the shorter layout: in "(command='get', key='a')" the marker "', original-slot" is
    // missing, so the retry with "', key" yields "get", length 3.
    if (n < 0 && row.retry_field) n = find_crossslot_field(msg, row.retry_field, row.retry_marker, start, end);
    return n;
}

// Field order and quoting must stay in step with the markers in get_crossslot_field. The result is
// snprintf's: a value of size or more means the text was cut. No CR LF is added.
int format_crossslot_error(char* buf, size_t size, const char* context, const char* command, int original_slot,
                           int wrong_slot, int first_key_len, const char* first_key, int violating_key_len,
                           const char* violating_key) {
    return snprintf(buf, size,
                    "-CROSSSLOT Keys in request don't hash to the same slot (context='%s', command='%s', "
                    "original-slot='%d', wrong-slot='%d', first-key='%.*s', violating-key='%.*s')",
                    context, command, original_slot, wrong_slot, first_key_len, first_key, violating_key_len,
                    violating_key);
}
