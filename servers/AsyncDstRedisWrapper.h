// Asynchronous connection to the destination (the main manager's and the garbage-collection
// manager's). Through the proxy ("is_proxy"): TCP to the proxy's local port, LCONNECT naming the
// destination's port and password, CLIENT SETNAME, UNHIDE. Directly: AUTH when the address has a
// password, then CLIENT SETNAME. Runs on the user's thread, like its base.
#pragma once

#include "servers/AsyncRedisWrapper.h"
#include "core/ServerAddrInfo.h"

class AsyncDstRedisWrapper : public AsyncRedisWrapper {
public:
    // Copies `addr` (with its resolution: a resolved address is not resolved again); the proxy
    // flag is taken from the running configuration now.
    AsyncDstRedisWrapper(AsyncRedisUser* user, uint32_t id, const char* name, const ServerAddrInfo& addr,
                         event_base* base);
    ~AsyncDstRedisWrapper() override;

    // Hand-shake steps (see sendClientSetName): false, after on_error, when the request could not
    // be queued. LCONNECT with the destination's port and password (possibly empty), in AW_AUTH.
    bool sendLconnect();
    // UNHIDE, in AW_UNHIDE.
    bool sendUnhide();

    bool isProxy() const { return mProxy != 0; }

protected:
    bool onConnect(int status) override;
    void onReply(redisReply* reply, void* priv) override;
    connect_status_t internal_connect() override;

private:
    uint8_t mProxy;
    ServerAddrInfo mAddr;
};
