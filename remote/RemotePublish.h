// The publisher of the process's RemoteCommunicator: publishes message texts on other nodes' hub
// channels. Two connections, both announced as the node's publisher:
// - the asynchronous one of RemoteAsyncUser ("<node>_syncer_publish") for all regular traffic;
//   a text published while it is not ready is skipped (the transport keeps and resends it);
// - a blocking one ("<node>_syncer_sync_publish") used only by blocking publishes (the exit event,
//   which must be out before the process ends). It is made again whenever a new asynchronous
//   connection is started, and after a failed blocking publish.
// On a TCP hub both connections AUTH with the store password when "ccs-auth.conf" holds one.
//
// Threads: construction, ConditionalConnect, the asynchronous publish and the callbacks run on the
// thread of mEventBase. A blocking Publish may come from any thread (syncer_exit): mSyncContext is
// only touched under mSyncMutex, also by ConditionalConnect when it remakes it.
#pragma once

#include <hiredis/hiredis.h>

#include <mutex>
#include <string>

#include "remote/RemoteAsyncUser.h"

class RemotePublish : public RemoteAsyncUser {
public:
    // Takes the node name from the running configuration and attempts both connections at once.
    explicit RemotePublish(event_base* base);
    // The same for the node `node` on the hub port `hubPort` (a communicator's own parameters).
    RemotePublish(event_base* base, const std::string& node, int32_t hubPort);
    // Closes the blocking connection, then the asynchronous one goes.
    ~RemotePublish() override;

    // Replies to asynchronous publishes are ignored.
    void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) override;
    // The asynchronous part, then the blocking connection: remade when a new asynchronous
    // connection was started, made when there is none.
    void ConditionalConnect() override;
    // Makes the blocking connection when there is none. Thread-safe.
    void SyncConnect();
    // Publishes `text` on `channel`. Not blocking: through the asynchronous connection when it is
    // ready, else skipped with a log line. Blocking (thread-safe): PUBLISH of the text without its
    // final newline over the blocking connection, up to four attempts with a reconnect between
    // them; returns once the hub answered or the publish was given up.
    void Publish(const std::string& text, const std::string& channel, bool blocking);

    // True while a blocking connection is held. Thread-safe.
    bool hasSyncConnection() const;

private:
    void publishAsync(const std::string& text, const std::string& channel);
    void publishBlocking(const std::string& text, const std::string& channel);
    // The steps below run under mSyncMutex.
    void syncConnectLocked();
    void closeSyncLocked();
    // Logs the reconnect, runs syncConnectLocked; false (logged) when there is still no connection.
    bool reconnectLocked();

    const std::string mSyncName;
    mutable std::mutex mSyncMutex;
    redisContext* mSyncContext = nullptr;  // owned; guarded by mSyncMutex
};
