// Subscription and message intake of the hub's subscriber. Runs on the thread of mEventBase.
#include "remote/RemoteSubscribe.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "remote/RemoteCommunicator.h"

namespace {

// Subscribes to one hub channel and passes on what arrives. Each time the connection becomes
// ready, on_ready sends the subscription; on_reply then sorts the replies, sending message texts
// through DeliverInstruction to the communicator and printing other arrays. The node name falls
// back to an empty string without a configuration.
std::string configuredNode() {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    return cfg != nullptr ? cfg->node : std::string();
}

bool isMessagePush(const redisReply* r) {
    static const char kMessage[] = "message";
    // A subscription's confirmation has three elements too, so the count alone does not decide;
    // the first element must be exactly the 7 bytes "message".
    if (r->elements != 3)
        return false;
    const redisReply* kind = r->element[0];
    return kind != nullptr && kind->str != nullptr && kind->len == sizeof(kMessage) - 1 &&
           memcmp(kind->str, kMessage, kind->len) == 0;
}

}  // namespace

RemoteSubscribe::RemoteSubscribe(RemoteCommunicator* communicator, std::string channel, event_base* base)
    : RemoteSubscribe(communicator, std::move(channel), base, configuredNode(), remote_configured_hub_port()) {}

RemoteSubscribe::RemoteSubscribe(RemoteCommunicator* communicator, std::string channel, event_base* base,
                                 const std::string& node, int32_t hubPort)
    : RemoteAsyncUser(base, node + "_syncer_subscribe", hubPort), mChannel(std::move(channel)), mCommunicator(communicator) {
    // Comes last so that mChannel and mCommunicator are set before any callback needs them.
    ConditionalConnect();
}

void RemoteSubscribe::DeliverInstruction(const char* text) {
    // Without a communicator the text is dropped.
    if (mCommunicator != nullptr)
        mCommunicator->ReceiveInstructionString(text);
}

void RemoteSubscribe::on_ready(AsyncRedisWrapper* wrapper) {
    // The request is framed by byte lengths: 9 for "subscribe", then the channel's own size.
    std::string req = "*2\r\n$9\r\nsubscribe\r\n$";
    req += std::to_string(mChannel.size());
    req += "\r\n";
    req += mChannel;
    req += "\r\n";
    if (wrapper->sendFormatted(req.data(), req.size(), nullptr) != REDIS_OK) {
        BLOG_ERROR("%s cannot send the subscription to %s\n", mName.c_str(), mChannel.c_str());
        wrapper->deleteContext();
    }
}

void RemoteSubscribe::on_reply(AsyncRedisWrapper*, redisReply* reply, void*) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0)
        return;
    if (isMessagePush(reply)) {
        // A push holds the kind, the channel and the text in that order; the channel is not
        // compared, as this connection subscribes to mChannel alone.
        const redisReply* text = reply->element[2];
        if (text != nullptr && text->str != nullptr)
            DeliverInstruction(text->str);
        // A push without a text ends here as well and is not printed.
        return;
    }
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* e = reply->element[i];
        if (e != nullptr && e->str != nullptr)
            printf("p %u) %s\n", (unsigned)i, e->str);
        else if (e != nullptr && e->type == REDIS_REPLY_INTEGER)
            printf("p %u) %lld\n", (unsigned)i, e->integer);
        else
            printf("p %u) (nil)\n", (unsigned)i);
    }
}
