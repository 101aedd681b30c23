// Base of the asynchronous connections: context ownership, the static hiredis callbacks and the
// requests every hand-shake shares. Runs on the user's thread.
#include "servers/AsyncRedisWrapper.h"

#include <hiredis/adapters/libevent.h>
#include <string.h>

#include "infra/log.h"

namespace {

// Drives a hiredis asynchronous connection for its subclasses, from connect to release. connect()
// has the subclass make the context, ties it to this object through the context's data pointer and
// attaches it to the event loop. From then on the static callbacks use that pointer to find the
// wrapper and forward to the virtual onConnect, onReply and onDisconnect. The send helpers set
// mState before sending, since the reply handlers rely on it to know which step was answered.
// Clearing the data pointer cuts the link, so it happens before a user callback or a free that
// ends the connection.
AsyncRedisWrapper* wrapperOf(const redisAsyncContext* ac) {
    return ac != nullptr ? static_cast<AsyncRedisWrapper*>(ac->data) : nullptr;
}

}  // namespace

AsyncRedisWrapper::AsyncRedisWrapper(AsyncRedisUser* user, uint32_t id, const char* name, event_base* base)
    : mUser(user), mId(id), mBase(base) {
    // Must precede the assignment: building a std::string from a null pointer is undefined.
    brontel_assert(name != nullptr);
    mName = name;
}

AsyncRedisWrapper::~AsyncRedisWrapper() {
    if (mAsyncCTX != nullptr) {
        BLOG_WARN("mAsyncCTX should be NULL, check why deleteContext wasn't called");
        // Released anyway: left attached, the context's next event would reach a deleted wrapper.
        deleteContext();
    }
}

// Works once per context: a second call while one is held trips the first assertion. A failure is
// reported by the return value alone, without on_error.
connect_status_t AsyncRedisWrapper::connect() {
    brontel_assert(mAsyncCTX == nullptr);
    connect_status_t st = internal_connect();
    if (st != CONNECT_OK)
        return st;
    brontel_assert(mAsyncCTX != nullptr);
    mAsyncCTX->data = this;
    // redisLibeventAttach refuses a context that already has event data, so one that comes
    // attached skips the call.
    if (mAsyncCTX->ev.data == nullptr && redisLibeventAttach(mAsyncCTX, mBase) != REDIS_OK) {
        BLOG_ERROR("%s: cannot attach the connection to its event loop", mName.c_str());
        deleteContext();
        return CONNECT_FAILED;
    }
    // Has to follow the attach: hiredis detects the established connection by a write event, which
    // it requests while registering this callback.
    redisAsyncSetConnectCallbackNC(mAsyncCTX, st_connectCallback);
    redisAsyncSetDisconnectCallback(mAsyncCTX, st_disconnectCallback);
    mState = AW_CONNECTING;
    return CONNECT_OK;
}

// The reply callback is fixed, so the answer reaches onReply together with `priv`. hiredis copies
// the request into its output buffer, so the caller's string may go out of scope on return.
int AsyncRedisWrapper::sendFormatted(const char* req, size_t len, void* priv) {
    if (mAsyncCTX == nullptr)
        return REDIS_ERR;
    return redisAsyncFormattedCommand(mAsyncCTX, st_replyCallback, priv, req, len);
}

int AsyncRedisWrapper::sendArgv(redisCallbackFn* fn, void* priv, int argc, const char** argv,
                                const size_t* argvlen) {
    // Returning an error instead of asserting lets stepSent report a lost context like any refused
    // request.
    if (mAsyncCTX == nullptr)
        return REDIS_ERR;
    return redisAsyncCommandArgv(mAsyncCTX, fn, priv, argc, argv, argvlen);
}

// The state is a parameter because the same command serves two steps, AW_SETNAME and
// AW_SETNAME_SHARD, whose replies look alike and are told apart by mState alone.
bool AsyncRedisWrapper::sendClientSetName(uint32_t state) {
    mState = state;
    std::string req = "*3\r\n$6\r\nCLIENT\r\n$7\r\nSETNAME\r\n$";
    // RESP wants the length in bytes before the text: the name "dst1" is preceded by $4.
    req += std::to_string(mName.size());
    req += "\r\n";
    req += mName;
    req += "\r\n";
    return stepSent("client setname", sendFormatted(req.data(), req.size(), nullptr));
}

bool AsyncRedisWrapper::sendAuth(const char* password) {
    mState = AW_AUTH;
    const char* argv[2] = {"AUTH", password};
    // Explicit lengths keep a password with spaces a single argument.
    size_t argvlen[2] = {4, strlen(password)};
    return stepSent("auth", sendArgv(st_replyCallback, nullptr, 2, argv, argvlen));
}

bool AsyncRedisWrapper::stepSent(const char* step, int rc) {
    if (rc == REDIS_OK)
        return true;
    // Logged before on_error, as mName may no longer exist after it.
    BLOG_ERROR("%s: %s request could not be sent, mState = %d", mName.c_str(), step, mState);
    mUser->on_error(this, CONNECT_IO_ERROR);
    return false;
}

