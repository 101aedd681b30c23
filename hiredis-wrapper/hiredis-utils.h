// Blocking request primitives over a hiredis `redisContext`, the password authentication used by
// the command functions, and the classification of destination error replies with the field
// extraction of cross-slot error texts. Each function works on the caller's context on the
// caller's thread; nothing here keeps state between calls.
#pragma once

#include <hiredis/hiredis.h>
#include <stddef.h>
#include <stdint.h>

// The text written to logs in place of a password or any other secret.
#define SECRET_MASK "****"

// Longest password `redis_authenticate` sends; the request buffer is 512 bytes.
constexpr size_t REDIS_AUTH_MAX_PSW_LEN = 480;

// Classes of a destination error reply, as `get_error_type_from_message` derives them. Classes 4,
// 5 and 6 are never derived from a text; they exist for the alert mapping.
enum redis_error_type_t : uint32_t {
    R_GENERAL_ERROR = 1,
    R_CROSSSLOT_ERROR = 2,
    R_OOM_ERROR = 3,
    R_COMPRESSION_UNSUPPORTED_ERROR = 4,
    R_CONNECTION_ERROR = 5,
    R_AUTHENTICATION_ERROR = 6,
    R_INVALID_BULK_LEN_ERROR = 7,
    R_BAD_DATA_FORMAT_ERROR = 8,
};

// Cross-slot error fields by index, for `get_crossslot_field`.
enum crossslot_field_t {
    CROSSSLOT_FIELD_CONTEXT = 0,
    CROSSSLOT_FIELD_COMMAND = 1,
    CROSSSLOT_FIELD_ORIGINAL_SLOT = 2,
    CROSSSLOT_FIELD_WRONG_SLOT = 3,
    CROSSSLOT_FIELD_FIRST_KEY = 4,
    CROSSSLOT_FIELD_VIOLATING_KEY = 5,
};

// Writes the whole pre-formatted request `req` of `len` bytes; nothing is read. `timeout_secs` 0
// means no bound, else the write gives up once that many whole seconds (coarse monotonic clock)
// have passed, leaving the partly written request in the context: the caller must then drop the
// context. Returns 1 when everything was written, 0 on failure (one log line).
int send_req(redisContext* ctx, const char* req, size_t len, uint32_t timeout_secs);

// `send_req` and then one `redisGetReply`. Returns the reply, which the caller frees, or null.
redisReply* send_req_and_get_reply(redisContext* ctx, const char* req, size_t len, uint32_t timeout_secs);

// AUTH with `psw` (null or empty: nothing is sent). Returns 0 authenticated or nothing to do, 1
// not sent (password above 480 bytes, write failure) or no reply, 2 refused. The password is
// never written to the log.
int redis_authenticate(redisContext* ctx, const char* psw, uint32_t timeout_secs);

// Class of a destination error text (any letter case; null reads as an empty text).
uint32_t get_error_type_from_message(const char* msg);

// Finds `field` inside the parenthesis of a cross-slot error text, ending before `end_marker`.
// Returns the value's length with `*start` at its first character and `*end` at the marker, or -1
// with both null. Nothing is copied.
int find_crossslot_field(const char* msg, const char* field, const char* end_marker, const char** start,
                         const char** end);

// The field of index 0..5 (see `crossslot_field_t`), with the fallbacks of the short error form
// for the command and the violating key. Returns the length or -1 (both positions null).
int get_crossslot_field(const char* msg, int index, const char** start, const char** end);

// Writes the full cross-slot error text into `buf` (cut to `size`); returns what snprintf returns.
int format_crossslot_error(char* buf, size_t size, const char* context, const char* command, int original_slot,
                           int wrong_slot, int first_key_len, const char* first_key, int violating_key_len,
                           const char* violating_key);
