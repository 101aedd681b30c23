// BaseSrcMngr: psync retries of single shard syncers that lost their source while the rest of the
// source stays in sync, and the draining of the destination (the shutdown drain of the whole
// source and the drain of one shard syncer before it recovers). Main thread; retryPendingPsyncs
// runs from the one-second tick. Also the restart a full resynchronisation of such a shard causes.
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_globals.h"
#include "servers/SyncerAlert.h"
#include "syncers/IShardSyncer.h"

void BaseSrcMngr::schedulePsyncRetry(IShardSyncer* syncer) {
    moveToSet(syncer, &mPsyncRetrySet);
    mDrainStartTimes.erase(syncer);
    mPsyncRetries[syncer] = PsyncRetry{1, PSYNC_RETRY_FIRST_INTERVAL_SECS};
    mPsyncRetryTimes[syncer] = mngr_now_secs();
}

void BaseSrcMngr::retryPendingPsyncs(int64_t now) {
    if (mState == st_clean || mState == st_cleaning || mState == st_destructing) {
        mPsyncRetryTimes.clear();
        return;
    }
    // No retry during the shutdown drain: a shard syncer that restarted its stream after its drain
    // was counted would still have requests in flight when the acknowledged offset is stored.
    if (mState == st_dst_draining)
        return;
    // A copy: entries are erased while walking.
    const std::map<IShardSyncer*, int64_t> due = mPsyncRetryTimes;
    for (const auto& [syncer, lastAttempt] : due) {
        auto rec = mPsyncRetries.find(syncer);
        const uint32_t interval = rec != mPsyncRetries.end() ? rec->second.interval : PSYNC_RETRY_FIRST_INTERVAL_SECS;
        if (lastAttempt + (int64_t)interval < now) {
            mPsyncRetryTimes.erase(syncer);
            postMsg(syncer, ACTION_try_psync_recover, this, nullptr);
        }
    }
}

void BaseSrcMngr::processMsgSyncFailed(MSG_msg_t& msg) {
    if (mState == st_destructing) {
        BLOG_WARN("%s asked to process msg:%s from %s while in st_destructing. Ignoring msg\n", mName,
                  msg_type_to_name(msg.msg), msg.senderName());
        return;
    }
    BLOG_WARN("%s asked to process msg:%s from %s !!\n", mName, msg_type_to_name(msg.msg), msg.senderName());
    if (mState != st_in_sync) {
        // The source was still being synchronised: the tree restarts without the positions.
        resetPsyncInfo();
        postMsg(mReportTo, MSG_sync_failed, this, nullptr);
        return;
    }
    IShardSyncer* syncer = childSyncer(msg.sender);
    auto rec = syncer != nullptr ? mPsyncRetries.find(syncer) : mPsyncRetries.end();
    if (rec == mPsyncRetries.end()) {
        BLOG_ERROR("%s: while process msg:%s from %s do not find sender in mPsyncRetries\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName());
        postMsg(mReportTo, MSG_src_disconnected, this, nullptr);
        return;
    }
    PsyncRetry& retry = rec->second;
    retry.attempts++;
    if (!mConfig->unboundedPsyncRetries && retry.attempts > PSYNC_RETRY_MAX_ATTEMPTS) {
        postMsg(mReportTo, MSG_src_disconnected, this, nullptr);
        return;
    }
    BLOG_WARN("%s: scheduling another psync recover for: %s\n", mName, msg.senderName());
    if (retry.attempts % 5 == 0) {
        retry.interval += PSYNC_RETRY_INTERVAL_STEP_SECS;
        if (retry.interval > PSYNC_RETRY_MAX_INTERVAL_SECS)
            retry.interval = PSYNC_RETRY_MAX_INTERVAL_SECS;
        else
            BLOG_INFO("%s increasing retry psync interval. attempts interval: %u second(s)", mName, retry.interval);
    }
    mPsyncRetryTimes[syncer] = mngr_now_secs();
}

void BaseSrcMngr::processActionDrainDst(MSG_msg_t&) {
    if (mState != st_in_sync)
        return;
    setState(st_dst_draining);
    const int64_t now = mngr_now_secs();
    for (MSGRecipient* c : mChildren) {
        postMsg(c, ACTION_drain_dst, this, nullptr);
        moveToSet(c, &mDrainingSet);
        mDrainStartTimes[static_cast<IShardSyncer*>(c)] = now;
    }
}

void BaseSrcMngr::processMsgSrcDisconnectRecovering(MSG_msg_t& msg) {
    IShardSyncer* syncer = childSyncer(msg.sender);
    if (syncer == nullptr)
        return;
    moveToSet(syncer, &mDrainingSet);
    mDrainStartTimes[syncer] = mngr_now_secs();
}

void BaseSrcMngr::drainCompletedInShutdown(MSG_msg_t& msg) {
    IShardSyncer* syncer = childSyncer(msg.sender);
    if (syncer == nullptr)
        return;
    moveToSet(syncer, &mDrainedSet);
    mDrainStartTimes.erase(syncer);
    if (mDrainedSet.size() == noOfSubs())
        postMsg(mReportTo, MSG_drain_dst_completed, this, nullptr);
}

bool BaseSrcMngr::rdbReadyRestartsTree(const MSG_msg_t& msg) {
    if (mAlerts.find(SYNCER_ALERT_CONNECTION) != mAlerts.end())
        mFullResync = true;
    // A psync retry that ended in a full synchronisation, or a shard that resynchronised while the
    // source is in sync: the tree restarts.
    if ((msg.sender != nullptr && msg.sender->mGroup == &mPsyncRetrySet) || mState == st_in_sync) {
        postMsg(mReportTo, MSG_src_disconnected, this, nullptr);
        return true;
    }
    return false;
}
