#include "tests/support/hiredis_reply.h"

namespace testsupport {

HiredisReplyPtr hiredisReply(const std::string& bytes) {
    redisReader* reader = redisReaderCreate();
    if (!reader) return nullptr;
    void* reply = nullptr;
    bool ok = redisReaderFeed(reader, bytes.data(), bytes.size()) == REDIS_OK &&
              redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr;
    // Anything left over means the bytes held more than one reply.
    if (ok && reader->pos != reader->len) ok = false;
    redisReaderFree(reader);
    if (!ok) {
        if (reply) freeReplyObject(reply);
        return nullptr;
    }
    return HiredisReplyPtr(static_cast<redisReply*>(reply));
}

}  // namespace testsupport
