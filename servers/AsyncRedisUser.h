// The callback interface of an asynchronous connection's user (every actor, the garbage-collection
// manager, the hub's users). All four run on the thread whose event loop drives the connection.
// A user may delete the wrapper from inside any of them; the wrapper touches nothing of itself
// after the call.
#pragma once

#include <hiredis/hiredis.h>

#include "core/connect_status.h"

class AsyncRedisWrapper;

class AsyncRedisUser {
public:
    virtual ~AsyncRedisUser() = default;

    // The connection or its hand-shake failed.
    virtual void on_error(AsyncRedisWrapper* wrapper, connect_status_t status) = 0;
    // The hand-shake is complete; commands may be sent.
    virtual void on_ready(AsyncRedisWrapper* wrapper) = 0;
    // The connection was lost; `status` is hiredis's (non-zero after an error).
    virtual void on_disconnect(AsyncRedisWrapper* wrapper, int status) = 0;
    // A reply to a command sent after on_ready; it belongs to hiredis and is freed on return.
    virtual void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) = 0;
};
