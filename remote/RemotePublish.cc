// Publisher of the hub: connection keeping of the blocking connection and both publish paths. The
// asynchronous side runs on the thread of mEventBase; the blocking side on the caller's thread,
// under mSyncMutex.
#include "remote/RemotePublish.h"

#include <string.h>
#include <sys/time.h>

#include "core/GlobalCTX.h"
#include "hiredis-wrapper/hiredis-utils.h"
#include "infra/log.h"
#include "remote/AsyncHubWrapper.h"
#include "servers/ccs_access.h"

namespace {

// Sends texts to hub channels over two connections. Publish chooses the path: the asynchronous one
// queues a hand-built request and ignores its reply, the blocking one waits for the hub's answer
// and retries on a new connection. ConditionalConnect brings both up, and methods ending in Locked
// expect the caller to hold mSyncMutex. mSyncContext is set only at the end of connection set-up,
// so non-null means that every set-up step succeeded.
constexpr int kBlockingAttempts = 4;
constexpr timeval kSyncConnectTimeout{2, 0};
constexpr timeval kSyncCommandTimeout{5, 0};

std::string nodeName() {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    return cfg != nullptr ? cfg->node : std::string();
}

// AUTH on a blocking TCP hub connection with the store password, when "ccs-auth.conf" holds one.
// False when the file cannot be read or the hub refused.
bool authenticateHub(redisContext* c) {
    char psw[CCS_PSW_BUF_SIZE];
    int rc = get_ccs_password(psw, sizeof(psw));
    if (rc == 0)
        rc = redis_authenticate(c, psw, (uint32_t)kSyncCommandTimeout.tv_sec);
    // Runs whether or not AUTH succeeded; explicit_bzero is used because a plain memset of a dying
    // buffer may be optimized away.
    explicit_bzero(psw, sizeof(psw));
    return rc == 0;
}

}  // namespace

RemotePublish::RemotePublish(event_base* base) : RemotePublish(base, nodeName(), remote_configured_hub_port()) {}

RemotePublish::RemotePublish(event_base* base, const std::string& node, int32_t hubPort)
    : RemoteAsyncUser(base, node + "_syncer_publish", hubPort), mSyncName(node + "_syncer_sync_publish") {
    // Within a constructor this runs the version of this class, not one of a derived class.
    ConditionalConnect();
}

RemotePublish::~RemotePublish() {
    // Waits for a blocking publish in progress, which still uses the context that is freed next.
    std::lock_guard<std::mutex> lock(mSyncMutex);
    closeSyncLocked();
}

void RemotePublish::on_reply(AsyncRedisWrapper*, redisReply*, void*) {}

void RemotePublish::ConditionalConnect() {
    ConnectStep step = connectAsync();
    std::lock_guard<std::mutex> lock(mSyncMutex);
    // A newly started asynchronous connection also retires the blocking one; closing it makes the
    // null test below remake it. Otherwise an existing blocking connection is kept.
    if (step == ConnectStep::STARTED)
        closeSyncLocked();
    if (mSyncContext == nullptr)
        syncConnectLocked();
}

void RemotePublish::SyncConnect() {
    std::lock_guard<std::mutex> lock(mSyncMutex);
    if (mSyncContext == nullptr)
        syncConnectLocked();
}

bool RemotePublish::hasSyncConnection() const {
    std::lock_guard<std::mutex> lock(mSyncMutex);
    return mSyncContext != nullptr;
}

void RemotePublish::closeSyncLocked() {
    if (mSyncContext != nullptr)
        redisFree(mSyncContext);
    mSyncContext = nullptr;
}

