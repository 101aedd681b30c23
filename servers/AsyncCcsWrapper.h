// Asynchronous connection to the configuration store's unix socket (the managers' store writes;
// also the base of the hub connection). Hand-shake: AUTH with the store password when one is set
// (read from "ccs-auth.conf" in the configured directory), then CLIENT SETNAME. Requires "use_ccs".
// Runs on the user's thread, like its base.
#pragma once

#include "servers/AsyncRedisWrapper.h"

class AsyncCcsWrapper : public AsyncRedisWrapper {
public:
    AsyncCcsWrapper(AsyncRedisUser* user, uint32_t id, const char* name, event_base* base);
    ~AsyncCcsWrapper() override;

protected:
    bool onConnect(int status) override;
    void onReply(redisReply* reply, void* priv) override;
    connect_status_t internal_connect() override;
};
