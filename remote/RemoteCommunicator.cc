// The communicator's set-up, components, sending, events, the resend timer and the exit event.
// Runs on the thread of the event base given to Initialize; the exit event on the exiting thread.
#include "remote/RemoteCommunicator.h"

#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/shutdown_handler.h"
#include "remote/IRemoteMessage.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemotePublish.h"
#include "remote/RemoteSubscribe.h"
#include "runtime/syncer_exit.h"

namespace {

// The communicator whose peers hear of the process's exit: the last one initialised.
std::atomic<RemoteCommunicator*> g_exitCommunicator{nullptr};

// syncer_exit's exit-event hook: in distributed mode every peer hears of the exit first.
void publishExitEvent(int status, const char* reason) {
    // Null until Initialize has run, and again once that communicator is destroyed. The publish is
    // a blocking one, as the exit may come from a thread that does not run the event loop.
    RemoteCommunicator* c = g_exitCommunicator.load();
    const GlobalConfig* cfg = GlobalCTX::st_config;
    if (c != nullptr && cfg != nullptr && cfg->distribution)
        c->PublishEvent(REMOTE_EXIT_EVENT, status, reason, true);
}

}  // namespace

RemoteCommunicatorParams RemoteCommunicatorParams::FromConfig(const GlobalConfig* cfg) {
    RemoteCommunicatorParams p;
    // Set before the null check, so the hub's SIGTERM has its handler even without a
    // configuration; the other values then keep their defaults, such as mode 'r' and port -1.
    p.onSigterm = shutdown_handler;
    if (cfg == nullptr)
        return p;
    p.node = cfg->node;
    p.mode = cfg->peerReplication ? 'p' : 'r';
    ccs_uid_t db;
    ccs_uid_init(&db, cfg->bdb_uid.id0);
    p.dbUid = db.str_rep;
    p.hubPort = cfg->syncer_hub_port;
    return p;
}

// Both ends build this text on their own, so they must agree on mode and database uid: node
// "Main", mode 'p' and uid "U" give "Main:p:U".
std::string remote_channel_name(const std::string& node, char mode, const std::string& dbUid) {
    std::string name = node;
    name += ':';
    name += mode;
    name += ':';
    name += dbUid;
    return name;
}

RemoteCommunicator& RemoteCommunicator::Instance() {
    // Never destroyed: a worker thread may still exit through it while static destructors run.
    static RemoteCommunicator* instance =
        new RemoteCommunicator(RemoteCommunicatorParams::FromConfig(GlobalCTX::st_config));
    return *instance;
}

int32_t RemoteCommunicator::NewRunID() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) {
        // No random source: still distinct for two runs started in one second.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (uint32_t)ts.tv_sec * 2654435761u ^ (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16);
    }
    // Clearing the top bit keeps the id at 0 or above, so it never equals the -1 that
    // RemoteChannel uses for an unknown peer run.
    return (int32_t)(v & 0x7fffffffu);
}

RemoteCommunicator::RemoteCommunicator(RemoteCommunicatorParams params)
    : mParams(std::move(params)),
      mOwnChannel(remote_channel_name(mParams.node, mParams.mode, mParams.dbUid)),
      mRunID(NewRunID()) {}

RemoteCommunicator::~RemoteCommunicator() {
    RemoteCommunicator* self = this;
    // The hook is removed only if it still belongs to this object; a communicator initialised
    // later keeps its registration.
    if (g_exitCommunicator.compare_exchange_strong(self, nullptr))
        syncer_exit_set_hook(nullptr);
    if (mTimer != nullptr)
        event_free(mTimer);
    std::lock_guard<std::mutex> lock(mChannelsMutex);
    // The channels hold a plain pointer to the publisher, which member order destroys before
    // mChannels, so they are cleared first.
    mChannels.clear();
}

void RemoteCommunicator::Initialize(event_base* base, IRemoteEventHandler* handler) {
    if (mEventBase != nullptr) {
        BLOG_ERROR("RemoteCommunicator is initialised already\n");
        return;
    }
    mEventBase = base;
    mHandler = handler;
    // Writing to a connection that the other end has closed then fails with EPIPE instead of
    // ending the process. The setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    // The publisher comes before the subscriber, since a received text can make a channel, and a
    // channel copies the publisher's pointer when it is made.
    mPublisher = std::make_unique<RemotePublish>(base, mParams.node, mParams.hubPort);
    mSubscriber = std::make_unique<RemoteSubscribe>(this, mOwnChannel, base, mParams.node, mParams.hubPort);
    if (mParams.timer) {
        BLOG_DEBUG("RemoteCommunicator adding timer event\n");
        // EV_PERSIST arms the timer again after each call, so a single event_add gives a Tick
        // every second.
        mTimer = event_new(base, -1, EV_PERSIST, onTimer, this);
        timeval second{1, 0};
        if (mTimer == nullptr || event_add(mTimer, &second) != 0)
            BLOG_ERROR("RemoteCommunicator cannot add its timer event\n");
    }
    g_exitCommunicator.store(this);
    syncer_exit_set_hook(publishExitEvent);
}

