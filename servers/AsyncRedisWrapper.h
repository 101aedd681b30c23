// One asynchronous RESP connection (a hiredis redisAsyncContext on the user's libevent base) with
// the hand-shake that follows the connect: authentication, CLIENT SETNAME and, in some
// subclasses, shard binding or UNHIDE. Once ready it passes every reply to its user. The
// subclasses fix the endpoint (internal_connect) and the hand-shake (onConnect, onReply).
//
// Flow: AW_NEW -connect-> AW_CONNECTING -connect callback-> AW_AUTH | AW_SASL | AW_SETNAME
//   -> [AW_BIND -> AW_SETNAME_SHARD | AW_UNHIDE] -> AW_READY. A failed connect or a lost
//   connection ends in AW_DISCONNECTED, a refused AUTH/LCONNECT in AW_AUTH_REFUSED. A wrapper is
//   never reconnected: its user deletes it and makes a new one.
//
// Thread: everything runs on the user's thread (its event loop calls the callbacks).
//
// Lifetime: the context's user data points at the wrapper while it is attached. Before the
// context is freed (deleteContext, a failed connect, a disconnection) the wrapper detaches itself
// (user data cleared), and the static callbacks ignore a detached context, so no callback hiredis
// runs while releasing the context (pending replies, the disconnect callback) reaches a wrapper
// that may be gone. A context freed from inside one of its own callbacks is released by hiredis
// only after that callback returns (hiredis >= 1.1). Hence a user may delete its wrapper from
// inside on_error, on_ready, on_reply or on_disconnect.
#pragma once

#include <event2/event.h>
#include <hiredis/async.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "servers/AsyncRedisUser.h"
#include "servers/IAsyncRequestSender.h"
#include "core/connect_status.h"

enum async_wrapper_state_t : uint32_t {
    AW_NEW = 0,
    AW_CONNECTING = 1,
    AW_AUTH = 2,
    AW_SASL = 3,
    AW_SETNAME = 4,
    AW_BIND = 5,
    AW_SETNAME_SHARD = 6,
    AW_UNHIDE = 7,
    AW_READY = 8,
    AW_DISCONNECTED = 9,
    AW_AUTH_REFUSED = 10,
};

class AsyncRedisWrapper : public IAsyncRequestSender {
public:
    // Connect time-out of every wrapper, and the command time-out set once connected.
    static constexpr int CONNECT_TIMEOUT_SECS = 2;
    static constexpr int COMMAND_TIMEOUT_SECS = 5;

    // `user` receives the callbacks; `id` is the user's own tag; `name` is the client name (a null
    // name is a programming error); `base` is the user's thread's event base.
    AsyncRedisWrapper(AsyncRedisUser* user, uint32_t id, const char* name, event_base* base);
    AsyncRedisWrapper(const AsyncRedisWrapper&) = delete;
    AsyncRedisWrapper& operator=(const AsyncRedisWrapper&) = delete;
    // Warns when the context is still held (deleteContext not called) and releases it, detached.
    ~AsyncRedisWrapper() override;

    // Makes the context for the endpoint and starts connecting on mBase. CONNECT_OK, or the
    // failure status of internal_connect (no callback will come).
    connect_status_t connect();

    // Sends a pre-formatted request whose reply comes back through onReply; hiredis's status.
    int sendFormatted(const char* req, size_t len, void* priv) override;
    // Sends an argument-vector command whose reply goes to `fn` (not through the wrapper). After
    // the wrapper has let go of the context, a pending `fn` is called with a null reply and a
    // context whose user data is null. hiredis's status. With sendFormatted, the one way every
    // request of the wrapper and its hand-shake goes out.
    virtual int sendArgv(redisCallbackFn* fn, void* priv, int argc, const char** argv, const size_t* argvlen);
    // The hand-shake steps below set mState to the step's state and send its request. True when
    // the request was queued. When hiredis refuses it, no reply and no time-out would ever come:
    // the step has failed, on_error gets CONNECT_IO_ERROR and the result is false (the wrapper may
    // be gone then).
    // CLIENT SETNAME with mName, in `state`.
    bool sendClientSetName(uint32_t state);
    // AUTH with `password`, in AW_AUTH.
    bool sendAuth(const char* password);

    // The context's socket, or -1.
    int getFd() override;
    // Detaches from the context and frees it; no callback of this wrapper or its user runs from
    // the release. mState becomes AW_DISCONNECTED. Nothing when no context is held. May be called
    // from inside a callback (hiredis then releases the context when the callback returns).
    void deleteContext();
    // Asks hiredis to close the connection once the pending replies have been read.
    void disconnect();

    uint32_t getState() const { return mState; }
    uint32_t getId() const { return mId; }
    const std::string& getName() const { return mName; }
    AsyncRedisUser* getUser() const { return mUser; }
    redisAsyncContext* getContext() const { return mAsyncCTX; }

    // Static hiredis callbacks: they find the wrapper in the context's user data and do nothing
    // for a detached context.
    static void st_connectCallback(redisAsyncContext* ac, int status);
    static void st_disconnectCallback(const redisAsyncContext* ac, int status);
    static void st_replyCallback(redisAsyncContext* ac, void* reply, void* privdata);

protected:
    // Called by the connect callback. On success sets the command time-out and returns true; on
    // failure detaches (hiredis frees the context), sets AW_DISCONNECTED, calls on_error with
    // CONNECT_FAILED and returns false: the wrapper may be gone then. Subclasses call this first
    // and continue only on true; their own result is false likewise once they called on_error.
    virtual bool onConnect(int status);
    // Called by the disconnect callback: AW_DISCONNECTED, detach, on_disconnect.
    virtual void onDisconnect(int status);
    // Every reply to a request the wrapper sent (hand-shake and sendFormatted). `reply` is null
    // when hiredis gives up on the request.
    virtual void onReply(redisReply* reply, void* priv) = 0;
    // Creates mAsyncCTX for the endpoint (unattached); CONNECT_OK or the failure to return.
    virtual connect_status_t internal_connect() = 0;

    // An unattached context for `options` with the connect time-out; null when none can be made,
    // else possibly in error (check err).
    redisAsyncContext* connectWithOptions(redisOptions* options);
    // Clears the context's user data and forgets the context without freeing it.
    void detach();
    // Logs the null reply and returns true when `reply` is null (level: warn, or debug).
    bool ignoreNullReply(const redisReply* reply, int level);
    // A hand-shake step answered by something other than a status reply: logs "<step>: <name>
    // replied with error: <text>" for an error reply, else "<step>: unexpected reply type <n>",
    // then calls on_error with CONNECT_IO_ERROR. The wrapper may be gone afterwards.
    void failStep(const char* step, const redisReply* reply);
    // Sets AW_READY and calls on_ready. The wrapper may be gone afterwards.
    void becomeReady();
    // The result of sending hand-shake step `step`: true when hiredis queued it (`rc` REDIS_OK);
    // otherwise logs the refusal, calls on_error with CONNECT_IO_ERROR and returns false (the
    // wrapper may be gone then).
    bool stepSent(const char* step, int rc);
    // The reply to AUTH or LCONNECT: an error reply sets AW_AUTH_REFUSED and calls on_error with
    // CONNECT_AUTH_FAILED (the wrapper may be gone then); any other goes on with CLIENT SETNAME.
    // The wrapper may be gone afterwards.
    void onAuthReply(const redisReply* reply);

    AsyncRedisUser* mUser;
    uint32_t mId;
    std::string mName;
    event_base* mBase;
    redisAsyncContext* mAsyncCTX = nullptr;
    uint32_t mState = AW_NEW;
};
