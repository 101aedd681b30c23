// Destination connection hand-shake, directly or through the proxy. Runs on the user's thread.
#include "servers/AsyncDstRedisWrapper.h"

#include <string.h>

#include <string>

#include "infra/log.h"
#include "core/GlobalCTX.h"

// Opens the destination connection and walks it through its hand-shake, one request at a time.
// internal_connect starts a non-blocking TCP connect, onConnect sends the first request, and
// onReply uses mState to match each answer to its step and send the next. mProxy, fixed at
// construction, picks the route in all three. A step may end in a user callback that deletes the
// wrapper, so the code returns right after it.
AsyncDstRedisWrapper::AsyncDstRedisWrapper(AsyncRedisUser* user, uint32_t id, const char* name,
                                           const ServerAddrInfo& addr, event_base* base)
    : AsyncRedisWrapper(user, id, name, base),
      mProxy(GlobalCTX::st_config != nullptr && GlobalCTX::st_config->unhide_dst_conn ? 1 : 0),
      mAddr(addr) {}

// Releasing the context here leaves the base destructor none to find, so it logs no warning.
AsyncDstRedisWrapper::~AsyncDstRedisWrapper() { deleteContext(); }

connect_status_t AsyncDstRedisWrapper::internal_connect() {
    // Runs on the user's loop: a copy of an address resolved at set-up is not resolved again.
    if (mAddr.resolveIfNeeded() != 1) {
        BLOG_ERROR("%s, cannot resolve src domain: '%s'", mName.c_str(), mAddr.domain);
        return CONNECT_RESOLVE_FAILED;
    }
    int port = mAddr.port;
    // Only the port changes for the proxy; the host stays mAddr.ip_addr. With mAddr.port 6379 and
    // n_local_port 7000, TCP goes to 7000 and LCONNECT later carries "6379".
    if (mProxy)
        port = GlobalCTX::st_config != nullptr ? (int)GlobalCTX::st_config->n_local_port : DEFAULT_LOCAL_PROXY_PORT;
    redisOptions options{};
    REDIS_OPTIONS_SET_TCP(&options, mAddr.ip_addr, port);
    redisAsyncContext* ac = connectWithOptions(&options);
    // hiredis can return a context that is already in error; it must be freed here because
    // mAsyncCTX does not hold it yet.
    if (ac == nullptr || ac->err != 0) {
        if (ac != nullptr)
            redisAsyncFree(ac);
        BLOG_ERROR("%s : cannot connect a new redis context to target %s:%d\n", mName.c_str(), mAddr.ip_addr, port);
        return CONNECT_FAILED;
    }
    mAsyncCTX = ac;
    return CONNECT_OK;
}

bool AsyncDstRedisWrapper::sendLconnect() {
    mState = AW_AUTH;
    std::string port = std::to_string(mAddr.port);
    const char* argv[3] = {"LCONNECT", port.c_str(), mAddr.psw};
    // An empty password still goes out as a third argument of length 0, so LCONNECT has three
    // arguments either way.
    size_t argvlen[3] = {8, port.size(), strnlen(mAddr.psw, sizeof(mAddr.psw))};
    return stepSent("lconnect", sendArgv(st_replyCallback, nullptr, 3, argv, argvlen));
}

bool AsyncDstRedisWrapper::sendUnhide() {
    mState = AW_UNHIDE;
    static const char kUnhide[] = "*1\r\n$6\r\nUNHIDE\r\n";
    return stepSent("unhide", sendFormatted(kUnhide, sizeof(kUnhide) - 1, nullptr));
}

bool AsyncDstRedisWrapper::onConnect(int status) {
    if (!AsyncRedisWrapper::onConnect(status))
        return false;
    // LCONNECT already carries the password, so the proxy route sends no separate AUTH.
    if (mProxy)
        return sendLconnect();
    if (mAddr.psw[0] != '\0')
        return sendAuth(mAddr.psw);
    return sendClientSetName(AW_SETNAME);
}

void AsyncDstRedisWrapper::onReply(redisReply* reply, void* priv) {
    BLOG_DEBUG("AsyncDstRedisWrapper::onReply (%s) mState = %d", mName.c_str(), mState);
    if (ignoreNullReply(reply, LVL_DEBUG))
        return;
    switch (mState) {
    case AW_READY:
        mUser->on_reply(this, reply, priv);
        return;
    case AW_AUTH:
        onAuthReply(reply);
        return;
    // Both routes meet here; only the proxy route has UNHIDE left before it is ready.
    case AW_SETNAME:
        if (reply->type != REDIS_REPLY_STATUS)
            failStep("client setname", reply);
        else if (mProxy)
            sendUnhide();
        else
            becomeReady();
        return;
    case AW_UNHIDE:
        if (reply->type == REDIS_REPLY_STATUS) {
            becomeReady();
            return;
        }
        if (reply->type == REDIS_REPLY_ERROR)
            BLOG_ERROR("unhide command on '%s' replied with error: %.*s\n", mName.c_str(), (int)reply->len, reply->str);
        else
            BLOG_ERROR("unhide command on '%s' got unexpected reply type %d", mName.c_str(), reply->type);
        mUser->on_error(this, CONNECT_IO_ERROR);
        return;
    default:
        return;  // not part of this hand-shake
    }
}
