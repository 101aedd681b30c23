// PeerMainMngr: the synchronisation handlers of the tree (partial or full per source), the
// teardown with the positions written first, the stale flag in the row and the report, the store
// hooks (loads, removal of positions, the detailed report stored under "syncer_state:<db>") and
// garbage-collection mode's hooks. Main thread.
#include <hiredis/hiredis.h>
#include <json/json.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/GCMngr.h"
#include "managers/PeerMainMngr.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "managers/peer_mngr_common.h"
#include "runtime/msg_protocols_info.h"

namespace {

// Takes five strings in this order: manager name, message type, sender, the one expected state and
// the current state.
constexpr const char* NOT_IN_STATE = "%s asked to process msg %s from %s while state is not %s. state = %s\n";

}  // namespace

// Source managers copy the protocol and featureset versions out of this message in
// PeerSrcMngr::processActionConnect and later use them for the stale-replica query and for judging
// alerts.
void PeerMainMngr::connectChildren() {
    MSG_protocolsInfo info(mSupportedProtocolVersion, mProtocolVersion, mFeaturesetVersion);
    sendMsgToAll(ACTION_connect, &info);
}

// The state changes before the broadcast because processMsgRdbReady drops answers that arrive
// outside st_try_full_sync and st_try_psync.
void PeerMainMngr::processActionTryFullSync(MSG_msg_t&) {
    setState(st_try_full_sync);
    sendMsgToAll(ACTION_try_full_sync, nullptr);
}

// Collects the sources whose partial synchronisation was accepted. Nothing is sent until each
// source has answered, either here or in processMsgRdbReady; whichever answer comes last triggers
// the next step.
void PeerMainMngr::processMsgFeedReady(MSG_msg_t& msg) {
    if (mState != st_try_psync) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_try_psync",
                   syncer_state_to_name(mState));
        // The sender is recorded even in an unexpected state, so the sets still show where it
        // stands, but no action follows.
        mngr_move_sender(this, msg.sender, &mFeedReadySet);
        return;
    }
    mngr_move_sender(this, msg.sender, &mFeedReadySet);
    // With 3 sources, 3 feed-ready ones move the whole manager on to st_feed_ready. With 2
    // feed-ready and 1 RDB-ready the sum is also 3, but each group then gets its own action and
    // the state stays st_try_psync.
    if (mFeedReadySet.size() == noOfSubs()) {
        setState(st_feed_ready);
        postMsg(this, ACTION_feed, this, nullptr);
    } else if (mFeedReadySet.size() + mRdbReadySet.size() == noOfSubs()) {
        sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
        sendMsgToGroup(ACTION_feed, &mFeedReadySet);
    }
}

void PeerMainMngr::processMsgRdbReady(MSG_msg_t& msg) {
    // This runs before the state check, so an outstanding connection alert sets the flag even when
    // the message itself is dropped below.
    if (mAlerts.find(SYNCER_ALERT_CONNECTION) != mAlerts.end())
        mFullResync = true;
    if (mState != st_try_full_sync && mState != st_try_psync) {
        // A late answer during teardown is dropped without a log line.
        if (mState != st_destructing)
            BLOG_WARN("%s asked to process msg %s from %s while state is neither %s nor %s. state = %s\n", mName,
                      msg_type_to_name(msg.msg), msg.senderName(), "st_try_full_sync", "st_try_psync",
                      syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mRdbReadySet);
    // Some source has not answered yet; its own message will bring the flow back here or to
    // processMsgFeedReady.
    if (mRdbReadySet.size() + mFeedReadySet.size() != noOfSubs())
        return;
    if (mRdbReadySet.size() < noOfSubs())
        BLOG_ERROR("%s strange flow. while in %s some children returned as feed ready as if partial sync action were "
                   "performed\n",
                   mName, syncer_state_to_name(mState));
    // After a full-sync request the step goes through st_rdb_ready and a message to itself, since
    // processActionRdbFeed accepts no other state. After a partial attempt the two groups are
    // addressed directly and the state is left to the first MSG_rdb_feeding.
    if (mState == st_try_full_sync) {
        setState(st_rdb_ready);
        postMsg(this, ACTION_rdb_feed, this, nullptr);
    } else {
        sendMsgToGroup(ACTION_feed, &mFeedReadySet);
        sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
    }
}

// The state check lets the broadcast happen once per round: a repeated action finds st_in_rdb and
// is only logged.
void PeerMainMngr::processActionRdbFeed(MSG_msg_t& msg) {
    if (mState != st_rdb_ready) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_rdb_ready",
                   syncer_state_to_name(mState));
        return;
    }
    setState(st_in_rdb);
    sendMsgToAll(ACTION_rdb_feed, nullptr);
}