// Expects mSyncContext to be null, since the pointer is overwritten without freeing. On each
// failure the new context is freed and mSyncContext stays null, which is how callers learn of it.
void RemotePublish::syncConnectLocked() {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    bool tcp = mHubPort != -1;
    redisContext* c = nullptr;
    if (tcp)
        c = redisConnectWithTimeout(HUB_HOST, mHubPort, kSyncConnectTimeout);
    else
        ccsConnect(cfg != nullptr && cfg->ccsLog, cfg != nullptr ? cfg->ccs_unix_sock_path.c_str() : "", &c);
    if (c == nullptr) {
        BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR,
                "calls:%ld(%ld) fail to create synchronous redis connection for ccs\n");
        return;
    }
    if (c->err != 0) {
        BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR,
                "calls:%ld(%ld) fail to create synchronous redis connection for ccs with error: %s", c->errstr);
        redisFree(c);
        return;
    }
    if (tcp) {
        // Bounds each command to five seconds; without it a silent TCP hub would hold the caller,
        // and mSyncMutex with it, indefinitely.
        redisSetTimeout(c, kSyncCommandTimeout);
        if (!authenticateHub(c)) {
            BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR,
                    "calls:%ld(%ld) fail to authenticate synchronous redis connection for hub (psw = %s)\n",
                    SECRET_MASK);
            redisFree(c);
            return;
        }
    }
    const char* argv[3] = {"client", "setname", mSyncName.c_str()};
    // Byte lengths of the arguments: 6 for "client", 7 for "setname".
    size_t argvlen[3] = {6, 7, mSyncName.size()};
    redisReply* r = static_cast<redisReply*>(redisCommandArgv(c, 3, argv, argvlen));
    bool named = c->err == 0 && r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r != nullptr)
        freeReplyObject(r);
    if (!named) {
        BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR, "calls:%ld(%ld) fail to set name");
        redisFree(c);
        return;
    }
    mSyncContext = c;
}

void RemotePublish::Publish(const std::string& text, const std::string& channel, bool blocking) {
    if (blocking)
        publishBlocking(text, channel);
    else
        publishAsync(text, channel);
}

void RemotePublish::publishAsync(const std::string& text, const std::string& channel) {
    if (mWrapper && mWrapper->getState() == AW_READY) {
        // The lengths count bytes: channel "ab" and text "hi" with its newline are announced as 2
        // and 3. This path keeps the final newline.
        std::string req = "*3\r\n$7\r\npublish\r\n$";
        req += std::to_string(channel.size());
        req += "\r\n";
        req += channel;
        req += "\r\n$";
        req += std::to_string(text.size());
        req += "\r\n";
        req += text;
        req += "\r\n";
        if (mWrapper->sendFormatted(req.data(), req.size(), nullptr) == REDIS_OK)
            return;
    }
    BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR, "calls:%ld(%ld) Wrapper not ready skipping publish");
}

bool RemotePublish::reconnectLocked() {
    BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_WARN, "calls:%ld(%ld) Connection not ready attempting reconnect");
    syncConnectLocked();
    if (mSyncContext != nullptr)
        return true;
    BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR, "calls:%ld(%ld) Connection not ready skipping publish");
    return false;
}

void RemotePublish::publishBlocking(const std::string& text, const std::string& channel) {
    // Every message text ends with a newline, which the blocking path leaves out.
    size_t len = text.size();
    if (len > 0 && text[len - 1] == '\n')
        len--;
    const char* argv[3] = {"publish", channel.c_str(), text.data()};
    // `len` ends the text before its newline, so a text of 5 bytes is sent as 4; the pointer alone
    // would not show that end.
    size_t argvlen[3] = {7, channel.size(), len};
    // The message text is left out of the log lines: it may carry passwords.
    const std::string shown = "publish " + channel;

    std::lock_guard<std::mutex> lock(mSyncMutex);
    if (mSyncContext == nullptr && !reconnectLocked())
        return;
    for (int attempt = 1;; ++attempt) {
        redisReply* r = static_cast<redisReply*>(redisCommandArgv(mSyncContext, 3, argv, argvlen));
        // An error reply also counts as answered: the hub has decided, so it is logged but not
        // retried. Only a context error or a null reply leads to another attempt.
        bool answered = mSyncContext->err == 0 && r != nullptr;
        if (answered && r->type == REDIS_REPLY_ERROR)
            BLOG_ERROR("%s replied with error: %.*s\n", shown.c_str(), (int)r->len, r->str);
        else if (mSyncContext->err == 0 && r == nullptr)
            BLOG_WARN("%s replied with null\n", shown.c_str());
        else if (mSyncContext->err != 0)
            BLOG_WARN("%s redis ctx error: %s\n", shown.c_str(), mSyncContext->errstr);
        if (r != nullptr)
            freeReplyObject(r);
        if (answered)
            return;
        // A connection that failed a publish is not used again.
        closeSyncLocked();
        // Four publishes with at most three reconnects between them. After the fourth failure no
        // connection is left, and a later publish, SyncConnect or ConditionalConnect makes a new
        // one.
        if (attempt == kBlockingAttempts) {
            BLOG_ERROR("Failed to publish event");
            return;
        }
        // A failed reconnect ends the publish at once, even with attempts left.
        if (!reconnectLocked())
            return;
    }
}
