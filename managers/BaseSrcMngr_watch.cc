// BaseSrcMngr: the one-second tick (drain time-outs, the placement check, psync retries, due
// alerts), the shard syncers' heartbeat check, and the shard-map watch over the asynchronous
// source-information connection with its callbacks. Main thread; the main manager calls onTimer
// and fetchSrcsInfo directly.
#include <unistd.h>

#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/Placer.h"
#include "managers/mngr_globals.h"
#include "runtime/syncer_exit.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/RedisSASLNegotiate.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"
#include "syncers/IShardSyncer.h"

using namespace syncer_alert_control::factory;

namespace {

// Both requests are ready-made in the Redis wire form: *2 announces two arguments and each $ gives
// the byte length of the next, 10 for shard_list. A changed word needs its length changed too.
// They are sent with sizeof - 1, which leaves out the terminator.
constexpr char SHARD_LIST_REQ[] = "*2\r\n$4\r\ninfo\r\n$10\r\nshard_list\r\n";
constexpr char CLUSTER_SLOTS_REQ[] = "*2\r\n$7\r\ncluster\r\n$5\r\nslots\r\n";

// In these states the placement and the shard map are not checked, and a reply that still arrives
// is ignored.
bool tornDown(uint32_t state) {
    return state == st_clean || state == st_destructing || state == st_ready_for_destrcruction ||
           state == st_shutdown;
}

}  // namespace

void BaseSrcMngr::onTimer() {
    BLOG_DEBUG(" in timer callback of %s mState = '%s'\n", mName, syncer_state_to_name(mState));
    const int64_t now = mngr_now_secs();
    for (auto it = mDrainStartTimes.begin(); it != mDrainStartTimes.end(); ++it) {
        // The limit itself is still in time: a drain begun at 100 with a time-out of 30 is cut at
        // 131, not at 130.
        if (it->second + (int64_t)mDrainTimeout < now) {
            IShardSyncer* syncer = it->first;
            // The entry goes before the handler runs, so the same drain cannot time out again on
            // the next tick. The erase also ends the use of the iterator, hence the copy above and
            // the break below.
            mDrainStartTimes.erase(it);
            handleDrainTimeout(syncer);  // at most one per tick
            break;
        }
    }
    if (GlobalCTX::st_config->distribution)
        VerifyPlacement();
    retryPendingPsyncs(now);
    sendDueAlerts(mAlerts, mngr_ccs_connection());
}

void BaseSrcMngr::VerifyPlacement() {
    if (tornDown(mState))
        return;
    for (const auto& [hslot, syncer] : mSyncersByHslot) {
        int32_t current = 0;
        int32_t best = 0;
        Placer::Instance().FindBestNode(hslot, syncer->getNodeName(), current, best);
        // Only a missing current node counts; a better node in best does not move the shard.
        if (current != -1)
            continue;
        // The shard's node is gone from the placement: the tree restarts (at most one report per
        // tick) and the shards are placed again.
        static const char kText[] = "Current placement grade is -1, could be Node is down";
        SyncerAlert* alert = connection_error(srcObjType(), mSrcAddrInfo, mCcsUid);
        BLOG_WARN("%s: perssist placement failed (of child = %s) generating err='%s'\n", mName, syncer->mName,
                  kText);
        // The message goes to the manager itself, so processMsgDisconnected forwards the loss to
        // mReportTo and handleAdditionalInfo then deals with the alert. The alert stays owned by
        // this method, which deletes it after the post.
        postMsg(this, MSG_src_disconnected, this, alert);
        delete alert;
        mErrors.add(SyncerErrors::Entry(10, 2, "placement-error", kText));
        return;
    }
}

