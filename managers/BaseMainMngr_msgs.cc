// BaseMainMngr: the message dispatch, the handlers both modes share (establishment, connection of
// the tree, disconnections, shard-map changes, reports), the alerts carried by any message, and the
// clearing of errors once the tree is synchronised. Main thread.
#include <hiredis/hiredis.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "runtime/syncer_exit.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"

namespace {

// Arguments: manager name, message, sender, expected state, current state.
constexpr const char* NOT_IN_STATE = "%s asked to process msg %s from %s while state is not %s. state = %s\n";

}  // namespace

// Runs one message through its handler, then through handleAdditionalInfo, whatever its type. The
// handler goes first: in st_clean, for example, a MSG_dst_disconnected carrying an alert has
// already queued its ACTION_destruct when the alert decides whether the process may go on.
void BaseMainMngr::processMsg(MSG_msg_t& msg) {
    BLOG_INFO("BaseMainMngr %s [%s]: msg %s from %s\n", mName, syncer_state_to_name(mState),
              msg_type_to_name(msg.msg), msg.senderName());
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
    case MSG_dst_disconnected:
    case MSG_src_disconnected: processMsgDisconnected(msg); break;
    case MSG_shard_info_changed: processMsgShardInfoChanged(msg); break;
    case ACTION_destruct: processActionDestruct(msg); break;
    case MSG_destruct_performed: processMsgDestructPerformed(msg); break;
    case MSG_drain_dst_timeout: processMsgDrainDstTimeout(msg); break;
    case MSG_drain_dst_completed: processMsgDrainDstCompleted(msg); break;
    case MSG_timer_notification: processMsgTimerNotification(msg); break;
    case ACTION_shutdown: processActionShutdown(msg); break;
    case MSG_alert: break;  // the attachment is handled below
    case ACTION_detail_report: processActionDetailReport(msg); break;
    case ACTION_reconfigure: processActionReconfigure(msg); break;
    case MSG_consistent_answer: processMsgConsistentAnswer(msg); break;
    case ACTION_handle_signal: processActionHandleSignal(msg); break;
    default:
        BLOG_ERROR("BaseMainMngr %s asked to process msg of invalid type:%s\n", mName, msg_type_to_name(msg.msg));
        break;
    }
    handleAdditionalInfo(msg);
    detailedReport("post-process msg", LVL_DEBUG);
}

// Counts the reports of the children; the last one decides. With three children, three established
// post ACTION_connect, two established and one failed post ACTION_destruct, and two reports in all
// post nothing yet.
void BaseMainMngr::processMsgEstablished(MSG_msg_t& msg) {
    mngr_move_sender(this, msg.sender, &mEstablishedSet);
    if (mState != st_clean) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
        return;
    }
    if (mEstablishedSet.size() == mChildren.size())
        postMsg(this, ACTION_connect, this, nullptr);
    else if (mEstablishedSet.size() + mInErrorSet.size() == mChildren.size())
        postMsg(this, ACTION_destruct, this, nullptr);
}

// The counterpart of processMsgEstablished: whichever report comes last, good or bad, finds the
// sum equal to the number of children, so a mixed result leads to a restart. A wrong state is only
// logged here.
void BaseMainMngr::processMsgEstablishFailed(MSG_msg_t& msg) {
    updateStatus(false, true);
    if (mState != st_clean)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
    BLOG_ERROR("established of %s failed\n", msg.senderName());
    mngr_move_sender(this, msg.sender, &mInErrorSet);
    if (mEstablishedSet.size() + mInErrorSet.size() == mChildren.size()) {
        BLOG_WARN("%s: ACTION_destruct sent\n", mName);
        postMsg(this, ACTION_destruct, this, nullptr);
    } else {
        BLOG_WARN("%s: mEstablishedSet.size() = %lu mInErrorSet.size() = %lu ,mChildren.size() = %lu\n", mName,
                  (unsigned long)mEstablishedSet.size(), (unsigned long)mInErrorSet.size(),
                  (unsigned long)mChildren.size());
    }
}

// The manager's own destination connection comes first, then the mode's preparation, then the
// stored positions, and last the children. A failure of the first two posts MSG_dst_disconnected
// to itself, and processMsgDisconnected turns that into a restart of the tree.
void BaseMainMngr::processActionConnect(MSG_msg_t& msg) {
    if (mState != st_clean)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean",
                   syncer_state_to_name(mState));
    if (!connectToDst(DST_CLIENT_NAME, &mDstCtx)) {
        BLOG_ERROR("%s cant connect to destination\n", mName);
        SyncerAlert* alert = syncer_alert_control::factory::general_error("BDB", mCcsUid);
        postMsg(this, MSG_dst_disconnected, this, alert);
        delete alert;
        mErrors.add(SyncerErrors::Entry(10, 1, "general-error", "cannot connect to dst"));
        return;
    }
    SyncerAlert* alert = nullptr;
    std::string errorText;
    if (!postConnectToDest(&alert, &errorText)) {
        postMsg(this, MSG_dst_disconnected, this, alert);
        delete alert;
        if (!errorText.empty())
            mErrors.add(SyncerErrors::Entry(10, 1, "general-error", errorText.c_str()));
        return;
    }
    // Not fatal: without the stored positions the sources can still do a full synchronisation.
    if (!loadStoredState())
        BLOG_WARN("Cant connect to ccs, would be force to perform full sync\n");
    connectChildren();
}

