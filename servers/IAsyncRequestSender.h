// What an asynchronous hand-shake step (the SASL negotiator) needs of the asynchronous connection
// it runs on: the socket, and a way to send a pre-formatted request whose reply comes back
// through the connection's own reply path. Implemented by the asynchronous connection wrappers;
// called on the thread of the connection's event loop only.
#pragma once

#include <stddef.h>

class IAsyncRequestSender {
public:
    virtual ~IAsyncRequestSender() = default;
    // The connection's socket, or -1 when there is none.
    virtual int getFd() = 0;
    // Queues `req` (`len` bytes); returns hiredis's status (REDIS_OK or REDIS_ERR).
    virtual int sendFormatted(const char* req, size_t len, void* priv) = 0;
};