void BaseSrcMngr::fetchSrcsInfo() {
    // The heartbeats are checked before any state test, so they count during a teardown as well.
    // One stalled shard syncer ends the whole process.
    for (size_t i = 0; i < mChildren.size(); ++i) {
        if (!static_cast<IShardSyncer*>(mChildren[i])->checkShardHeartbeatStatus()) {
            BLOG_CRIT("%s: checkShardHeartbeatStatus failed (of child = %d) exiting with status 1\n", mName, (int)i);
            syncer_exit(1, "checkShardHeartbeatStatus failed");
        }
    }
    if (tornDown(mState) || mShardsInfo->state != 1)
        return;  // a single default shard is never compared
    // The watch advances one step per tick: connect, then ask once the connection is ready. The
    // answer comes later through on_reply.
    if (mSrcAsyncConn == nullptr) {
        connectSrcAsyncConn();
        return;
    }
    switch (mSrcAsyncConn->getState()) {
    case AW_DISCONNECTED:
        delete mSrcAsyncConn;
        mSrcAsyncConn = nullptr;  // the next tick connects again
        return;
    case AW_READY:
        // checkShardMapReply picks the reply format by the same test on the user name, so the two
        // have to change together.
        if (mSrcAddrInfo.user[0] != '\0')
            mSrcAsyncConn->sendFormatted(SHARD_LIST_REQ, sizeof(SHARD_LIST_REQ) - 1, nullptr);
        else
            mSrcAsyncConn->sendFormatted(CLUSTER_SLOTS_REQ, sizeof(CLUSTER_SLOTS_REQ) - 1, nullptr);
        return;
    default:
        return;  // still connecting
    }
}

void BaseSrcMngr::connectSrcAsyncConn() {
    mSrcAsyncConn =
        new AsyncSrcRedisWrapper(this, SRC_INFO_WRAPPER_ID, SRC_CLIENT_NAME, &mSrcAddrInfo, mEventBase, mSslCtx);
    connect_status_t st = mSrcAsyncConn->connect();
    if (st == CONNECT_OK)
        return;
    // When connect fails at once, the alert goes up to mReportTo and the wrapper is dropped. The
    // null pointer makes a later fetchSrcsInfo try again.
    SyncerAlert* alert = setErrorAndGetAlertSrc(st);
    postMsg(mReportTo, MSG_alert, this, alert);
    delete alert;
    BLOG_WARN("%s : failed to establish async wrapper for source info", mName);
    delete mSrcAsyncConn;
    mSrcAsyncConn = nullptr;
}

// Each branch records an error in mErrors and returns an alert for the same cause. The caller owns
// that alert and deletes it after posting.
SyncerAlert* BaseSrcMngr::setErrorAndGetAlertSrc(connect_status_t status) {
    char text[512];
    switch (status) {
    case CONNECT_COMPRESSION_UNSUPPORTED:
        mErrors.add(SyncerErrors::Entry(11, 128, "compression-unsupported-error", "compression unsupported in src"));
        return compression_unsup_error(mSrcAddrInfo, mCcsUid);
    case CONNECT_AUTH_FAILED:
        snprintf(text, sizeof(text), "%s, authentication error from src (url = %s://%s:%d)", mName,
                 mSrcAddrInfo.service, mSrcAddrInfo.domain, mSrcAddrInfo.port);
        mErrors.add(SyncerErrors::Entry(11, 32, "authentication-error", text));
        return authentication_error(mSrcAddrInfo, mCcsUid);
    case CONNECT_ENCRYPTION_REQUIRED:
        snprintf(text, sizeof(text), "%s, encryption error from src (url = %s://%s:%d)", mName, mSrcAddrInfo.service,
                 mSrcAddrInfo.domain, mSrcAddrInfo.port);
        mErrors.add(SyncerErrors::Entry(11, 256, "encryption-error", text));
        return encryption_error(mSrcAddrInfo, mCcsUid);
    case CONNECT_RESOLVE_FAILED:
        snprintf(text, sizeof(text), "%s, cannot resolve src domain (source %u) '%s'", mName, mSrcAddrInfo.uid,
                 mSrcAddrInfo.domain);
        mErrors.add(SyncerErrors::Entry(10, 2, "connection-error", text));
        return connection_error(srcObjType(), mSrcAddrInfo, mCcsUid);
    case CONNECT_HOSTNAME_TOO_LONG: {
        char hostname[65];
        if (gethostname(hostname, sizeof(hostname)) != 0)
            hostname[0] = '\0';
        // gethostname may leave a name that was cut short without a terminator, so the last byte
        // is set here.
        hostname[sizeof(hostname) - 1] = '\0';
        mErrors.add(SyncerErrors::Entry(10, 512, "hostname-too-long-error", "hostname too long"));
        BLOG_ERROR("hostname is too long, max_hostname_len: %d, hostname: %s", (int)SASL_MAX_HOSTNAME_LEN, hostname);
        return hostname_too_long_error(SASL_MAX_HOSTNAME_LEN, hostname);
    }
    default:
        mErrors.add(SyncerErrors::Entry(10, 2, "connection-error", "cannot connect to src"));
        return connection_error(srcObjType(), mSrcAddrInfo, mCcsUid);
    }
}

