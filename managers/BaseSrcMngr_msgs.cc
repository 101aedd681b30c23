// BaseSrcMngr: the message dispatch, the handlers both kinds of source share (establishment,
// connection, full-synchronisation barriers, disconnections, shutdown, detailed reports), the
// teardown of the shard syncers, and the alerts carried by messages. Main thread.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "runtime/syncer_exit.h"
#include "runtime/syncer_thread.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"
#include "syncers/IShardSyncer.h"

namespace {

// The five strings go in a fixed order: manager name, message, sender, required state, actual
// state. All are plain text, so the compiler cannot notice two that are swapped.
constexpr const char* NOT_IN_STATE = "%s asked to process msg %s from %s while state is not %s. state = %s\n";

}  // namespace

// One handler runs for each message, and the alert check follows it even when the type is unknown.
// A handler may change the state or free the sender, but it has to leave msg itself usable,
// because msg is read again after the switch.
void BaseSrcMngr::processMsg(MSG_msg_t& msg) {
    BLOG_INFO("SrcMngr %s [%s]: msg %s from %s\n", mName, syncer_state_to_name(mState), msg_type_to_name(msg.msg),
              msg.senderName());
    detailedReport("pre-process msg", LVL_DEBUG);
    switch (msg.msg) {
    case MSG_established: processMsgEstablished(msg); break;
    case MSG_establish_failed: processMsgEstablishFailed(msg); break;
    case ACTION_connect: processActionConnect(msg); break;
    case MSG_connected: processMsgConnected(msg); break;
    case ACTION_try_psync: processActionTryPsync(msg); break;
    case ACTION_try_full_sync: processActionTryFullSync(msg); break;
    case MSG_rdb_ready: processMsgRdbReady(msg); break;
    case MSG_rdb_feeding: processMsgRdbFeeding(msg); break;
    case MSG_feed_ready: processMsgFeedReady(msg); break;
    case MSG_feeding: processMsgFeeding(msg); break;
    case MSG_sync_failed: processMsgSyncFailed(msg); break;
    case MSG_partial_sync_failed: processMsgPartialSyncFailed(msg); break;
    case ACTION_rdb_feed: processActionRdbFeed(msg); break;
    case ACTION_feed: processActionFeed(msg); break;
    // Losing either end is handled alike; the handler forwards msg.msg unchanged, so the receiver
    // can still tell which end was lost.
    case MSG_dst_disconnected:
    case MSG_src_disconnected: processMsgDisconnected(msg); break;
    case MSG_src_disconnect_recovering: processMsgSrcDisconnectRecovering(msg); break;
    case ACTION_destruct: processActionDestruct(msg); break;
    case MSG_destruct_performed: processMsgDestructPerformed(msg); break;
    case ACTION_drain_dst: processActionDrainDst(msg); break;
    case MSG_drain_dst_timeout: processMsgDrainDstTimeout(msg); break;
    case MSG_drain_dst_completed: processMsgDrainDstCompleted(msg); break;
    case ACTION_shutdown: processActionShutdown(msg); break;
    case MSG_alert: processMsgAlert(msg); break;
    case ACTION_detail_report: processActionDetailReport(msg); break;
    case ACTION_verify_stale_replica: processActionVerifyStaleReplica(msg); break;
    default:
        BLOG_ERROR("SrcMngr %s asked to process msg of invalid type:%s\n", mName, msg_type_to_name(msg.msg));
        break;
    }
    // An alert may end the process, so it is looked at only after the handler has made its own
    // state changes and posts.
    handleAdditionalInfo(msg);
    detailedReport("post-process msg", LVL_DEBUG);
}

