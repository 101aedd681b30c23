// A hub component: what the process's RemoteCommunicator hands received messages to (the delegates
// of the main process under their "RemoteShardSyncer:<src>_<shard>" keys, the remote node manager
// under "MAIN_SUBSCRIBER_KEY"). Called on the communicator's thread (the main thread).
#pragma once

#include <string>

class IRemoteMessage;

// The key of the main subscriber: the component that gets every message no other key claims.
constexpr const char* REMOTE_MAIN_SUBSCRIBER_KEY = "MAIN_SUBSCRIBER_KEY";

class IRemoteComponent {
public:
    virtual ~IRemoteComponent() = default;

    virtual std::string Key() const = 0;
    // A message for this component; the component takes ownership.
    virtual void Receive(IRemoteMessage* msg) = 0;
    // The channel of `node` was reset because that node restarted. True: nothing to tear down;
    // false: a teardown has begun during which no message may be handled (the communicator drops
    // every message until EndResetMode).
    virtual bool HandleResetChannel(const std::string& node) = 0;
};
