// BaseMainMngr: the blocking destination connection (directly or through the proxy's local port),
// commands sent on it with reconnects, and the asynchronous configuration-store connection with its
// callbacks. Main thread; every operation here blocks it while it waits.
#include <errno.h>
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "servers/AsyncCcsWrapper.h"
#include "servers/SyncerAlert.h"
#include "servers/conn_setup_commands.h"

namespace {

constexpr int DST_COMMAND_ATTEMPTS = 3;

}  // namespace

// Common exit of connectToDst: it returns false so that callers can return its result directly,
// and leaves the slot null so that a failed context is not used again. The alert stays owned here
// and is deleted after posting.
bool BaseMainMngr::dstConnectFailed(const char* text, redisContext** slot, bool postAlert) {
    mErrors.add(SyncerErrors::Entry(10, 1, "general-error", text));
    BLOG_ERROR("%s connectToDst: %s\n", mName, text);
    if (postAlert) {
        SyncerAlert* alert = syncer_alert_control::factory::general_error("BDB", mCcsUid);
        postMsg(this, MSG_alert, this, alert);
        delete alert;
    }
    if (*slot != nullptr) {
        redisFree(*slot);
        *slot = nullptr;
    }
    return false;
}

bool BaseMainMngr::connectToDst(const char* clientName, redisContext** slot, int commandTimeoutSecs) {
    if (*slot != nullptr) {
        redisFree(*slot);
        *slot = nullptr;
    }
    const GlobalConfig& cfg = *GlobalCTX::st_config;
    const bool proxy = cfg.unhide_dst_conn;
    // Through the proxy the socket goes to its local port, and the real destination port is handed
    // to redis_lconnect further down.
    const int port = proxy ? (int)cfg.n_local_port : mDst.port;
    // 1.5 seconds for the connect alone; the limit for commands is set separately once the context
    // exists.
    struct timeval tv = {1, 500000};
    *slot = redisConnectWithTimeout(mDst.ip_addr, port, tv);
    // hiredis returns null only when it cannot allocate a context; a refused or timed-out connect
    // gives a context with err set, handled after this block.
    if (*slot == nullptr) {
        char text[512];
        int err = errno;
        snprintf(text, sizeof(text), "cannot connect to dst err='%s'(%d), domain = '%s', ip_addr = '%s'", strerror(err),
                 err, mDst.domain, mDst.ip_addr);
        text[255] = '\0';  // at most 255 characters
        return dstConnectFailed(text, slot);
    }
    redisContext* ctx = *slot;
    if (ctx->err)
        return dstConnectFailed("cannot connect to dst", slot);
    if (redisEnableKeepAlive(ctx) != REDIS_OK)
        BLOG_ERROR("setting KeepAlive to context failed (dst err=%d, domain = '%s', ip_addr = '%s')", ctx->err,
                   mDst.domain, mDst.ip_addr);
    struct timeval cmd = {commandTimeoutSecs, 0};
    redisSetTimeout(ctx, cmd);
    connect_status_t st = proxy ? redis_lconnect(ctx, mDst.port, mDst.psw) : authenticate_socket(mDst, ctx);
    // This case has its own alert, so the slot is cleared by hand and dstConnectFailed with its
    // general alert is bypassed.
    if (st == CONNECT_HOSTNAME_TOO_LONG) {
        sendHostnameTooLongAlert();
        redisFree(ctx);
        *slot = nullptr;
        return false;
    }
    if (st != CONNECT_OK)
        return dstConnectFailed(st == CONNECT_AUTH_FAILED ? "dst authentication error" : "dst socket failure", slot);
    st = set_client_name(ctx, clientName);
    if (st != CONNECT_OK)
        return dstConnectFailed("dst set_client_name failure", slot, st != CONNECT_HOSTNAME_TOO_LONG);
    if (proxy) {
        st = client_unhide(ctx);
        if (st != CONNECT_OK)
            return dstConnectFailed("dst client_unhide failure", slot, st != CONNECT_HOSTNAME_TOO_LONG);
    }
    return true;
}

