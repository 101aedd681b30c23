// ReplicaSrcMngr: the replica-of handlers of the source's start (psync, full synchronisation,
// gradual transfer), the drains and their time-outs, and the loading of the stored positions.
// Main thread.
#include "managers/ReplicaSrcMngr.h"

#include <hiredis/hiredis.h>

#include "infra/log.h"
#include "managers/mngr_common.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"
#include "syncers/IShardSyncer.h"

namespace {

// Takes the own name, message and sender, then the three accepted states and last the actual one.
constexpr const char* NEITHER_NOR_NOR =
    "%s asked to process msg %s from %s while state is neither %s nor %s nor %s. state = %s\n";

}  // namespace

ReplicaSrcMngr::ReplicaSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                               bool isOnlySource)
    : BaseSrcMngr(config, thread, parent, isOnlySource) {}

ReplicaSrcMngr::~ReplicaSrcMngr() = default;

// The object is allocated with new and returned as a bare pointer, so its lifetime is up to the
// caller.
BaseSrcMngr* ReplicaSrcMngr::make(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                                  bool isOnlySource) {
    return new ReplicaSrcMngr(config, thread, parent, isOnlySource);
}

// Only passed up, with this manager as the sender; the state here stays as it is, because the main
// manager answers by destructing the whole tree.
void ReplicaSrcMngr::processMsgPartialSyncFailed(MSG_msg_t&) {
    postMsg(mReportTo, MSG_partial_sync_failed, this, nullptr);
}

// The state is set before the shards are asked, since their answers are counted only in
// st_try_psync.
void ReplicaSrcMngr::processActionTryPsync(MSG_msg_t&) {
    setState(st_try_psync);
    sendMsgToAll(ACTION_try_psync, nullptr);
}

// A message in another state is logged and its sender still moved, but nothing is reported
// upwards.
void ReplicaSrcMngr::processMsgFeedReady(MSG_msg_t& msg) {
    if (mState != st_try_psync)
        BLOG_ERROR("%s asked to process msg %s from %s while state is not %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_try_psync", syncer_state_to_name(mState));
    mngr_move_sender(this, msg.sender, &mFeedReadySet);
    if (mState != st_try_psync)
        return;
    // With four shards, four feed-ready ones report MSG_feed_ready. Three feed-ready and one
    // RDB-ready report MSG_rdb_ready, and the state stays st_try_psync until the main manager asks
    // for the full synchronisation.
    if (mFeedReadySet.size() == noOfSubs()) {
        setState(st_feed_ready);
        postMsg(mReportTo, MSG_feed_ready, this, nullptr);
    } else if (mFeedReadySet.size() + mRdbReadySet.size() == noOfSubs()) {
        // Some shards need a full synchronisation: the main manager decides for the whole tree.
        postMsg(mReportTo, MSG_rdb_ready, this, nullptr);
    }
}

