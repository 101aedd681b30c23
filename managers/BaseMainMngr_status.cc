// BaseMainMngr: the one-second tick (the source managers' ticks, the restart back-off, heartbeat
// and shard-map checks, the status write, the report files, due alerts, the hub heartbeat) and the
// status of the tree: the main row, the status rule, the sums of the children's statistics, and the
// write into the store with the tree's gauges (to the log without a store). Main thread.
#include <inttypes.h>
#include <stdio.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_globals.h"
#include "runtime/syncer_exit.h"
#include "servers/ReplyHolder.h"
#include "servers/alert_delivery.h"

namespace {

std::string num(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "%lu", (unsigned long)v);
    return b;
}

}  // namespace

// The order matters: placement text first, then the children's ticks, then the status, and the
// reports last. updateStatus ends the process on an error above priority 50, so on such a tick no
// reports, alerts or hub heartbeat follow.
void BaseMainMngr::onTimer() {
    BLOG_DEBUG(" in timer callback of %s mState = '%s'\n", mName, syncer_state_to_name(mState));
    refreshPlacement();
    for (MSGRecipient* c : mChildren)
        static_cast<BaseSrcMngr*>(c)->onTimer();
    // The comparison is strict: with mCleanTime 1000 and mWaitSec 5, second 1005 still waits and
    // 1006 posts the notification. That tick then stops, without a status write or reports; ticks
    // during the wait run in full.
    if (mState == st_timer_wait && mngr_now_secs() > mCleanTime + (int64_t)mWaitSec) {
        postMsg(this, MSG_timer_notification, this, nullptr);
        return;
    }
    if (mState == st_clean) {
        BLOG_DEBUG("%s : mState is st_clean, skipping fatchSrcsInfo", mName);
    } else {
        for (MSGRecipient* c : mChildren)
            static_cast<BaseSrcMngr*>(c)->fetchSrcsInfo();
    }
    // An ordinary tick queues its write instead of waiting for the store, and includes the psync
    // positions only with peerReplication. The end of the shutdown drain asks for the opposite:
    // positions included, and a blocking write, since the process exits right after it.
    updateStatus(GlobalCTX::st_config->peerReplication, true);
    if (GlobalCTX::st_config->distribution || GlobalCTX::st_config->generate_text_monitor)
        writeDetailedReports();
    sendDueAlerts(mAlerts, mngr_ccs_connection());
    if (GlobalCTX::st_config->distribution)
        mngr_hub_heartbeat();
}

void BaseMainMngr::updateStatus(bool writePsyncInfo, bool async) {
    char now[32];
    snprintf(now, sizeof(now), "%lu", (unsigned long)mngr_now_secs());
    // Needed without a store too: it fills the row that logCCSlikeUpdate prints and collects the
    // children's top error tested below.
    updateCCSTable(now, writePsyncInfo);
    const bool useCcs = GlobalCTX::st_config->ccsLog;
    std::vector<std::vector<std::string>> lists;
    if (useCcs) {
        DogstatsdContext* metrics = GlobalCTX::getDogstatsdContext();
        dogstatsd_begin(metrics);
        collectCCSUpdates(lists, metrics);
        if (async) {
            ccsAsyncWriteRedis(lists);
        } else {
            ReplyHolder holder;
            if (!ccsWriteRedis(holder, lists)) {
                BLOG_ERROR("%s in ccsWriteRedis: ccsWriteRedis failed\n", mName);
                logCCSlikeUpdate();
            }
        }
        // The gauges gathered by collectCCSUpdates are flushed whether or not the store took the
        // rows.
        dogstatsd_flush(metrics);
    } else {
        logCCSlikeUpdate();
    }
    SyncerErrors::Entry top;
    // Priority 50 lets the process go on, 51 ends it. The test comes after the write so that the
    // rows already carry the error.
    if (getTopError(top) && top.mPriority > 50) {
        if (useCcs && async) {
            // The queued write would die with the process: the store must show the error that
            // ended it.
            ReplyHolder holder;
            if (!ccsWriteRedis(holder, lists)) {
                BLOG_ERROR("%s in ccsWriteRedis: ccsWriteRedis failed\n", mName);
                logCCSlikeUpdate();
            }
        }
        BLOG_ERROR("%s top priority error (priority=%d) error = %s detailed = %s exiting with exit code %d\n", mName,
                   (int)top.mPriority, top.mExternalMSG.c_str(), top.mInternalMSG.c_str(), 4);
        syncer_exit(4, "top priority error");
    }
}

// Compares set sizes with the number of children, so it relies on a child being in one set at a
// time. With 3 children, one each in RdbReady, RdbFeeding and Feeding, countRdbReady gives 3 of 3,
// "syncing"; without it the sum is 2, "out-of-sync". With no children the first test holds and the
// answer is "in-sync".
const char* BaseMainMngr::statusText(bool countRdbReady) {
    const size_t n = noOfSubs();
    const size_t ready = countRdbReady ? mRdbReadySet.size() : 0;
    const size_t syncing = ready + mRdbFeedingSet.size() + mFeedingSet.size();
    if (mFeedingSet.size() == n)
        return "in-sync";
    if (mState != st_gradual_src)
        return syncing == n ? "syncing" : "out-of-sync";
    // In the gradual start, children that are only connected count as waiting their turn. Of 4
    // children, 2 feeding and 2 connected give "syncing"; 4 connected give "out-of-sync", as none
    // has begun.
    if (syncing + mConnectedSet.size() == n)
        return syncing != 0 ? "syncing" : "out-of-sync";
    return "out-of-sync";
}