redisReply* BaseMainMngr::sendCommandToDst(const char* command) {
    // The words of the command are its arguments; nothing else in the text is interpreted.
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        words.push_back(w);
    // These point into the strings of `words`, so they are collected only when `words` is
    // complete: a later push_back could move the strings and leave the pointers dangling.
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
        argvlen.push_back(w.size());
    }
    // An attempt without a connection sends nothing and only reconnects. Starting with mDstCtx
    // null, attempt 0 connects and attempt 1 is the first to send, which leaves two real tries.
    for (int attempt = 0; attempt < DST_COMMAND_ATTEMPTS; ++attempt) {
        redisReply* reply = nullptr;
        if (mDstCtx != nullptr && !argv.empty())
            reply = static_cast<redisReply*>(redisCommandArgv(mDstCtx, (int)argv.size(), argv.data(), argvlen.data()));
        // An error answer from the server counts as sent: hiredis returns it as a reply with err
        // 0, so the caller must check the reply's type.
        if (mDstCtx != nullptr && mDstCtx->err == 0 && reply != nullptr) {
            BLOG_INFO("%s command '%s' was sent successfully.", mName, command);
            return reply;
        }
        BLOG_WARN("%s command '%s' failed on dest tries = %d (mDstCtx = %p || mDstCtx->err = %d || reply = %p)\n",
                  mName, command, attempt, (void*)mDstCtx, mDstCtx ? mDstCtx->err : 0, (void*)reply);
        if (reply != nullptr)
            freeReplyObject(reply);
        // The result is not checked, as a failure leaves mDstCtx null and the next round tries
        // again. It runs after the last attempt too, so a later command may find a new connection.
        connectToDst(DST_CLIENT_NAME, &mDstCtx);
    }
    return nullptr;
}

void BaseMainMngr::establishCcsAsyncConn() {
    mCcsAsyncConn = new AsyncCcsWrapper(this, CCS_WRAPPER_ID, CCS_CLIENT_NAME, mEventBase);
    if (mCcsAsyncConn->connect() != CONNECT_OK) {
        BLOG_ERROR("%s in main init, cannot connect to ccs", mName);
        delete mCcsAsyncConn;
        // A null pointer marks the connection as missing, which makes ccsAsyncWriteRedis return
        // false rather than queue.
        mCcsAsyncConn = nullptr;
    }
}

void BaseMainMngr::on_error(AsyncRedisWrapper* wrapper, connect_status_t status) {
    BLOG_WARN("%s: on_error from wrapper : %d status = %d", mName, (int)wrapper->getId(), (int)status);
    // After CONNECT_FAILED the wrapper is kept; otherwise the current one is deleted below, and
    // `wrapper` must not be used afterwards.
    if (status == CONNECT_FAILED || wrapper != mCcsAsyncConn)
        return;
    delete mCcsAsyncConn;
    mCcsAsyncConn = nullptr;
}

void BaseMainMngr::on_ready(AsyncRedisWrapper* wrapper) {
    BLOG_INFO("%s: on_ready from wrapper : %d", mName, (int)wrapper->getId());
}

void BaseMainMngr::on_disconnect(AsyncRedisWrapper* wrapper, int status) {
    BLOG_WARN("%s: on_disconnect from wrapper : %d status = %d", mName, (int)wrapper->getId(), status);
}

void BaseMainMngr::on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void*) {
    BLOG_DEBUG("%s: on_reply from wrapper : %d, reply type = %d", mName, (int)wrapper->getId(),
               reply ? reply->type : -1);
    if (wrapper->getId() != CCS_WRAPPER_ID)
        return;
    if (wrapper != mCcsAsyncConn)
        BLOG_WARN("%s: on_reply from wrapper != mCcsAsyncConn!! strange", mName);
    // An error answer, such as a refused "exec", is followed by logCCSlikeUpdate; a null reply is
    // not.
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR)
        logCCSlikeUpdate();
}