void ReplicaSrcMngr::processMsgRdbReady(MSG_msg_t& msg) {
    // Checked before the state, so a restart of the tree takes precedence over the handling below.
    if (rdbReadyRestartsTree(msg))
        return;
    if (mState != st_try_full_sync && mState != st_try_psync && mState != st_gradual_fullsync) {
        if (mState != st_destructing)
            BLOG_WARN(NEITHER_NOR_NOR, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_try_full_sync",
                      "st_try_psync", "st_gradual_fullsync", syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mRdbReadySet);
    // This shard is released directly, without a new MSG_rdb_ready to the main manager, which has
    // already let this source transfer. The set must hold one shard only, as the previous one has
    // moved on to feeding.
    if (mState == st_gradual_fullsync) {
        // The next shard of a gradual transfer is ready: it starts at once.
        if (mRdbReadySet.size() == 1)
            sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
        else
            BLOG_ERROR("%s asked to process msg %s from %s while state is %s HOWEVER mRdbReadySet.size() = %lu "
                       "(should be 1)\n",
                       mName, msg_type_to_name(msg.msg), msg.senderName(), syncer_state_to_name(mState),
                       (unsigned long)mRdbReadySet.size());
        return;
    }
    const uint32_t n = noOfSubs();
    // Every shard has answered. After a psync attempt the state is left alone, because the main
    // manager still has to order the full synchronisation; only in st_try_full_sync is the source
    // itself ready to transfer. With four shards in gradual mode, the branch below applies instead
    // when one is ready and three still wait: 3 + 1 = 4.
    if (mRdbReadySet.size() + mFeedReadySet.size() == n) {
        if (mRdbReadySet.size() != n)
            BLOG_ERROR("%s strange flow. while in %s some children returned as feed ready as if partial sync action "
                       "were performed\n",
                       mName, syncer_state_to_name(mState));
        if (mState == st_try_full_sync)
            setState(st_rdb_ready);
        postMsg(mReportTo, MSG_rdb_ready, this, nullptr);
    } else if (mGradual && mRdbReadySet.size() == 1 && mConnectedSet.size() + 1 == mChildren.size()) {
        // The first shard of a gradual transfer is ready.
        setState(st_rdb_ready);
        postMsg(mReportTo, MSG_rdb_ready, this, nullptr);
    }
}

void ReplicaSrcMngr::processMsgFeeding(MSG_msg_t& msg) {
    // The source already counts as feeding, so the shard just rejoins the set and nothing is sent
    // to the main manager.
    if (mState == st_in_sync) {
        // Back from a psync retry.
        mngr_move_sender(this, msg.sender, &mFeedingSet);
        return;
    }
    if (mState != st_feed_ready && mState != st_in_rdb && mState != st_gradual_fullsync) {
        BLOG_ERROR(NEITHER_NOR_NOR, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_feed_ready", "st_in_rdb",
                   "st_gradual_fullsync", syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mFeedingSet);
    // One MSG_feeding stands for the whole source, since the main manager counts sources and not
    // shards.
    if (mFeedingSet.size() == noOfSubs()) {
        setState(st_in_sync);
        postMsg(mReportTo, MSG_feeding, this, nullptr);
        return;
    }
    // Without gradual mode the remaining shards are already on their way. In gradual mode with
    // three shards, the first to feed makes the set size 1 and another is asked; at size 2 the
    // last one is asked; at size 3 the source is in sync.
    if (mState != st_gradual_fullsync)
        return;
    // The next shard starts its full synchronisation only once the previous one feeds.
    if (!mConnectedSet.empty())
        sendMsgToOneInGroup(ACTION_try_full_sync, &mConnectedSet, &mFullSyncPendingSet);
    else
        BLOG_ERROR("%s asked to process msg %s from %s while state is neither %s nor %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_feed_ready", "st_in_rdb",
                   syncer_state_to_name(mState));
}

// Sent on with this manager as the sender, so the main manager sees which source timed out rather
// than which shard.
void ReplicaSrcMngr::processMsgDrainDstTimeout(MSG_msg_t&) {
    postMsg(mReportTo, MSG_drain_dst_timeout, this, nullptr);
}

// The state tells two cases apart: in st_dst_draining the drain is part of a shutdown of the
// source, otherwise a single shard drained and goes back to its stream through a psync retry. A
// sender that is not a child syncer is ignored in the second case.
void ReplicaSrcMngr::processMsgDrainDstCompleted(MSG_msg_t& msg) {
    if (mState == st_dst_draining) {
        drainCompletedInShutdown(msg);
        return;
    }
    // The sender drained alone (its shard's node changed, or its source connection recovers).
    if (IShardSyncer* syncer = childSyncer(msg.sender))
        schedulePsyncRetry(syncer);
}

// The shard is not used, as the outcome concerns the whole source. Both cases are posted to this
// manager and so handled as separate messages, not within the call that noticed the time-out.
void ReplicaSrcMngr::handleDrainTimeout(IShardSyncer*) {
    if (mState == st_destructing || mState == st_dst_draining)
        postMsg(this, MSG_drain_dst_timeout, this, nullptr);  // a shutdown drain timed out
    else
        postMsg(this, MSG_src_disconnected, this, nullptr);  // one shard's drain failed: restart
}

bool ReplicaSrcMngr::ccsGetInitialData(redisContext* ccs) {
    if (!mConfig->ccsLog) {
        BLOG_ERROR("%s Flow should not get to ccsValidate hence ccs flag is off\n", mName);
        return false;
    }
    // No result is taken here, so the counters cannot make the load fail; only the psync positions
    // can.
    ccsLoadIngressbytes(ccs);
    const uint32_t n = noOfSubs();
    // Bounded by both counts, so that the index stays inside mChildren even if fewer children
    // exist than noOfSubs() gives.
    for (size_t i = 0; i < n && i < mChildren.size(); ++i) {
        IShardSyncer* syncer = static_cast<IShardSyncer*>(mChildren[i]);
        redisReply* reply = nullptr;
        if (!ccsLoadChildPsyncInfo(ccs, syncer, &reply))
            return false;
        // The syncer reads straight from the reply's buffer, so the reply may be freed only after
        // this call. Keeping the result in a local lets one free serve both success and failure.
        const bool parsed = syncer->setPsyncInfo(reply->str, reply->len);
        freeReplyObject(reply);
        if (!parsed) {
            BLOG_ERROR("%s error while parsing psync_info of shard %s\n", mName, syncer->mName);
            return false;
        }
    }
    return true;
}