void BaseSrcMngr::detailedReport(const char* reason, int level) {
    // This runs twice for each message at debug level, so the level is tested before any of the
    // sizes are gathered.
    if (!log_level_enabled(level))
        return;
    BLOG(level,
         "%s detailedReport %s: state=%s mChildren.size()=%lu mEstablishedSet.size()=%lu mConnectedSet.size()=%lu "
         "mFullSyncPendingSet.size()=%lu mPsyncPendingSet.size()=%lu mRdbReadySet.size()=%lu "
         "mRdbFeedingSet.size()=%lu mFeedReadySet.size()=%lu mFeedingSet.size()=%lu mInDestruction.size()=%lu "
         "mPostDestructSet.size()=%lu mDrainingSet.size()=%lu mDrainedSet.size()=%lu mPsyncRetrySet.size()=%lu "
         "mInErrorSet.size()=%lu mSrcCtx=%p \n",
         mName, reason, syncer_state_to_name(mState), (unsigned long)mChildren.size(),
         (unsigned long)mEstablishedSet.size(), (unsigned long)mConnectedSet.size(),
         (unsigned long)mFullSyncPendingSet.size(), (unsigned long)mPsyncPendingSet.size(),
         (unsigned long)mRdbReadySet.size(), (unsigned long)mRdbFeedingSet.size(),
         (unsigned long)mFeedReadySet.size(), (unsigned long)mFeedingSet.size(), (unsigned long)mInDestruction.size(),
         (unsigned long)mPostDestructSet.size(), (unsigned long)mDrainingSet.size(),
         (unsigned long)mDrainedSet.size(), (unsigned long)mPsyncRetrySet.size(), (unsigned long)mInErrorSet.size(),
         (void*)mSrcCtx);
}

// Reports upward once each child has answered, whether well or badly. With 3 children, 2
// established and 1 in error give 2 + 1 == 3 and post MSG_establish_failed, while 2 established
// and none in error post nothing yet.
void BaseSrcMngr::processMsgEstablished(MSG_msg_t& msg) {
    // The sender is moved before the state is checked, so an answer that comes in another state
    // still changes the sets, although it reports nothing.
    mngr_move_sender(this, msg.sender, &mEstablishedSet);
    if (mState != st_clean) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
        return;
    }
    if (mEstablishedSet.size() == mChildren.size())
        postMsg(mReportTo, MSG_established, this, nullptr);
    else if (mEstablishedSet.size() + mInErrorSet.size() == mChildren.size())
        postMsg(mReportTo, MSG_establish_failed, this, nullptr);
}

// Unlike the success case, a wrong state is only logged here and the failure is still counted.
// Since this sender has just failed, a complete count can only mean failure, so there is no
// success branch; until then the sizes are logged to show who is still awaited.
void BaseSrcMngr::processMsgEstablishFailed(MSG_msg_t& msg) {
    if (mState != st_clean)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
    BLOG_ERROR("established of %s failed\n", msg.senderName());
    mngr_move_sender(this, msg.sender, &mInErrorSet);
    if (mEstablishedSet.size() + mInErrorSet.size() == mChildren.size())
        postMsg(mReportTo, MSG_establish_failed, this, nullptr);
    else
        BLOG_WARN("%s: mEstablishedSet.size() = %lu mInErrorSet.size() = %lu ,mChildren.size() = %lu\n", mName,
                  (unsigned long)mEstablishedSet.size(), (unsigned long)mInErrorSet.size(),
                  (unsigned long)mChildren.size());
}

void BaseSrcMngr::processActionConnect(MSG_msg_t& msg) {
    if (mState != st_clean)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
    // Whatever came with the action is handed on to the shard syncers; a wrong state has only been
    // logged and does not hold the connect back.
    sendMsgToAll(ACTION_connect, msg.additionalInfo);
}

void BaseSrcMngr::processMsgConnected(MSG_msg_t& msg) {
    if (mState != st_clean) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
        return;
    }
    // Here the state check comes first, so a late MSG_connected leaves the sets as they are.
    mngr_move_sender(this, msg.sender, &mConnectedSet);
    if (mConnectedSet.size() == noOfSubs()) {
        // With each expected shard in mConnectedSet, the sum that clearErrorsWhenSynced tests can
        // reach noOfSubs(), so errors from earlier attempts may be dropped before the source is
        // announced as connected.
        clearErrorsWhenSynced();
        setState(st_connected);
        postMsg(mReportTo, MSG_connected, this, nullptr);
    }
}