// The first source to report moves the manager to st_in_rdb, which is why that state is accepted
// for the others. The status is updated only when the set holds all sources.
void PeerMainMngr::processMsgRdbFeeding(MSG_msg_t& msg) {
    if (mState != st_try_full_sync && mState != st_try_psync && mState != st_in_rdb) {
        BLOG_ERROR("%s asked to process msg %s from %s while state is not one of: %s, %s, %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_try_full_sync", "st_try_psync", "st_in_rdb",
                   syncer_state_to_name(mState));
        return;
    }
    setState(st_in_rdb);
    mngr_move_sender(this, msg.sender, &mRdbFeedingSet);
    if (mRdbFeedingSet.size() == noOfSubs())
        updateStatus(false, true);
}

// Completes the synchronisation. With 3 sources, 2 feeding change only the set; the third switches
// the state to st_in_sync.
void PeerMainMngr::processMsgFeeding(MSG_msg_t& msg) {
    if (mState != st_try_full_sync && mState != st_try_psync && mState != st_in_rdb) {
        BLOG_ERROR("%s asked to process msg %s from %s while state is not one of %s, %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_try_psync", "st_in_rdb",
                   syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mFeedingSet);
    if (mFeedingSet.size() == noOfSubs()) {
        // Cleared before the status update because updateCCSTable derives stale_status from this
        // flag.
        mDstStale = false;
        setState(st_in_sync);
        updateStatus(false, true);
    }
}

// One failed source takes down the whole tree, not just its own branch. Once teardown runs,
// further failures are ignored so that no second ACTION_destruct is posted.
void PeerMainMngr::processMsgSyncFailed(MSG_msg_t& msg) {
    if (mState == st_destructing)
        return;
    BLOG_WARN("%s asked to process msg:%s from %s !!\n", mName, msg_type_to_name(msg.msg), msg.senderName());
    postMsg(this, ACTION_destruct, this, nullptr);
}

// Not expected at this level, so it is logged and neither the state nor a set changes.
void PeerMainMngr::processMsgPartialSyncFailed(MSG_msg_t&) {
    BLOG_ERROR("%s [%s]: STRANGE got MSG_partial_sync_failed", mName, syncer_state_to_name(mState));
}

void PeerMainMngr::processActionDestruct(MSG_msg_t& msg) {
    // The check keeps a repeated ACTION_destruct from updating the status again while teardown is
    // running; the base handler still gets each one.
    if (mState != st_destructing)
        updateStatus(true, true);  // the positions go out before the tree is torn down
    BaseMainMngr::processActionDestruct(msg);
}

// PeerSrcMngr::canTolerateAlert asks the same helper with the version it received on connect, so
// both levels judge an alert by one rule.
bool PeerMainMngr::canRecoverByGCMode(const SyncerAlert* alert) {
    return peer_gc_mode_can_handle(alert, mFeaturesetVersion);
}

bool PeerMainMngr::ccsGetInitialData(redisContext* ccs) {
    if (!GlobalCTX::st_config->ccsLog) {
        BLOG_ERROR("%s Flow should not get to ccsValidate hence ccs flag is off\n", mName);
        return false;
    }
    // Each source is asked even after another failed, because each loads the positions of its own
    // shards.
    uint32_t failed = 0;
    for (MSGRecipient* c : mChildren)
        failed += static_cast<BaseSrcMngr*>(c)->ccsGetInitialData(ccs) ? 0 : 1;
    // One successful source is enough: 2 failures out of 3 give true, 3 out of 3 give false.
    // Without sources the result is false.
    return failed != noOfSubs();
}

bool PeerMainMngr::dropCcsPsyncInfo(std::vector<std::string>& keys) {
    BaseMainMngr::dropCcsPsyncInfo(keys);
    // The answer is true whatever the base call did with the keys.
    return true;
}

void PeerMainMngr::updateCCSTable(const char* now, bool writePsyncInfo) {
    BaseMainMngr::updateCCSTable(now, writePsyncInfo);
    // Written on each update, with or without positions.
    mCcsTable.fields["stale_status"] = mDstStale ? "true" : "false";
}

void PeerMainMngr::fillDetailedReport(Json::Value& report) {
    BaseMainMngr::fillDetailedReport(report);
    // A JSON boolean here, while the row holds the text "true" or "false".
    report["mDstStale"] = mDstStale;
}

void PeerMainMngr::detailedReport(const char* reason, int level) {
    // Checked first so that a disabled level does not pay for gathering the arguments.
    if (!log_level_enabled(level))
        return;
    BLOG(level,
         "%s detailedReport %s: state=%s mChildren.size()=%lu mEstablishedSet.size()=%lu mConnectedSet.size()=%lu "
         "mRdbReadySet.size()=%lu mRdbFeedingSet.size()=%lu mFeedReadySet.size()=%lu mFeedingSet.size()=%lu "
         "mInDestruction.size()=%lu mPostDestructSet.size()=%lu mDrainedSet.size()=%lu mInErrorSet.size()=%lu "
         "mDstCtx=%p stale_status=%s\n",
         mName, reason, syncer_state_to_name(mState), (unsigned long)mChildren.size(),
         (unsigned long)mEstablishedSet.size(), (unsigned long)mConnectedSet.size(),
         (unsigned long)mRdbReadySet.size(), (unsigned long)mRdbFeedingSet.size(),
         (unsigned long)mFeedReadySet.size(), (unsigned long)mFeedingSet.size(), (unsigned long)mInDestruction.size(),
         (unsigned long)mPostDestructSet.size(), (unsigned long)mDrainedSet.size(),
         (unsigned long)mInErrorSet.size(), (void*)mDstCtx, mDstStale ? "true" : "false");
}

void PeerMainMngr::WriteDetailedReportToCCS(const Json::Value& report) {
    if (mCcsCtx == nullptr) {
        BLOG_WARN("Skipping because there is no ccs\n");
        return;
    }
    // The caller's report is const, so the time is blanked in a copy.
    Json::Value copy = report;
    copy["TimeFormatted"] = "";
    Json::FastWriter writer;
    std::string text = writer.write(copy);
    // FastWriter ends its text with a newline, which should not become part of the stored value.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string key = std::string("syncer_state:") + mCcsUid.str_rep;
    // Passing arguments with explicit lengths sends the JSON as one value; its spaces, quotes and
    // percent signs are not interpreted as command format.
    const char* argv[] = {"set", key.c_str(), text.c_str()};
    const size_t lens[] = {3, key.size(), text.size()};
    auto* reply = static_cast<redisReply*>(redisCommandArgv(mCcsCtx, 3, argv, lens));
    // A null reply means the command failed on the connection; there is then nothing to log from
    // or to free.
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR)
        BLOG_WARN("error reply: '%s' to command 'set %s %s' \n", reply->str, key.c_str(), text.c_str());
    if (reply != nullptr)
        freeReplyObject(reply);
}

void PeerMainMngr::onGCModeFinished() {
    // The destination left its out-of-memory latch. Called from inside the GCMngr's own timer
    // callback, which touches nothing of it after this returns. The next connect kills old links
    // and lifts the latch again, and the tree restarts.
    if (mGCMngr != nullptr) {
        // Stopped before it is deleted, and the pointer is cleared so that a second call skips
        // this block.
        mGCMngr->stop();
        delete mGCMngr;
        mGCMngr = nullptr;
    }
    // Both flags are set before the notification is posted, so its handler already sees them.
    g_firstDstConnect = true;
    g_gcModeRequested = false;
    postMsg(this, MSG_timer_notification, this, nullptr);
}
