// The subscriber of the process's RemoteCommunicator: one asynchronous hub connection
// ("<node>_syncer_subscribe") subscribed to the process's own hub channel, handing every message
// text that arrives on it to the communicator. The subscription is sent each time the connection
// becomes ready, so a replaced connection subscribes again.
//
// Thread: everything runs on the thread of mEventBase (the communicator's), like its base.
#pragma once

#include <hiredis/hiredis.h>

#include <string>

#include "remote/RemoteAsyncUser.h"

class RemoteCommunicator;

class RemoteSubscribe : public RemoteAsyncUser {
public:
    // Takes the node name from the running configuration and attempts the connection at once.
    // `communicator` (not owned) receives the message texts of `channel`.
    RemoteSubscribe(RemoteCommunicator* communicator, std::string channel, event_base* base);
    // The same for the node `node` on the hub port `hubPort` (a communicator's own parameters).
    RemoteSubscribe(RemoteCommunicator* communicator, std::string channel, event_base* base,
                    const std::string& node, int32_t hubPort);

    // Sends SUBSCRIBE to mChannel; a subscription that cannot be queued lets the connection go,
    // for the next ConditionalConnect to replace.
    void on_ready(AsyncRedisWrapper* wrapper) override;
    // A "message" push hands its text to DeliverInstruction; other arrays (the subscription's
    // confirmation) are written to standard output as "p <i>) <element>" lines; empty arrays,
    // null replies and non-arrays are ignored.
    void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) override;

    const std::string& channel() const { return mChannel; }

protected:
    // One message text received on mChannel (terminated; valid during the call): handed to the
    // communicator's RemoteCommunicator::ReceiveInstructionString.
    virtual void DeliverInstruction(const char* text);

    std::string mChannel;
    RemoteCommunicator* mCommunicator;
};