void BaseSrcMngr::processActionVerifyStaleReplica(MSG_msg_t&) {}

void BaseSrcMngr::processActionFeed(MSG_msg_t&) { sendMsgToAll(ACTION_feed, nullptr); }

void BaseSrcMngr::processActionTryFullSync(MSG_msg_t&) {
    setState(st_try_full_sync);
    // Shard syncers that answered a psync attempt start over from connected, so that the barrier
    // of the full synchronisation waits for every shard (a shard that never connected stays out).
    for (MSGRecipient* c : mChildren)
        if (c->mGroup == &mFeedReadySet || c->mGroup == &mRdbReadySet)
            moveToSet(c, &mConnectedSet);
    // A single shard has nothing to take turns with, so it uses the common path below. On the
    // gradual path nothing is sent unless all expected shards are connected.
    if (mGradual && noOfSubs() > 1) {
        // One shard at a time: the first connected one starts, the others follow as each feeds.
        if (mConnectedSet.size() == noOfSubs())
            sendMsgToOneInGroup(ACTION_try_full_sync, &mConnectedSet, nullptr);
        return;
    }
    sendMsgToAll(ACTION_try_full_sync, nullptr);
}

void BaseSrcMngr::processActionRdbFeed(MSG_msg_t& msg) {
    if (mState != st_rdb_ready)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_rdb_ready",
                   syncer_state_to_name(mState));
    if (mGradual && noOfSubs() != 1) {
        // The gradual mode started one shard only, so exactly one may be ready now. With any other
        // number the action is dropped and the state stays as it was.
        if (mRdbReadySet.size() != 1) {
            BLOG_ERROR("%s asked to process msg %s from %s while state is %s HOWEVER mRdbReadySet.size() = %lu "
                       "(should be 1)\n",
                       mName, msg_type_to_name(msg.msg), msg.senderName(), syncer_state_to_name(mState),
                       (unsigned long)mRdbReadySet.size());
            return;
        }
        // The new state is set before the send, because processMsgRdbFeeding goes by it when the
        // shard answers, and statusText then counts the shards still waiting in mConnectedSet.
        setState(st_gradual_fullsync);
        sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
        return;
    }
    setState(st_in_rdb);
    sendMsgToAll(ACTION_rdb_feed, nullptr);
}

void BaseSrcMngr::processMsgRdbFeeding(MSG_msg_t& msg) {
    // The state st_in_rdb is accepted for a single shard because processActionRdbFeed has already
    // set it by the time that shard reports.
    if (!(mState == st_rdb_ready || mState == st_gradual_fullsync || (mState == st_in_rdb && noOfSubs() == 1))) {
        BLOG_ERROR("%s asked to process msg %s from %s while state is not one of: %s, %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_rdb_ready", "st_gradual_fullsync",
                   syncer_state_to_name(mState));
        return;
    }
    // The move comes before the counts below, which include this sender. In gradual mode with 4
    // shards, the first report finds 1 feeding and 3 connected, 3 + 1 == 4, and is passed up; the
    // second finds at most 2 connected, so it is not.
    mngr_move_sender(this, msg.sender, &mRdbFeedingSet);
    if (mState == st_rdb_ready) {
        if (mRdbFeedingSet.size() == noOfSubs()) {
            setState(st_in_rdb);
            postMsg(mReportTo, MSG_rdb_feeding, this, nullptr);
        }
        return;
    }
    // In gradual mode the main manager hears of the first shard's transfer only.
    if (mRdbFeedingSet.size() == 1 && mConnectedSet.size() + 1 == mChildren.size())
        postMsg(mReportTo, MSG_rdb_feeding, this, nullptr);
}