void RemoteCommunicator::Subscribe(IRemoteComponent& component) {
    std::string key = component.Key();
    if (key == REMOTE_MAIN_SUBSCRIBER_KEY)
        mMainSubscriber = &component;
    else
        mSubscribers[key] = &component;
}

void RemoteCommunicator::Unsubscribe(IRemoteComponent& component) {
    std::string key = component.Key();
    if (key == REMOTE_MAIN_SUBSCRIBER_KEY) {
        if (mMainSubscriber == &component)
            mMainSubscriber = nullptr;
        return;
    }
    // The address is compared as well as the key, so a component that was replaced under its key
    // cannot remove its successor.
    auto it = mSubscribers.find(key);
    if (it != mSubscribers.end() && it->second == &component)
        mSubscribers.erase(it);
}

IRemoteComponent* RemoteCommunicator::Subscriber(const std::string& key) const {
    if (key == REMOTE_MAIN_SUBSCRIBER_KEY)
        return mMainSubscriber;
    auto it = mSubscribers.find(key);
    return it != mSubscribers.end() ? it->second : nullptr;
}

RemoteChannel& RemoteCommunicator::GetChannel(const std::string& node) {
    std::lock_guard<std::mutex> lock(mChannelsMutex);
    // The lookup adds an empty slot for a new node, which is filled once. The channel then keeps
    // its address until the communicator is destroyed, so the returned reference outlives the
    // lock.
    std::unique_ptr<RemoteChannel>& slot = mChannels[node];
    if (!slot)
        slot = std::make_unique<RemoteChannel>(*this, node, remote_channel_name(node, mParams.mode, mParams.dbUid),
                                               mPublisher.get(), mRunID);
    return *slot;
}

RemoteChannel* RemoteCommunicator::FindChannel(const std::string& node) const {
    std::lock_guard<std::mutex> lock(mChannelsMutex);
    auto it = mChannels.find(node);
    return it != mChannels.end() ? it->second.get() : nullptr;
}

std::vector<RemoteChannel*> RemoteCommunicator::channels() const {
    std::lock_guard<std::mutex> lock(mChannelsMutex);
    // Callers get a copy and work without mChannelsMutex: a publish can restart the numbering, and
    // a component told of that may call Send, which locks the mutex again.
    std::vector<RemoteChannel*> out;
    for (const auto& entry : mChannels)
        out.push_back(entry.second.get());
    return out;
}

void RemoteCommunicator::Send(IRemoteMessage* msg, const std::string& node) {
    // Checked before GetChannel, because a channel made without a publisher would keep the null
    // pointer for good.
    if (!mPublisher) {
        BLOG_ERROR("RemoteCommunicator::Send - not initialised, message to %s dropped\n", node.c_str());
        delete msg;
        return;
    }
    GetChannel(node).Publish(msg, false);
}

void RemoteCommunicator::PublishEvent(const std::string& eventKey, int32_t code, const std::string& data,
                                      bool blocking) {
    if (!mPublisher)
        return;
    if (eventKey == REMOTE_EXIT_EVENT) {
        // Numbered, the exit event would wait behind unacknowledged messages or be dropped as out
        // of sequence: it goes unnumbered, and the map stays locked so no channel is added meanwhile.
        std::lock_guard<std::mutex> lock(mChannelsMutex);
        // Each channel gets an event of its own, since PublishUnnumbered takes ownership. That
        // call does not lock mChannelsMutex, which is held here.
        for (const auto& entry : mChannels)
            entry.second->PublishUnnumbered(new RemoteEventMessage(eventKey, code, data), blocking);
        return;
    }
    for (RemoteChannel* ch : channels())
        ch->Publish(new RemoteEventMessage(eventKey, code, data), blocking);
}

void RemoteCommunicator::onTimer(evutil_socket_t, short, void* arg) { static_cast<RemoteCommunicator*>(arg)->Tick(); }

void RemoteCommunicator::Tick() {
    if (!mPublisher)
        return;
    // Connections come first, so a failed one is replaced before the resends try to use it.
    mPublisher->ConditionalConnect();
    mSubscriber->ConditionalConnect();
    for (RemoteChannel* ch : channels())
        ResendUnacknowledgedMessages(*ch);
}

void RemoteCommunicator::ResendUnacknowledgedMessages(RemoteChannel& channel) {
    std::vector<RemoteChannel::Stored> out = channel.TakeResend();
    if (out.empty())
        return;
    BLOG_INFO("RemoteCommunicator resend - %d msgs (%d-%d) for channel %s \n", (int)out.size(), (int)out.front().serial,
              (int)out.back().serial, channel.Name().c_str());
    // The texts go out unchanged, with their old serials and run id, which lets the peer tell a
    // repeat from a new message. They stay stored until acknowledged.
    for (const RemoteChannel::Stored& s : out)
        mPublisher->Publish(s.text, channel.Name(), false);
}