void BaseMainMngr::connectChildren() { sendMsgToAll(ACTION_connect, nullptr); }

void BaseMainMngr::processMsgConsistentAnswer(MSG_msg_t&) {}

void BaseMainMngr::processActionFeed(MSG_msg_t&) { sendMsgToAll(ACTION_feed, nullptr); }

void BaseMainMngr::processActionTryPsync(MSG_msg_t&) {
    setState(st_try_psync);
    sendMsgToAll(ACTION_try_psync, nullptr);
}

// A report from a child moves it to the error set; one from the manager itself, such as the failed
// connect of processActionConnect, has no child to move. In st_cleaning or st_destructing the
// restart is already under way, so nothing more is posted.
void BaseMainMngr::processMsgDisconnected(MSG_msg_t& msg) {
    updateStatus(false, true);
    if (msg.sender != nullptr && msg.sender != this)
        mngr_move_sender(this, msg.sender, &mInErrorSet);
    if (mState == st_cleaning || mState == st_destructing)
        return;
    // exitOnFailureInShutdown does not return, so no restart is queued below.
    if (mState == st_shutdown)
        exitOnFailureInShutdown(msg);
    BLOG_WARN("%s initiate ACTION_destruct since it got %s from %s\n", mName, msg_type_to_name(msg.msg),
              msg.senderName());
    postMsg(this, ACTION_destruct, this, nullptr);
}

// The sender is not moved to the error set, since it has not failed; but a change in one source's
// shard map restarts the entire tree.
void BaseMainMngr::processMsgShardInfoChanged(MSG_msg_t& msg) {
    if (mState == st_destructing)
        return;
    if (mState == st_shutdown)
        exitOnFailureInShutdown(msg);
    BLOG_WARN("%s since shard map of %s has changed we have to restart syncing process, sending distruct action\n",
              mName, msg.senderName());
    postMsg(this, ACTION_destruct, this, nullptr);
}

void BaseMainMngr::processActionDetailReport(MSG_msg_t&) {
    detailedReport("ACTION_detail_report", LVL_INFO);
    sendMsgToAll(ACTION_detail_report, nullptr);
}

bool BaseMainMngr::canRecoverByGCMode(const SyncerAlert*) { return false; }

bool BaseMainMngr::postConnectToDest(SyncerAlert**, std::string*) { return true; }

// Delivers the alert and writes the status before deciding, so both are done when the process ends
// here. Then there are three outcomes: a recoverable alert lets it go on, one that
// garbage-collection mode may cure sets a flag, any other exits with status 4. updateStatus may
// itself end the process for a current error above priority 50.
void BaseMainMngr::handleAdditionalInfo(MSG_msg_t& msg) {
    if (msg.additionalInfo == nullptr || msg.additionalInfo->getType() != MSG_INFO_ALERT)
        return;
    const SyncerAlert* alert = static_cast<const SyncerAlert*>(msg.additionalInfo);
    mngr_deliver_alert(this, alert);
    updateStatus(false, false);
    BLOG_WARN("%s got alert: '%s'", mName, alert->toString().c_str());
    if (isRecoverableAlert(alert))
        return;
    if (canRecoverByGCMode(alert)) {
        // Only a request: the mode starts when a later mainInit sees the flag with peerReplication
        // on.
        g_gcModeRequested = true;
        return;
    }
    syncer_exit(4, "unrecoverable_alert");
}

void BaseMainMngr::clearErrorsWhenSynced() {
    const uint32_t subs = noOfSubs();
    // Each source must be feeding or feeding its RDB: with 3 subs, 2 in mFeedingSet and 1 in
    // mRdbFeedingSet pass. Without the zero test an empty configuration would pass as 0 == 0.
    if (subs == 0 || mFeedingSet.size() + mRdbFeedingSet.size() != subs || mDstCtx == nullptr)
        return;
    mngr_clear_synced_alerts(this);
}

bool BaseMainMngr::resetPsyncInfo() {
    mHavePsyncInfo = false;
    // The child's call must stand left of `&&`: with `all` first, one false would short-circuit
    // and the remaining children would not be reset.
    bool all = true;
    for (MSGRecipient* c : mChildren)
        all = static_cast<BaseSrcMngr*>(c)->resetPsyncInfo() && all;
    return all;
}