void BaseSrcMngr::processMsgDisconnected(MSG_msg_t& msg) {
    // VerifyPlacement posts this message with the manager itself as sender, and then there is no
    // shard to move to the error set.
    if (msg.sender != nullptr && msg.sender != this)
        mngr_move_sender(this, msg.sender, &mInErrorSet);
    // While the tree is being taken down a lost connection is still recorded above, but it is not
    // reported as a new disconnection.
    if (mState == st_cleaning || mState == st_destructing)
        return;
    BLOG_WARN("%s forwarding to its mReportTo msg: %s (original msg sent from %s)\n", mName,
              msg_type_to_name(msg.msg), msg.senderName());
    // The additional info is not forwarded: an alert in msg is dealt with by handleAdditionalInfo
    // on this manager, right after this handler returns.
    postMsg(mReportTo, msg.msg, this, nullptr);
}

void BaseSrcMngr::processActionShutdown(MSG_msg_t&) {
    // Only a source in sync drains first: the drain is posted to itself and handled as a message
    // of its own. In st_shutdown nothing is left to do, and any other state ends the process at
    // once with status 0.
    if (mState == st_in_sync) {
        postMsg(this, ACTION_drain_dst, this, nullptr);
        return;
    }
    if (mState == st_shutdown)
        return;
    BLOG_WARN("exiting due to shutdown, psync info is unavailable for next run\n");
    syncer_exit(0, "exiting due to shutdown, psync info is unavailable for next run");
}

// The alert travels as additional info, and handleAdditionalInfo picks it up after this empty
// handler, so the message needs no work of its own.
void BaseSrcMngr::processMsgAlert(MSG_msg_t&) {}

void BaseSrcMngr::processActionDetailReport(MSG_msg_t&) {
    detailedReport("ACTION_detail_report", LVL_INFO);
    sendMsgToAll(ACTION_detail_report, nullptr);
}

// With false, an alert that isRecoverableAlert rejects ends the process with status 4; with true,
// handleAdditionalInfo would request GC mode instead.
bool BaseSrcMngr::canTolerateAlert(const SyncerAlert*) { return false; }

void BaseSrcMngr::handleAdditionalInfo(MSG_msg_t& msg) {
    if (msg.additionalInfo == nullptr || msg.additionalInfo->getType() != MSG_INFO_ALERT)
        return;
    const SyncerAlert* alert = static_cast<const SyncerAlert*>(msg.additionalInfo);
    // Delivery and the status write come before the verdict, since the process may end a few lines
    // below and get no later chance to do them.
    mngr_deliver_alert(this, alert);
    mngr_write_status_after_alert();
    BLOG_WARN("%s got alert: '%s'", mName, alert->toString().c_str());
    if (isRecoverableAlert(alert))
        return;
    if (!canTolerateAlert(alert)) {
        // A plain exit: no exit event. _exit, so no static destructor runs under live workers.
        BLOG_CRIT("%s cannot tolerate alert %s: exiting with status 4\n", mName, alert->name());
        // _exit does not flush the stdio buffers, so log text still held there would be lost
        // without this.
        fflush(nullptr);
        _exit(4);
    }
    g_gcModeRequested = true;
}

void BaseSrcMngr::clearErrorsWhenSynced() {
    const uint32_t subs = noOfSubs();
    // Shards in other sets, such as pending, draining, retrying or in error, keep the sum below
    // the expected count. With 3 shards, 2 feeding and 1 waiting for a psync retry, 2 != 3 and the
    // errors stay.
    if (subs == 0 || mRdbFeedingSet.size() + mConnectedSet.size() + mFeedingSet.size() != subs || mSrcCtx == nullptr)
        return;
    mngr_clear_synced_alerts(this);
}

