// Owner of one hiredis reply of a blocking request: frees it when reset, cleared or destroyed.
// Used by one thread at a time, like the context the reply came from.
#pragma once

#include <hiredis/hiredis.h>

class ReplyHolder {
public:
    ReplyHolder() = default;
    explicit ReplyHolder(redisReply* reply) : mReply(reply) {}
    ~ReplyHolder() { clear(); }
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;

    // Frees the held reply, if any, and takes ownership of `reply` (may be null).
    void reset(redisReply* reply);
    void clear() { reset(nullptr); }

    redisReply* get() const { return mReply; }
    redisReply* operator->() const { return mReply; }
    explicit operator bool() const { return mReply != nullptr; }

    // True when no reply is held or the held reply is an error reply.
    bool isError() const;
    // "Missing reply object" without a reply, "No Error" for a reply that is not an error, else the
    // error reply's text. Valid while the reply is held.
    const char* errorText() const;

private:
    redisReply* mReply = nullptr;
};
