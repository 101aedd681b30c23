// Store connection hand-shake. Runs on the user's thread.
#include "servers/AsyncCcsWrapper.h"

#include <string.h>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "servers/ccs_access.h"

AsyncCcsWrapper::AsyncCcsWrapper(AsyncRedisUser* user, uint32_t id, const char* name, event_base* base)
    : AsyncRedisWrapper(user, id, name, base) {}

AsyncCcsWrapper::~AsyncCcsWrapper() { deleteContext(); }

connect_status_t AsyncCcsWrapper::internal_connect() {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    if (cfg == nullptr || !cfg->ccsLog) {
        BLOG_ERROR("%s Flow should not get to ccsConnect hence ccs flag is off\n", mName.c_str());
        return CONNECT_IO_ERROR;
    }
    redisOptions options{};
    REDIS_OPTIONS_SET_UNIX(&options, cfg->ccs_unix_sock_path.c_str());
    redisAsyncContext* ac = connectWithOptions(&options);
    if (ac == nullptr || ac->err != 0) {
        if (ac != nullptr)
            redisAsyncFree(ac);
        BLOG_ERROR("%s fail to create redis context for ccs\n", mName.c_str());
        return CONNECT_FAILED;
    }
    mAsyncCTX = ac;
    return CONNECT_OK;
}

bool AsyncCcsWrapper::onConnect(int status) {
    if (!AsyncRedisWrapper::onConnect(status))
        return false;
    char psw[CCS_PSW_BUF_SIZE];
    if (get_ccs_password(psw, sizeof(psw)) != 0) {
        explicit_bzero(psw, sizeof(psw));
        mUser->on_error(this, CONNECT_AUTH_FAILED);
        return false;
    }
    // hiredis keeps its own copy of the password in the output buffer. The buffer is local, so it
    // is wiped even when a refused send made the user delete the wrapper.
    bool sent = psw[0] != '\0' ? sendAuth(psw) : sendClientSetName(AW_SETNAME);
    explicit_bzero(psw, sizeof(psw));
    return sent;
}

void AsyncCcsWrapper::onReply(redisReply* reply, void* priv) {
    if (ignoreNullReply(reply, LVL_WARN))
        return;
    switch (mState) {
    case AW_READY:
        mUser->on_reply(this, reply, priv);
        return;
    case AW_AUTH:
        onAuthReply(reply);
        return;
    case AW_SETNAME:
        if (reply->type != REDIS_REPLY_STATUS)
            failStep("client setname", reply);
        else
            becomeReady();
        return;
    default:
        return;  // not part of this hand-shake
    }
}
