// Asynchronous connection to a source database (status and monitoring connections of source
// managers and shard syncers). Hand-shake: AUTH with the address's password, or the asynchronous
// SASL exchange when the address also names a user (skipped in testing mode); CLIENT SETNAME;
// with a binding text (`hslot_str`) the shard binding and CLIENT SETNAME again. Runs on the
// user's thread, like its base.
#pragma once

#include <openssl/ossl_typ.h>

#include "servers/AsyncRedisWrapper.h"

class RedisSASLNegotiate;
class ServerAddrInfo;

class AsyncSrcRedisWrapper : public AsyncRedisWrapper {
public:
    // `addr` and `sslCtx` (null: no TLS) are not owned and must outlive the wrapper. connect()
    // resolves `addr` only when it is not resolved yet, and a failed connect marks it for
    // resolving again at the next connect.
    AsyncSrcRedisWrapper(AsyncRedisUser* user, uint32_t id, const char* name, ServerAddrInfo* addr,
                         event_base* base, SSL_CTX* sslCtx);
    // Disposes a SASL exchange still running, then deleteContext.
    ~AsyncSrcRedisWrapper() override;

    // Sets AW_BIND and sends the binding "replconf <hslot_str>"; a hand-shake step (see
    // sendClientSetName): false, after on_error, when it could not be queued.
    bool sendBindToShard();

protected:
    bool onConnect(int status) override;
    // A TLS handshake that never completed (it runs on the loop after the TCP connect) is a failed
    // set-up, reported to on_error with CONNECT_ENCRYPTION_REQUIRED; any other loss goes to
    // on_disconnect.
    void onDisconnect(int status) override;
    void onReply(redisReply* reply, void* priv) override;
    connect_status_t internal_connect() override;

private:
    void disposeSasl();
    // Acts on a result of the SASL negotiator: done goes on with CLIENT SETNAME, a failure goes to
    // on_error (the wrapper may be gone then: false), waiting does nothing.
    bool onSaslResult(int result);

    RedisSASLNegotiate* mSasl = nullptr;  // owned; null when no exchange is running
    ServerAddrInfo* mAddr;
    SSL_CTX* mSslCtx;
    SSL* mSsl = nullptr;  // the context's TLS object (hiredis owns it); read only while attached
};
