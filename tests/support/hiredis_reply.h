// hiredis helpers for tests: reply trees built from RESP bytes (through hiredis's own reader, so
// the tree is what a context would return) for code that reads replies without a server, and a
// blocking context to a loopback port that frees itself.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>

namespace testsupport {

struct HiredisReplyFree {
    void operator()(redisReply* r) const {
        if (r) freeReplyObject(r);
    }
};
using HiredisReplyPtr = std::unique_ptr<redisReply, HiredisReplyFree>;

// A blocking context to 127.0.0.1:port; `c` is null or in error when the connect failed.
struct HiredisContext {
    explicit HiredisContext(int port) : c(redisConnect("127.0.0.1", port)) {}
    ~HiredisContext() {
        if (c) redisFree(c);
    }
    HiredisContext(const HiredisContext&) = delete;
    HiredisContext& operator=(const HiredisContext&) = delete;
    bool ok() const { return c && c->err == 0; }
    redisContext* c;
};

// The one reply encoded in `bytes`; null when they do not hold exactly one complete reply.
HiredisReplyPtr hiredisReply(const std::string& bytes);

}  // namespace testsupport
