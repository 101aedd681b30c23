// The communicator's receiving side: a text from the own channel checked, sequenced and handed to
// its component or the event handler; channel resets. Runs on the communicator's thread.
#include <signal.h>

#include <memory>

#include "infra/log.h"
#include "managers/Placer.h"
#include "remote/IRemoteMessage.h"
#include "remote/RemoteAcknowledge.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteLogMessage.h"
#include "remote/hub_text.h"

namespace {

constexpr uint32_t kDropLogIntervalSecs = 10;

}  // namespace

void RemoteCommunicator::ReceiveInstructionString(const char* text) {
    if (text == nullptr)
        return;
    const std::string raw = text;
    // This bare word is not JSON and names no sender, so it is matched before the parsing and the
    // sender checks.
    if (raw == "SIGTERM") {
        if (mParams.onSigterm != nullptr)
            mParams.onSigterm(SIGTERM);
        return;
    }
    Json::Value value;
    if (!hub_text_parse(raw, &value)) {
        // Refused as an object without "Type", with that line.
        value = Json::Value(Json::objectValue);
    }
    std::unique_ptr<IRemoteMessage> msg(IRemoteMessage::InstructionFromJson(value));
    if (!msg)
        return;
    const bool ack = dynamic_cast<RemoteAcknowledge*>(msg.get()) != nullptr;
    if (!ack)
        BLOG_DEBUG("RemoteCommunicator::Receive - %s\n", hub_text_mask_psw(raw).c_str());

    // A reference into msg: it must not be used once ShouldHandle or dispatch has taken the
    // message.
    const std::string& from = msg->Channel;
    if (from.empty() || from == mParams.node) {
        BLOG_RL(kDropLogIntervalSecs, LVL_WARN,
                "calls:%ld(%ld) RemoteCommunicator::Receive - dropped a %s with sender '%s' on %s\n", msg->GetType(),
                from.c_str(), mOwnChannel.c_str());
        return;
    }
    // A remote node talks only to the main process: no other sender may reset it.
    if (mParams.node != Placer::kMainNode && from != Placer::kMainNode) {
        BLOG_RL(kDropLogIntervalSecs, LVL_WARN,
                "calls:%ld(%ld) RemoteCommunicator::Receive - dropped a %s from %s: this node takes only %s\n",
                msg->GetType(), from.c_str(), Placer::kMainNode);
        return;
    }
    RemoteChannel* channel = ack ? FindChannel(from) : &GetChannel(from);
    if (channel == nullptr) {
        BLOG_RL(kDropLogIntervalSecs, LVL_WARN,
                "calls:%ld(%ld) RemoteCommunicator::Receive - dropped an acknowledgement from %s, which has no channel\n",
                from.c_str());
        return;
    }
    // Dropped without an acknowledgement, so the peer keeps its numbered messages stored and they
    // can be handled when resent after EndResetMode.
    if (mResetMode)
        return;
    if (channel->CheckRunID(*msg))
        HandleResetChannel(from);
    // HandleResetChannel may just have started reset mode. CheckRunID has already taken the new
    // run id and mLastReceived is -1, so the same serial 0, sent again later, is in sequence and
    // causes no second reset.
    if (mResetMode)
        return;
    if (!channel->ShouldHandle(msg.get())) {
        msg.release();  // consumed there
        return;
    }
    dispatch(msg.release());
}

void RemoteCommunicator::dispatch(IRemoteMessage* raw) {
    std::unique_ptr<IRemoteMessage> msg(raw);
    if (auto* log = dynamic_cast<RemoteLogMessage*>(msg.get())) {
        // Printed through %s, so a percent sign in the peer's text is not read as a format.
        BLOG_INFO("%s", log->mMessage.c_str());
        return;
    }
    if (auto* ev = dynamic_cast<RemoteEventMessage*>(msg.get())) {
        BLOG_INFO("Received Event - %s %s %d '%s'", ev->Channel.c_str(), ev->mEventKey.c_str(), (int)ev->mCode,
                  ev->mData.c_str());
        // The handler gets a reference that is valid only during this call; msg still owns the
        // event and destroys it on return.
        if (mHandler != nullptr)
            mHandler->HandleRemoteEvent(*ev);
        return;
    }
    const std::string key = msg->GetComponentKey();
    IRemoteComponent* target = Subscriber(key);
    // A key without a component falls to the main subscriber, which therefore has to cope with
    // messages for keys other than its own.
    if (target == nullptr)
        target = mMainSubscriber;
    if (target == nullptr) {
        // A numbered message was acknowledged before dispatch, so the peer does not send it again
        // after this drop.
        BLOG_ERROR("No component named %s", key.c_str());
        return;
    }
    target->Receive(msg.release());
}

void RemoteCommunicator::HandleResetChannel(const std::string& node) {
    BLOG_INFO("*** Resetting channel '%s'\n", node.c_str());
    // The main subscriber is kept apart from mSubscribers, so the loop below does not tell it
    // twice. The components are told even when its answer has started reset mode.
    if (mMainSubscriber != nullptr && !mMainSubscriber->HandleResetChannel(node))
        mResetMode = true;
    // A component may unsubscribe while it is told.
    std::vector<IRemoteComponent*> components;
    for (const auto& entry : mSubscribers)
        components.push_back(entry.second);
    for (IRemoteComponent* c : components)
        c->HandleResetChannel(node);
}
