// The process's end of the hub: subscribes to the process's own hub channel, keeps one
// RemoteChannel per peer node (numbering, store, acknowledgements, resends), detects a restarted
// peer by its run id, and hands each received message to the component it is for, or process
// events to the event handler. In distributed mode it also tells every peer of the process's exit
// (the exit-event hook of syncer_exit, installed by Initialize).
//
// Senders are checked before anything else: a text that claims no sender or this node is dropped;
// on a remote node only "Main" may talk to it, so no other sender can reset it; an acknowledgement
// from a node this process never talked to makes no channel.
//
// Threads: everything runs on the thread of the event base given to Initialize (the main thread):
// the timer, the hub callbacks, ReceiveInstructionString, Send, the components' calls. Only the
// exit event (PublishEvent of "REMOTE_EXIT_EVENT", from syncer_exit) may come from another thread;
// it reads the channel map under mChannelsMutex and publishes over the blocking connection. The
// process's communicator is never destroyed (a worker may still exit through it).
#pragma once

#include <event2/event.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/IRemoteComponent.h"
#include "remote/IRemoteEventHandler.h"
#include "remote/RemoteChannel.h"

struct GlobalConfig;
class IRemoteMessage;
class RemotePublish;
class RemoteSubscribe;

// What a communicator is made from; Instance takes it from the running configuration.
struct RemoteCommunicatorParams {
    std::string node;     // own node name ("Main" in the main process)
    char mode = 'r';      // 'p' peer replication, 'r' replica-of
    std::string dbUid;    // text of the destination database uid
    // The hub endpoint: its TCP port on the local host, or -1 for the store's socket (whose path
    // and password the connections take from the running configuration).
    int32_t hubPort = -1;
    // Handles the hub text "SIGTERM" as the process's own SIGTERM.
    void (*onSigterm)(int signo) = nullptr;
    // The one-second timer; off, the owner calls Tick itself.
    bool timer = true;

    static RemoteCommunicatorParams FromConfig(const GlobalConfig* cfg);
};

// "<node>:<mode>:<db uid>", no length limit.
std::string remote_channel_name(const std::string& node, char mode, const std::string& dbUid);

class RemoteCommunicator {
public:
    // The process's communicator, made on first use from GlobalCTX::st_config; never destroyed.
    static RemoteCommunicator& Instance();

    explicit RemoteCommunicator(RemoteCommunicatorParams params);
    // Only for communicators that are not the process's (tests); its exit hook goes with it.
    ~RemoteCommunicator();
    RemoteCommunicator(const RemoteCommunicator&) = delete;
    RemoteCommunicator& operator=(const RemoteCommunicator&) = delete;

    // Once, before anything is sent: ignores SIGPIPE, makes the publisher and the subscriber of the
    // own channel, adds the one-second timer and installs the exit-event hook. `handler` (not
    // owned, may be null) receives process events.
    void Initialize(event_base* base, IRemoteEventHandler* handler);

    void Subscribe(IRemoteComponent& component);
    void Unsubscribe(IRemoteComponent& component);
    // The component registered under `key`, or null ("MAIN_SUBSCRIBER_KEY": the main subscriber).
    IRemoteComponent* Subscriber(const std::string& key) const;

    // Publishes `msg` to `node` (its channel made on first use); takes ownership.
    void Send(IRemoteMessage* msg, const std::string& node);
    // One event {eventKey, code, data} on every channel, in the order of node names. The exit event
    // goes unnumbered and blocking on every channel whatever its state (any thread); the others are
    // numbered (a heartbeat is not stored twice).
    void PublishEvent(const std::string& eventKey, int32_t code, const std::string& data, bool blocking);
    // One text received on the own channel.
    void ReceiveInstructionString(const char* text);
    // `node` restarted: the main subscriber first (false starts reset mode), then every component.
    void HandleResetChannel(const std::string& node);
    // Ends reset mode: received messages are handled again.
    void EndResetMode() { mResetMode = false; }
    bool ResetMode() const { return mResetMode; }

    // The timer's work: both connections kept, then the resends of every channel.
    void Tick();
    void ResendUnacknowledgedMessages(RemoteChannel& channel);

    int32_t RunID() const { return mRunID; }
    const std::string& Node() const { return mParams.node; }
    const std::string& OwnChannel() const { return mOwnChannel; }
    // The channel of `node`, or null when none was made.
    RemoteChannel* FindChannel(const std::string& node) const;
    RemotePublish* Publisher() const { return mPublisher.get(); }
    RemoteSubscribe* SubscriberConnection() const { return mSubscriber.get(); }

    // A fresh run id: non-negative 31 bits from the kernel's random source.
    static int32_t NewRunID();

private:
    RemoteChannel& GetChannel(const std::string& node);
    std::vector<RemoteChannel*> channels() const;  // in the order of node names
    void dispatch(IRemoteMessage* msg);
    static void onTimer(evutil_socket_t, short, void* arg);

    const RemoteCommunicatorParams mParams;
    const std::string mOwnChannel;
    std::map<std::string, IRemoteComponent*> mSubscribers;
    mutable std::mutex mChannelsMutex;  // guards the map; the channels themselves live on
    std::map<std::string, std::unique_ptr<RemoteChannel>> mChannels;
    IRemoteComponent* mMainSubscriber = nullptr;
    event* mTimer = nullptr;
    event_base* mEventBase = nullptr;
    IRemoteEventHandler* mHandler = nullptr;
    std::unique_ptr<RemotePublish> mPublisher;
    std::unique_ptr<RemoteSubscribe> mSubscriber;
    const int32_t mRunID;
    bool mResetMode = false;
};
