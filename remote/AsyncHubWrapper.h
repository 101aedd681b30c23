// Asynchronous TCP connection to the pub/sub hub on HUB_HOST and the hub port (the configured
// "syncer_hub_port"; the hub connections of RemoteAsyncUser when that port is not -1). The hand-shake is the store
// connection's, inherited unchanged: AUTH with the store password when "ccs-auth.conf" holds one
// (the hub shares the store's password; without one no AUTH is sent), then CLIENT SETNAME, and
// AW_READY on its status reply. Runs on the user's thread, like every wrapper.
#pragma once

#include "servers/AsyncCcsWrapper.h"

// The hub listens on the local host. The numeric loopback address is used, never "localhost": a
// name lookup may put ::1 first, where the hub does not listen.
constexpr const char* HUB_HOST = "127.0.0.1";

class AsyncHubWrapper : public AsyncCcsWrapper {
public:
    AsyncHubWrapper(AsyncRedisUser* user, uint32_t id, const char* name, event_base* base, int port);

protected:
    // An unattached TCP context to the hub with the wrappers' connect time-out.
    connect_status_t internal_connect() override;

private:
    const int mPort;
};
