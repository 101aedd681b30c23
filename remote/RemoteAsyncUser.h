// Base of the two users of the pub/sub hub (the publisher and the subscriber of the process's
// RemoteCommunicator): owns one asynchronous hub connection and replaces it when it has failed.
// The endpoint follows "syncer_hub_port": -1 is the store's unix socket (AsyncCcsWrapper, needs
// "use_ccs"), any other value TCP to the local hub (AsyncHubWrapper).
//
// A connection is never reconnected: a lost one is deleted at once (on_disconnect), a failed or
// refused one is left in AW_DISCONNECTED / AW_AUTH_REFUSED and replaced by the next
// ConditionalConnect, which the communicator's one-second timer calls.
//
// Thread: the thread of mEventBase (the communicator's, the main thread) makes the connections,
// runs their callbacks and calls ConditionalConnect.
#pragma once

#include <event2/event.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "servers/AsyncRedisUser.h"
#include "servers/AsyncRedisWrapper.h"

class RemoteAsyncUser : public AsyncRedisUser {
public:
    // `name` is the client name every connection announces with CLIENT SETNAME; `hubPort` the
    // hub's TCP port, -1 for the store's socket. No connection is made here: the subclasses call
    // ConditionalConnect once constructed.
    RemoteAsyncUser(event_base* base, std::string name, int32_t hubPort);
    RemoteAsyncUser(const RemoteAsyncUser&) = delete;
    RemoteAsyncUser& operator=(const RemoteAsyncUser&) = delete;
    ~RemoteAsyncUser() override;

    // A failed hand-shake step leaves the connection for the next ConditionalConnect to replace:
    // it is let go (AW_DISCONNECTED) unless it is already AW_AUTH_REFUSED or AW_DISCONNECTED.
    void on_error(AsyncRedisWrapper* wrapper, connect_status_t status) override;
    void on_ready(AsyncRedisWrapper* wrapper) override;
    // Logs "Disconnect <name>" and deletes the connection; the next ConditionalConnect makes one.
    void on_disconnect(AsyncRedisWrapper* wrapper, int status) override;

    // Makes sure a usable asynchronous connection exists: keeps one that is connecting or ready,
    // replaces a failed one, starts one when there is none.
    virtual void ConditionalConnect();

    const std::string& name() const { return mName; }
    // The current connection, or null.
    AsyncRedisWrapper* wrapper() const { return mWrapper.get(); }

protected:
    // Seconds between two written lines of one repeating failure site: a hub outage must not write
    // a line per tick or per message.
    static constexpr uint32_t FAILURE_LOG_INTERVAL_SECS = 10;

    enum class ConnectStep {
        KEPT,     // a connecting or usable connection was kept
        STARTED,  // a new connection was started
        FAILED,   // none could be started; there is no connection now
    };
    // The asynchronous part of ConditionalConnect; what it did, for the publisher's blocking side.
    ConnectStep connectAsync();

    std::unique_ptr<AsyncRedisWrapper> mWrapper;
    event_base* mEventBase;
    std::string mName;
    const int32_t mHubPort;
};

// The configured "syncer_hub_port" (-1 without a configuration).
int32_t remote_configured_hub_port();
