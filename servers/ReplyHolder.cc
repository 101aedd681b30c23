/*
 * Keeps at most one reply and counts a missing one as an error.
 */
#include "servers/ReplyHolder.h"

void ReplyHolder::reset(redisReply* reply) {
    // Resetting to the held reply must not free it.
    if (mReply && mReply != reply) freeReplyObject(mReply);
    mReply = reply;
}

bool ReplyHolder::isError() const { return !mReply || mReply->type == REDIS_REPLY_ERROR; }

const char* ReplyHolder::errorText() const {
    if (!mReply) return "Missing reply object";
    if (mReply->type != REDIS_REPLY_ERROR) return "No Error";
    return mReply->str ? mReply->str : "";
}