int AsyncRedisWrapper::getFd() { return mAsyncCTX != nullptr ? mAsyncCTX->c.fd : -1; }

// The caller must make sure the context still gets freed, by hiredis or through a pointer it saved
// beforehand.
void AsyncRedisWrapper::detach() {
    if (mAsyncCTX != nullptr)
        mAsyncCTX->data = nullptr;
    mAsyncCTX = nullptr;
}

void AsyncRedisWrapper::deleteContext() {
    // Saved first because detach() clears mAsyncCTX.
    redisAsyncContext* ac = mAsyncCTX;
    if (ac == nullptr)
        return;
    detach();
    mState = AW_DISCONNECTED;
    // Runs the pending reply callbacks and, when connected, the disconnect callback; both find a
    // detached context. Inside one of the context's callbacks hiredis defers the release.
    redisAsyncFree(ac);
}

// The context stays held; the later disconnect callback ends in onDisconnect, which detaches it.
void AsyncRedisWrapper::disconnect() {
    if (mAsyncCTX != nullptr)
        redisAsyncDisconnect(mAsyncCTX);
}

redisAsyncContext* AsyncRedisWrapper::connectWithOptions(redisOptions* options) {
    timeval tv{CONNECT_TIMEOUT_SECS, 0};
    options->connect_timeout = &tv;  // copied by hiredis
    redisAsyncContext* ac = redisAsyncConnectWithOptions(options);
    // tv ends with this function, so the caller's options must not keep pointing at it.
    options->connect_timeout = nullptr;
    return ac;
}

bool AsyncRedisWrapper::onConnect(int status) {
    BLOG_DEBUG("AsyncRedisWrapper::onConnect (%s) mState = %d status = %d", mName.c_str(), mState, status);
    if (status == REDIS_OK) {
        redisAsyncSetTimeout(mAsyncCTX, timeval{COMMAND_TIMEOUT_SECS, 0});
        return true;
    }
    detach();  // hiredis frees the context when this callback returns
    mState = AW_DISCONNECTED;
    mUser->on_error(this, CONNECT_FAILED);
    return false;
}

// State and context are settled before the user is told, as it may delete the wrapper there. With
// the context forgotten, the destructor cannot free it a second time.
void AsyncRedisWrapper::onDisconnect(int status) {
    mState = AW_DISCONNECTED;
    detach();  // hiredis frees the context when this callback returns
    mUser->on_disconnect(this, status);
}

// Lets the onReply implementations read reply->type without further checks. The state is left
// alone and the user is not called.
bool AsyncRedisWrapper::ignoreNullReply(const redisReply* reply, int level) {
    if (reply != nullptr)
        return false;
    BLOG(level, "onReply with NULL reply (%s) ignoring, mState = %d", mName.c_str(), mState);
    return true;
}

// mState keeps the failed step and the context stays open until the user deletes the wrapper.
void AsyncRedisWrapper::failStep(const char* step, const redisReply* reply) {
    if (reply->type == REDIS_REPLY_ERROR)
        BLOG_ERROR("%s: %s replied with error: %.*s\n", step, mName.c_str(), (int)reply->len, reply->str);
    else
        BLOG_ERROR("%s: unexpected reply type %d", step, reply->type);
    mUser->on_error(this, CONNECT_IO_ERROR);
}

void AsyncRedisWrapper::becomeReady() {
    mState = AW_READY;
    mUser->on_ready(this);
}

void AsyncRedisWrapper::onAuthReply(const redisReply* reply) {
    if (reply->type == REDIS_REPLY_ERROR) {
        // Set before the callback so that the user sees the refusal in getState().
        mState = AW_AUTH_REFUSED;
        mUser->on_error(this, CONNECT_AUTH_FAILED);
    } else {
        sendClientSetName(AW_SETNAME);
    }
}

void AsyncRedisWrapper::st_connectCallback(redisAsyncContext* ac, int status) {
    AsyncRedisWrapper* w = wrapperOf(ac);
    if (w == nullptr)
        return;
    if (status != REDIS_OK)
        BLOG_ERROR("connectCallback Error: %s", ac->errstr);
    w->onConnect(status);
}

void AsyncRedisWrapper::st_disconnectCallback(const redisAsyncContext* ac, int status) {
    AsyncRedisWrapper* w = wrapperOf(ac);
    if (w == nullptr)
        return;
    if (status != REDIS_OK)
        BLOG_ERROR("disconnectCallback Error: %s", ac->errstr);
    w->onDisconnect(status);
}

void AsyncRedisWrapper::st_replyCallback(redisAsyncContext* ac, void* reply, void* privdata) {
    AsyncRedisWrapper* w = wrapperOf(ac);
    if (w == nullptr)
        return;
    w->onReply(static_cast<redisReply*>(reply), privdata);
}
