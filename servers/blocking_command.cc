/*
 * Sends one request on a blocking context and waits for its reply, telling a failed write from a
 * failed read. The holder variant wraps the raw one and passes ownership of the reply to the
 * holder. The remaining helpers build request text and read reply text, treating a null reply as
 * one without text.
 */
#include "servers/blocking_command.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "hiredis-wrapper/hiredis-utils.h"
#include "infra/log.h"

cmd_outcome_t cmd_request_raw(redisContext* ctx, const char* req, size_t len, redisReply** out, int* read_errno) {
    *out = nullptr;
    BLOG_INFO("sending request:'%.*s'\n", (int)len, req);
    if (!send_req(ctx, req, len, 0)) return CMD_WRITE_FAILED;
    void* r = nullptr;
    // Cleared so that the saved value belongs to this read and not to an earlier call.
    errno = 0;
    int rc = redisGetReply(ctx, &r);
    int saved = errno;
    if (rc != REDIS_OK || r == nullptr) {
        if (r) freeReplyObject(r);
        if (read_errno) *read_errno = saved;
        return CMD_READ_FAILED;
    }
    *out = static_cast<redisReply*>(r);
    return CMD_REPLY;
}

cmd_outcome_t cmd_request(redisContext* ctx, const char* req, size_t len, ReplyHolder& reply, int* read_errno) {
    redisReply* r = nullptr;
    cmd_outcome_t out = cmd_request_raw(ctx, req, len, &r, read_errno);
    reply.reset(r);
    return out;
}

bool format_request(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        out.clear();
        return false;
    }
    // One extra byte takes the terminator, which the resize below drops again.
    out.assign((size_t)n + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, again);
    va_end(again);
    out.resize((size_t)n);
    return true;
}

int reply_text_len(const redisReply* r) { return r && r->str ? (int)r->len : 0; }

const char* reply_text(const redisReply* r) { return r && r->str ? r->str : ""; }

bool text_contains_nocase(const char* text, size_t len, const char* needle) {
    size_t n = strlen(needle);
    if (n == 0) return true;
    for (size_t i = 0; i + n <= len; ++i)
        if (strncasecmp(text + i, needle, n) == 0) return true;
    return false;
}

bool reply_text_contains(const redisReply* r, const char* needle) {
    return r && r->str && text_contains_nocase(r->str, r->len, needle);
}
