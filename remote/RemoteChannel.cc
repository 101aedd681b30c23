// Numbering, store, acknowledgements and resend selection of one peer channel. The communicator's
// thread runs all of it except PublishUnnumbered (the exit event, any thread).
#include "remote/RemoteChannel.h"

#include <memory>
#include <utility>

#include "infra/log.h"
#include "remote/IRemoteMessage.h"
#include "remote/RemoteAcknowledge.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteMessage.h"
#include "remote/RemotePublish.h"
#include "remote/hub_text.h"

namespace {

// The highest serial in use, 2147483647: the message after it starts again at 0, so the cast to
// the 32-bit Serial field in Publish cannot overflow.
constexpr int64_t kLastSerial = INT32_MAX;
// Below this many stored messages every tick resends all of them.
constexpr int64_t kResendAllBelow = 9;
// Every this many ticks all stored messages go again.
constexpr uint32_t kFullResendTicks = 10;

bool isHeartbeat(const IRemoteMessage& msg) {
    const auto* ev = dynamic_cast<const RemoteEventMessage*>(&msg);
    return ev != nullptr && ev->mEventKey == REMOTE_MAIN_HEARTBEAT_EVENT;
}

// A remote node's periodic state report: a "Message" whose Key is "MSG_NONE".
const RemoteMessage* asReport(const IRemoteMessage& msg) {
    const auto* m = dynamic_cast<const RemoteMessage*>(&msg);
    return m != nullptr && m->Key == "MSG_NONE" ? m : nullptr;
}

// The text for log lines: passwords masked, without the final newline.
std::string shown(const std::string& text) {
    std::string s = hub_text_mask_psw(text);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace

RemoteChannel::RemoteChannel(RemoteCommunicator& owner, std::string node, std::string name,
                             RemotePublish* publisher, int32_t runId)
    : mOwner(owner), mNode(std::move(node)), mName(std::move(name)), mPublisher(publisher), mRunID(runId) {}

void RemoteChannel::Publish(IRemoteMessage* raw, bool blocking) {
    std::unique_ptr<IRemoteMessage> msg(raw);
    const RemoteMessage* report = asReport(*msg);
    const bool heartbeat = isHeartbeat(*msg);
    bool restarted = false;
    bool send;
    int64_t serial;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Stored* replaced = nullptr;
        for (Stored& s : mStore) {
            // One unacknowledged heartbeat is enough: the resend tick repeats it.
            if (heartbeat && s.heartbeat)
                return;
            if (report != nullptr && s.reportKey == report->ComponentKey)
                replaced = &s;
        }
        if (replaced != nullptr) {
            // A newer report takes over the serial of the stored one and mLastSent stays put, so
            // the numbering gets no gap and the store no second entry for that component.
            serial = replaced->serial;
        } else {
            if (mLastSent >= kLastSerial) {
                // The wire's serials are 32-bit: start again as a new run, which the peer resets on.
                resetLocked();
                mRunID = RemoteCommunicator::NewRunID();
                restarted = true;
            }
            serial = ++mLastSent;
        }
        msg->Channel = mOwner.Node();
        msg->Serial = (int32_t)serial;
        msg->RunID = mRunID;
        text = hub_text_of(*msg);
        if (replaced != nullptr)
            replaced->text = text;
        else
            mStore.push_back({serial, text, heartbeat, report != nullptr ? report->ComponentKey : std::string()});
        // Before the first acknowledgement only serial 0 goes out from here: when 0, 1 and 2 are
        // published in a row, 1 and 2 stay stored until TakeResend selects them.
        send = mAcknowledged || serial == 0;
    }
    if (restarted) {
        BLOG_INFO("RemoteChannel::Publish - serials of channel %s start again from 0 under run id %d\n",
                  mName.c_str(), (int)OwnRunID());
        // Called with mMutex free, because a component told of the reset may publish to this
        // channel again and the mutex is not recursive.
        mOwner.HandleResetChannel(mNode);
    }
    if (!send) {
        BLOG_INFO("RemoteChannel::Publish - Waiting for initial acknowledge. Message %d not sent\n", (int)serial);
        return;
    }
    if (report == nullptr)
        BLOG_INFO("RemoteChannel::Publish - PUBLISH  %s '%s'\n", mName.c_str(), shown(text).c_str());
    mPublisher->Publish(text, mName, blocking);
}

void RemoteChannel::PublishUnnumbered(IRemoteMessage* raw, bool blocking) {
    std::unique_ptr<IRemoteMessage> msg(raw);
    msg->Channel = mOwner.Node();
    msg->Serial = -1;
    msg->RunID = OwnRunID();
    std::string text = hub_text_of(*msg);
    BLOG_INFO("RemoteChannel::Publish - PUBLISH  %s '%s'\n", mName.c_str(), shown(text).c_str());
    mPublisher->Publish(text, mName, blocking);
}

bool RemoteChannel::CheckRunID(const IRemoteMessage& msg) {
    // Acknowledgements are left out because they carry run id -1 and can have serial 0, which
    // would look like a restarted peer.
    if (msg.Serial != 0 || dynamic_cast<const RemoteAcknowledge*>(&msg) != nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPeerRunID == -1) {
        mPeerRunID = msg.RunID;
        return false;
    }
    if (mPeerRunID == msg.RunID)
        return false;
    // resetLocked also clears mPeerRunID, so the new id is set after it. With mLastReceived back
    // at -1, the serial 0 that led here is in sequence when ShouldHandle sees it.
    resetLocked();
    mPeerRunID = msg.RunID;
    return true;
}

bool RemoteChannel::ShouldHandle(IRemoteMessage* raw) {
    std::unique_ptr<IRemoteMessage> msg(raw);
    const int64_t s = msg->Serial;
    if (dynamic_cast<const RemoteAcknowledge*>(msg.get()) != nullptr) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Until serial 0 is acknowledged a higher serial is ignored: it may be a leftover from
        // before a reset and must not remove messages of the new numbering.
        if (mAcknowledged || s == 0) {
            mAcknowledged = true;
            int64_t removed = 0;
            // An acknowledgement is cumulative: with 3, 4, 5 and 6 stored, one for 5 removes 3 to
            // 5. Stopping at the front relies on the ascending order of the store.
            while (!mStore.empty() && mStore.front().serial <= s) {
                mStore.pop_front();
                removed++;
            }
            // mWindow counts the stored messages that the last tick already saw, so it shrinks
            // with them. It falls below 0 when newer ones are acknowledged too, and a selection by
            // window is then empty.
            mWindow -= removed;
        }
        return false;
    }
    if (s == -1) {
        // Ownership goes back to the caller on the paths that return true; on the others msg
        // destroys the message.
        msg.release();
        return true;
    }
    enum { IN_SEQUENCE, REPEAT, BEYOND } kind;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // With mLastReceived at 4, serial 5 is accepted, 3 is a repeat and 7 is beyond. The 7 is
        // not kept, so it has to come again after 6.
        if (s == mLastReceived + 1) {
            mLastReceived = s;
            kind = IN_SEQUENCE;
        } else if ((s != 0 && s <= mLastReceived) || (s == 0 && msg->RunID == mPeerRunID)) {
            // A serial 0 of the known run that is not in sequence was handled before: its
            // acknowledgement was lost, and without a new one the peer would hold everything.
            kind = REPEAT;
        } else {
            kind = BEYOND;
        }
    }
    if (kind == IN_SEQUENCE) {
        // The acknowledgement goes out before the message is handled: once it arrives, the peer
        // drops its stored copy and sends no repeat.
        sendAcknowledge((int32_t)s);
        msg.release();
        return true;
    }
    if (kind == REPEAT)
        sendAcknowledge((int32_t)s);
    else
        BLOG_INFO("RemoteChannel::HandledByAcknowledgement - channel %s message %d not acknowledged\n",
                  mName.c_str(), (int)s);
    BLOG_INFO("RemoteChannel::HandledByAcknowledgement - channel %s message %d not handled\n", mName.c_str(),
              (int)s);
    return false;
}