bool BaseSrcMngr::resetPsyncInfo() {
    mHavePsyncInfo = false;
    // A mismatch is only logged; the positions of the children that do exist are dropped all the
    // same.
    if (mChildren.size() != noOfSubs())
        BLOG_WARN("Number of children (%u) does not match noOfSubs() (%u)", (unsigned)mChildren.size(), noOfSubs());
    for (MSGRecipient* c : mChildren)
        static_cast<IShardSyncer*>(c)->resetPsyncInfo();
    return true;
}

// ---- Teardown ----

void BaseSrcMngr::processActionDestruct(MSG_msg_t& msg) {
    if (!mngr_begin_destruct(this, msg))
        return;
    // Without children no MSG_destruct_performed will come in to finish the teardown, so its last
    // steps are done here.
    if (mChildren.empty()) {
        resetConnections();
        setState(st_ready_for_destrcruction);
        postMsg(mReportTo, MSG_destruct_performed, this, nullptr);
        return;
    }
    mngr_destruct_children(this);
}

void BaseSrcMngr::deleteSyncer(IShardSyncer* syncer) {
    // The pointer is taken first because mThread cannot be read once the syncer is deleted.
    SyncerThread* thread = syncer->mThread;
    if (thread != nullptr && thread != mThread) {
        // The worker may still be running code of the syncer, so it has to end before either
        // object is freed. The main thread waits here until it does.
        thread->join();
        delete syncer;
        delete thread;
    } else {
        delete syncer;  // a delegate shares the main thread
    }
}

// Removes one shard syncer from the maps, the byte totals and mChildren before freeing it, so that
// no later tick or message reaches a dead pointer through them. When the last child is gone, the
// manager reports its own teardown.
void BaseSrcMngr::processMsgDestructPerformed(MSG_msg_t& msg) {
    if (mState != st_destructing) {
        BLOG_ERROR("%s got a MSG_destruct_performed while not in st_destructing. Bad flow sender: %s\n", mName,
                   msg.senderName());
        return;
    }
    BLOG_WARN("%s: %s is ready for destruction. performing delete.\n", mName, msg.senderName());
    // A copy, because the name is still logged after the syncer that owns it has been deleted.
    const std::string senderName = msg.senderName();
    IShardSyncer* syncer = childSyncer(msg.sender);
    if (syncer == nullptr) {
        BLOG_ERROR("%s got a msg MSG_destruct_performed from %s which is not a child!\n", mName, senderName.c_str());
    } else {
        const std::string hslot = syncer->getHslotRange();
        for (auto it = mSyncersByHslot.begin(); it != mSyncersByHslot.end();)
            it = it->first == hslot ? mSyncersByHslot.erase(it) : std::next(it);
        // A drain clock or a retry record never outlives its shard syncer: a drain cut by the
        // teardown must not time out later, and a new syncer at this address starts afresh.
        mDrainStartTimes.erase(syncer);
        mPsyncRetries.erase(syncer);
        mPsyncRetryTimes.erase(syncer);
        // What the syncer received stays counted: the source row's ingress counters never go
        // backwards across a restart (a later store load still replaces the bases).
        SyncerStat st;
        // The counters have to be read before the delete. With a base of 100 and 40 bytes received
        // here, the row showed 140; the base becomes 140 and the row stays there once this child
        // no longer adds its share.
        syncer->getSyncerStat(st);
        mIngressBytesBase += st.srcStats.ingress_bytes;
        mIngressBytesDecompressedBase += st.srcStats.ingress_bytes_decompressed;
        for (auto it = mChildren.begin(); it != mChildren.end(); ++it) {
            if (*it == syncer) {
                mChildren.erase(it);
                break;
            }
        }
        msg.sender = nullptr;  // the message outlives the syncer until processMsg returns
        deleteSyncer(syncer);
        BLOG_WARN("%s: deletion of %s performed successfully\n", mName, senderName.c_str());
    }
    if (mChildren.empty()) {
        resetConnections();
        setState(st_ready_for_destrcruction);
        postMsg(mReportTo, MSG_destruct_performed, this, nullptr);
    }
}