// The light variant of updateCCSTable: time, status and number of sources, without statistics or
// errors. loadStoredState calls it before it reads the store.
void BaseMainMngr::refreshReflectedState(const char* now) {
    for (MSGRecipient* c : mChildren)
        c->refreshReflectedState(now);
    mCcsTable.fields["last_update"] = now;
    mCcsTable.fields["status"] = statusText(false);
    mCcsTable.fields["total_srcs"] = num(noOfSubs());
}

void BaseMainMngr::updateCCSTable(const char* now, bool writePsyncInfo) {
    // Comes before the rows and the top error are read, so an error cleared here is not reported
    // once more by this update.
    clearErrorsWhenSynced();
    for (MSGRecipient* c : mChildren)
        c->updateCCSTable(now, writePsyncInfo);
    mCcsTable.fields["last_update"] = now;
    mCcsTable.fields["status"] = statusText(true);
    mCcsTable.fields["total_srcs"] = num(noOfSubs());
    // Starts empty on each update; otherwise an error its child no longer has would stay the worst
    // one.
    mChildrenTopError = SyncerErrors::Entry();
    uint64_t rdbSize = 0, rdbTransferred = 0, ingress = 0, ingressDecompressed = 0, lag = 0, firstRdbSize = 0;
    bool first = true;
    for (MSGRecipient* c : mChildren) {
        SyncerStat st;
        c->getSyncerStat(st);
        uint64_t size = st.srcStats.rdb_size;
        // In the gradual start a later child may have no RDB size yet, so the first child's size
        // stands in for it in the total. Sizes 100, 0 and 80 add up to 280, not 180. If the first
        // size is 0, nothing is substituted; the child's own statistics stay as they are.
        if (mState == st_gradual_src) {
            if (first)
                firstRdbSize = size;
            else if (size == 0 && firstRdbSize != 0)
                size = firstRdbSize;
        }
        first = false;
        rdbSize += size;
        rdbTransferred += st.srcStats.rdb_transferred;
        ingress += st.srcStats.ingress_bytes;
        ingressDecompressed += st.srcStats.ingress_bytes_decompressed;
        // The tree lags as much as its slowest child: lags of 3, 10 and 4 give 10, not 17.
        if (st.dstStats.dst_lag > lag)
            lag = st.dstStats.dst_lag;
        // The worst child error is kept: a later child replaces it only at the same or a higher
        // priority, so an error that ends the process is never hidden by an ordinary one.
        SyncerErrors::Entry childTop;
        if (c->getTopError(childTop) && childTop.mPriority >= mChildrenTopError.mPriority)
            mChildrenTopError = childTop;
    }
    mSyncerStat = SyncerStat();
    mSyncerStat.dstStats.dst_lag = lag;
    mSyncerStat.srcStats.ingress_bytes = ingress;
    mSyncerStat.srcStats.ingress_bytes_decompressed = ingressDecompressed;
    mSyncerStat.srcStats.rdb_size = rdbSize;
    mSyncerStat.srcStats.rdb_transferred = rdbTransferred;
    SyncerErrors::Entry top;
    if (getTopError(top)) {
        mCcsTable.fields["last_error"] = top.mExternalMSG;
        mCcsTable.fields["internal_error"] = top.mInternalMSG;
    } else {
        // The row keeps its fields between updates, so the old error texts have to be overwritten
        // with empty ones.
        mCcsTable.fields["last_error"] = "";
        mCcsTable.fields["internal_error"] = "";
    }
    mCcsTable.fields["rdb_size"] = num(rdbSize);
    mCcsTable.fields["rdb_transferred"] = num(rdbTransferred);
    mCcsTable.fields["lag_src"] = "0";
    mCcsTable.fields["lag_dst"] = num(lag);
    mCcsTable.fields["lag"] = num(lag);
    mCcsTable.fields["ingress_bytes"] = num(ingress);
    mCcsTable.fields["ingress_bytes_decompressed"] = num(ingressDecompressed);
}

void BaseMainMngr::logCCSlikeUpdate() {
    std::string text;
    mCcsTable.toString(text);
    BLOG_DEBUG("%s ccs-like status: %s\n", mName, text.c_str());
    for (MSGRecipient* c : mChildren)
        static_cast<BaseSrcMngr*>(c)->logCCSlikeUpdate();
}

// The manager's row goes first, then the children append theirs to the same list, which becomes
// one transaction. A row whose buildHmsetArgv returns false adds no command.
void BaseMainMngr::collectCCSUpdates(std::vector<std::vector<std::string>>& lists, DogstatsdContext* metrics) {
    std::vector<std::string> argv;
    if (mCcsTable.buildHmsetArgv(argv))
        lists.push_back(argv);
    for (MSGRecipient* c : mChildren)
        static_cast<BaseSrcMngr*>(c)->collectCCSUpdates(lists, metrics);
}