void BaseSrcMngr::on_error(AsyncRedisWrapper* wrapper, connect_status_t status) {
    BLOG_WARN("%s: on_error from wrapper : %d status = %d", mName, (int)wrapper->getId(), (int)status);
    if (status == CONNECT_FAILED)
        return;  // fetchSrcsInfo deletes it in its disconnected state
    SyncerAlert* alert = setErrorAndGetAlertSrc(status);
    // Posted to the manager itself: processMsgAlert does nothing, and handleAdditionalInfo then
    // delivers the alert and decides whether the process goes on.
    postMsg(this, MSG_alert, this, alert);
    delete alert;
    // Only the source-information connection is dropped here; with the pointer null, a later tick
    // builds a new one.
    if (wrapper == mSrcAsyncConn) {
        delete mSrcAsyncConn;
        mSrcAsyncConn = nullptr;
    }
}

void BaseSrcMngr::on_ready(AsyncRedisWrapper* wrapper) {
    BLOG_INFO("%s: on_ready from wrapper : %d", mName, (int)wrapper->getId());
}

// Only logged, since fetchSrcsInfo finds the wrapper in AW_DISCONNECTED on a later tick and
// deletes it there.
void BaseSrcMngr::on_disconnect(AsyncRedisWrapper* wrapper, int status) {
    BLOG_WARN("%s: on_disconnect from wrapper : %d status = %d", mName, (int)wrapper->getId(), status);
}

void BaseSrcMngr::on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void*) {
    BLOG_DEBUG("%s: on_reply from wrapper : %d, reply type = %d", mName, (int)wrapper->getId(),
               reply ? reply->type : -1);
    if (wrapper->getId() != SRC_INFO_WRAPPER_ID)
        return;
    // A mismatch is only logged, and the reply is still compared with the known map.
    if (wrapper != mSrcAsyncConn)
        BLOG_WARN("%s: on_reply from wrapper != mSrcAsyncConn!! strange", mName);
    if (tornDown(mState) || reply == nullptr)
        return;
    checkShardMapReply(reply);
}

void BaseSrcMngr::checkShardMapReply(const redisReply* reply) {
    const bool clusterSlots = mSrcAddrInfo.user[0] == '\0';
    ShardsInfo fresh(mName, clusterSlots, reply);
    // A reply that cannot be read proves no change, so the running shards are left alone and the
    // next tick asks again.
    if (fresh.state != 1) {
        BLOG_ERROR("%s failed to get shard info, shards map might have changed and cannot be verified!!\n", mName);
        return;
    }
    std::vector<std::string> changed;
    // A false result is reported upward whatever the list holds; changed matters only when the
    // comparison succeeds.
    if (!verifyShardsInfo(*mShardsInfo, fresh, changed)) {
        BLOG_WARN("%s verifyShardsInfo returned false\n", mName);
        postMsg(mReportTo, MSG_shard_info_changed, this, nullptr);
        return;
    }
    if (changed.empty())
        return;
    // In cluster mode any change is left to the main manager, while otherwise only the shards
    // listed in changed are touched.
    if (clusterSlots) {
        BLOG_WARN("%s verifyShardsInfo for OSS cluster returned changes in Shards Info\n", mName);
        postMsg(mReportTo, MSG_shard_info_changed, this, nullptr);
        return;
    }
    // A shard whose node moved only drains, reconnects to its new node and resumes.
    for (const std::string& key : changed) {
        // A key with no shard syncer is passed over.
        auto it = mSyncersByHslot.find(key);
        if (it != mSyncersByHslot.end())
            postMsg(it->second, ACTION_drain_dst, this, nullptr);
    }
}