void RemoteChannel::sendAcknowledge(int32_t serial) {
    RemoteAcknowledge ack;
    ack.Channel = mOwner.Node();
    ack.Serial = serial;
    ack.RunID = -1;
    mPublisher->Publish(hub_text_of(ack), mName, false);
}

std::vector<RemoteChannel::Stored> RemoteChannel::TakeResend() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t n = (int64_t)mStore.size();
    // Until serial 0 is acknowledged the window covers only the front message, so with 12 stored
    // an ordinary tick repeats just serial 0.
    if (n > 0 && !mAcknowledged)
        mWindow = 1;
    int64_t k;
    // With 9 or fewer stored all of them go and the tick count starts over, so the periodic full
    // resend needs a run of ticks with more than 9 stored.
    if (++mTicks == kFullResendTicks || n <= kResendAllBelow) {
        k = n;
        mWindow = n;
        mTicks = 0;
    } else {
        // Messages published since the last tick wait for the next one: if that tick left 20, then
        // 5 were acknowledged and 3 added, mWindow is 15 and the first 15 of 18 go again.
        k = mWindow;
    }
    std::vector<Stored> out;
    if (k > n)
        k = n;
    for (int64_t i = 0; i < k; ++i)
        out.push_back(mStore[(size_t)i]);
    mWindow = n;
    return out;
}

void RemoteChannel::Reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    resetLocked();
}

// The caller holds mMutex. mRunID stays as it is, so after a restart of the peer this side numbers
// from 0 again under its old run id; only Publish draws a new one.
void RemoteChannel::resetLocked() {
    mWindow = 0;
    mLastSent = -1;
    mLastReceived = -1;
    mAcknowledged = false;
    mPeerRunID = -1;
    mStore.clear();
}

std::vector<int64_t> RemoteChannel::StoredSerials() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<int64_t> out;
    for (const Stored& s : mStore)
        out.push_back(s.serial);
    return out;
}

std::vector<RemoteChannel::Stored> RemoteChannel::StoredMessages() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::vector<Stored>(mStore.begin(), mStore.end());
}

bool RemoteChannel::Acknowledged() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAcknowledged;
}

int64_t RemoteChannel::LastReceived() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastReceived;
}

int32_t RemoteChannel::PeerRunID() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeerRunID;
}

int32_t RemoteChannel::OwnRunID() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRunID;
}

void RemoteChannel::ForceLastSent(int64_t serial) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLastSent = serial;
}
