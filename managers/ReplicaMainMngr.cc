// ReplicaMainMngr: construction, the report line, the store load of the sources, the mode's
// handlers of the synchronisation flow (connect, psync attempt, full synchronisation, RDB transfer,
// feeding, gradual source mode) and the destination flush. Main thread.
#include "managers/ReplicaMainMngr.h"

#include <hiredis/hiredis.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_common.h"
#include "runtime/syncer_thread.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"

namespace {

// These formats are shared by several handlers, so the order of the arguments at each use must
// match the placeholders: own name, message, sender, the expected state or states, then the actual
// state last.
constexpr const char* NOT_IN_STATE = "%s asked to process msg %s from %s while state is not %s. state = %s\n";
constexpr const char* NOT_ONE_OF_THREE = "%s asked to process msg %s from %s while state is neither %s nor %s nor %s. state = %s\n";
constexpr const char* NOT_ONE_READY =
    "%s asked to process msg %s from %s while state is %s HOWEVER mRdbReadySet.size() = %lu (should be 1)\n";

const char* stateName(uint32_t s) { return syncer_state_to_name(s); }

}  // namespace

// Does everything except run the loop, so that a subclass can drive the handlers by itself. Only
// the exact value 1 of gradual_src_mode turns gradual mode on.
ReplicaMainMngr::ReplicaMainMngr(NoLoop) {
    snprintf(mName, sizeof(mName), "ReplicaMainMngrMAIN");
    mGradualSrc = GlobalCTX::st_config->gradual_src_mode == 1;
}

// Returns only when the loop ends. While the loop runs inside this constructor, virtual calls stop
// at this class: overrides of a further derived class would not be reached, so such a class has to
// build on the NoLoop constructor instead.
ReplicaMainMngr::ReplicaMainMngr() : ReplicaMainMngr(NoLoop{}) { mMainThread->run(); }

ReplicaMainMngr::~ReplicaMainMngr() = default;

// With a single source there is nothing to take turns, so the flag alone is not enough: the
// ordinary flow is used unless there are at least two sources.
bool ReplicaMainMngr::gradual() { return mGradualSrc && noOfSubs() > 1; }

void ReplicaMainMngr::detailedReport(const char* reason, int level) {
    BLOG(level,
         "%s detailedReport %s: state=%s mChildren.size()=%lu mEstablishedSet.size()=%lu mConnectedSet.size()=%lu "
         "mRdbReadySet.size()=%lu mRdbFeedingSet.size()=%lu mFeedReadySet.size()=%lu mFeedingSet.size()=%lu "
         "mInDestruction.size()=%lu mPostDestructSet.size()=%lu mDrainedSet.size()=%lu mInErrorSet.size()=%lu "
         "mDstCtx=%p\n",
         mName, reason, stateName(mState), (unsigned long)mChildren.size(), (unsigned long)mEstablishedSet.size(),
         (unsigned long)mConnectedSet.size(), (unsigned long)mRdbReadySet.size(), (unsigned long)mRdbFeedingSet.size(),
         (unsigned long)mFeedReadySet.size(), (unsigned long)mFeedingSet.size(), (unsigned long)mInDestruction.size(),
         (unsigned long)mPostDestructSet.size(), (unsigned long)mDrainedSet.size(), (unsigned long)mInErrorSet.size(),
         (void*)mDstCtx);
}

// Stops at the first source that fails; the sources before it keep what they have loaded. The cast
// relies on the children of the main manager being source managers.
bool ReplicaMainMngr::ccsGetInitialData(redisContext* ccs) {
    if (!GlobalCTX::st_config->ccsLog) {
        BLOG_ERROR("%s Flow should not get to ccsValidate hence ccs flag is off\n", mName);
        return false;
    }
    for (MSGRecipient* c : mChildren)
        if (!static_cast<BaseSrcMngr*>(c)->ccsGetInitialData(ccs))
            return false;
    return true;
}

// A barrier over all sources: nothing starts until the last one has connected. A message that
// arrives outside st_clean is logged and dropped without moving its sender.
void ReplicaMainMngr::processMsgConnected(MSG_msg_t& msg) {
    if (mState != st_clean) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_clean", stateName(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mConnectedSet);
    if (mConnectedSet.size() != noOfSubs())
        return;
    setState(st_connected);
    mWaitSec = 1;
    // Posted to the manager itself rather than called, so the next phase runs as a message of its
    // own. With loaded positions the cheaper partial synchronisation is tried first.
    postMsg(this, mHavePsyncInfo ? ACTION_try_psync : ACTION_try_full_sync, this, nullptr);
}

void ReplicaMainMngr::fallBackToFullSync() {
    // A source left in the feed-ready set would never be asked to transfer, yet count in the
    // RDB barrier: the destination would be flushed while that source's data never comes.
    for (RecipientSet* set : {&mFeedReadySet, &mRdbReadySet}) {
        // moveToSet takes the member out of the set it is in, so the loop walks a copy; iterating
        // the live set while it shrinks would invalidate the iterator.
        RecipientSet members = *set;
        for (MSGRecipient* m : members)
            moveToSet(m, &mConnectedSet);
    }
    // The positions are dropped before the full synchronisation is requested, as the tree no
    // longer continues from them. By now the sources are back in mConnectedSet, which gradual mode
    // needs: processActionTryFullSync asks a source there only when that set is complete.
    resetPsyncInfo();
    postMsg(this, ACTION_try_full_sync, this, nullptr);
}

// Outside st_try_psync the message is logged and the sender is still moved, but the barrier below
// is not evaluated.
void ReplicaMainMngr::processMsgFeedReady(MSG_msg_t& msg) {
    if (mState != st_try_psync)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_try_psync",
                   stateName(mState));
    mngr_move_sender(this, msg.sender, &mFeedReadySet);
    if (mState != st_try_psync)
        return;
    const uint32_t n = noOfSubs();
    // Partial synchronisation is all or nothing. With three sources, three feed-ready ones start
    // feeding; two feed-ready and one RDB-ready fall back to a full synchronisation; one of each
    // means that the third answer is still awaited.
    if (mFeedReadySet.size() == n) {
        setState(st_feed_ready);
        postMsg(this, ACTION_feed, this, nullptr);
    } else if (mFeedReadySet.size() + mRdbReadySet.size() == n) {
        fallBackToFullSync();
    }
}

void ReplicaMainMngr::processMsgRdbReady(MSG_msg_t& msg) {
    // Noted ahead of the state check, so a pending connection alert requests the full
    // resynchronisation even when the message itself is then dropped.
    if (getAlert(mAlerts, SYNCER_ALERT_CONNECTION) != nullptr)
        mFullResync = true;
    // During destruction late answers are expected and are dropped without a warning.
    if (mState != st_try_full_sync && mState != st_try_psync && mState != st_gradual_src) {
        if (mState != st_destructing)
            BLOG_WARN(NOT_ONE_OF_THREE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_try_full_sync",
                      "st_try_psync", "st_gradual_src", stateName(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mRdbReadySet);
    // A later source of a gradual run is ready. It gets ACTION_rdb_feed directly and not through
    // processActionRdbFeed, which would flush the destination again and wipe what the earlier
    // sources have already transferred. The set must hold this source alone, because earlier ones
    // have moved on to the feeding sets.
    if (mState == st_gradual_src) {
        if (mRdbReadySet.size() == 1)
            sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
        else
            BLOG_ERROR(NOT_ONE_READY, mName, msg_type_to_name(msg.msg), msg.senderName(), stateName(mState),
                       (unsigned long)mRdbReadySet.size());
        return;
    }
    const uint32_t n = noOfSubs();
    // Every source has answered, in one way or the other.
    if (mRdbReadySet.size() + mFeedReadySet.size() == n) {
        if (mRdbReadySet.size() < n)
            BLOG_ERROR("%s strange flow. while in %s some children returned as feed ready as if partial sync action "
                       "were performed\n",
                       mName, stateName(mState));
        // In a full synchronisation the transfer can begin. In a psync attempt at least one source
        // cannot continue, so all of them start over with a full synchronisation, even if every
        // one reported RDB-ready.
        if (mState == st_try_full_sync) {
            setState(st_rdb_ready);
            postMsg(this, ACTION_rdb_feed, this, nullptr);
        } else {
            fallBackToFullSync();
        }
        return;
    }
    // Gradual source mode starts the first source's transfer early only in a full
    // synchronisation: during a psync attempt the flush would wipe what the others continue from.
    if (gradual() && mState == st_try_full_sync && mRdbReadySet.size() == 1 && mConnectedSet.size() == n - 1) {
        setState(st_rdb_ready);
        postMsg(this, ACTION_rdb_feed, this, nullptr);
    }
}

// Without gradual mode all sources are asked at once. In gradual mode one source is asked here,
// and processMsgFeeding asks the next each time a source has begun to feed.
void ReplicaMainMngr::processActionTryFullSync(MSG_msg_t&) {
    setState(st_try_full_sync);
    if (!gradual()) {
        sendMsgToAll(ACTION_try_full_sync, nullptr);
        return;
    }
    if (mConnectedSet.size() == noOfSubs())
        sendMsgToOneInGroup(ACTION_try_full_sync, &mConnectedSet, nullptr);
}

// The one place where the destination is flushed, before any source is told to transfer. Entering
// st_in_rdb first means that a second ACTION_rdb_feed fails the state check and cannot flush
// again.
void ReplicaMainMngr::processActionRdbFeed(MSG_msg_t& msg) {
    if (mState != st_rdb_ready) {
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_rdb_ready",
                   stateName(mState));
        return;
    }
    setState(st_in_rdb);
    // When the flush fails no source is told to transfer; dstFlushall has already posted
    // MSG_dst_disconnected, which carries the failure on. With the setting off, dstFlushall is not
    // called at all.
    if (GlobalCTX::st_config->perform_flushdb_on_full_sync && !dstFlushall())
        return;
    if (!gradual()) {
        sendMsgToAll(ACTION_rdb_feed, nullptr);
        return;
    }
    if (mRdbReadySet.size() != 1) {
        BLOG_ERROR(NOT_ONE_READY, mName, msg_type_to_name(msg.msg), msg.senderName(), stateName(mState),
                   (unsigned long)mRdbReadySet.size());
        return;
    }
    // From here on MSG_rdb_ready of the remaining sources is handled in the gradual branch of
    // processMsgRdbReady.
    setState(st_gradual_src);
    sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
}

void ReplicaMainMngr::processMsgRdbFeeding(MSG_msg_t& msg) {
    if (mState != st_rdb_ready && mState != st_in_rdb && mState != st_gradual_src) {
        BLOG_ERROR("%s asked to process msg %s from %s while state is not one of: %s, %s, %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_rdb_ready", "st_gradual_src", "st_in_rdb",
                   stateName(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mRdbFeedingSet);
    // In gradual mode the state has to stay st_gradual_src, since the handlers choose the
    // one-at-a-time path by it.
    if (mState != st_gradual_src && mRdbFeedingSet.size() == noOfSubs()) {
        setState(st_in_rdb);
        updateStatus(false, true);
    }
}

// The common end of the partial, full and gradual paths: the tree is in sync once the last source
// feeds.
void ReplicaMainMngr::processMsgFeeding(MSG_msg_t& msg) {
    if (mState != st_feed_ready && mState != st_in_rdb && mState != st_gradual_src) {
        BLOG_ERROR(NOT_ONE_OF_THREE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_feed_ready", "st_in_rdb",
                   "st_gradual_src", stateName(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mFeedingSet);
    if (mFeedingSet.size() == noOfSubs()) {
        setState(st_in_sync);
        updateStatus(false, true);
        return;
    }
    // Gradual mode passes the turn on here. With three sources, the first one feeding makes the
    // set size 1 and a second is asked; at size 2 the third is asked; at size 3 the check above
    // has already set st_in_sync.
    if (mState != st_gradual_src)
        return;
    if (!mConnectedSet.empty())
        sendMsgToOneInGroup(ACTION_try_full_sync, &mConnectedSet, nullptr);
    else
        BLOG_ERROR("%s asked to process msg %s from %s while state is neither %s nor %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_feed_ready", "st_in_rdb", stateName(mState));
}

// A failure during destruction changes nothing, as the tree is already being taken down. Otherwise
// the positions are forgotten before the tree is destructed, so that the next start does not
// attempt a psync from them.
void ReplicaMainMngr::processMsgSyncFailed(MSG_msg_t& msg) {
    if (mState == st_destructing)
        return;
    if (mState == st_shutdown)
        exitOnFailureInShutdown(msg);
    BLOG_WARN("%s asked to process msg:%s from %s !!\n", mName, msg_type_to_name(msg.msg), msg.senderName());
    resetPsyncInfo();
    postMsg(this, ACTION_destruct, this, nullptr);
}

// One refusing source is enough to take down the whole tree, since the sources share one
// destination and synchronise together.
void ReplicaMainMngr::processMsgPartialSyncFailed(MSG_msg_t& msg) {
    if (mState == st_destructing)
        return;
    if (mState == st_shutdown)
        exitOnFailureInShutdown(msg);
    resetPsyncInfo();
    postMsg(this, ACTION_destruct, this, nullptr);
}

void ReplicaMainMngr::processMsgTimerNotification(MSG_msg_t& msg) {
    // The new shard syncers have no positions: a psync attempt would only fail and restart again,
    // and positions acknowledged before a failure may lag what the destination applied.
    resetPsyncInfo();
    BaseMainMngr::processMsgTimerNotification(msg);
}

// Reports success even if the removal failed, so the start is not held up by the store.
// mPsyncInfoRemoved then stays false and the next call tries again. One call makes at most two
// attempts, the second only after a successful reconnect.
bool ReplicaMainMngr::dropCcsPsyncInfo(std::vector<std::string>& keys) {
    // The positions are read only at the first connect; their removal is repeated until it
    // succeeded, so that a crash can never let a later start resume from them.
    if (!mPsyncInfoRemoved) {
        mPsyncInfoRemoved = BaseMainMngr::dropCcsPsyncInfo(keys);
        // A connection the store dropped never recovers by itself: one more try on a new one.
        if (!mPsyncInfoRemoved && reconnectCcs())
            mPsyncInfoRemoved = BaseMainMngr::dropCcsPsyncInfo(keys);
    }
    mPsyncInfoConsumed = true;
    return true;
}

// Uses blocking hiredis calls, so the main loop handles no other message meanwhile. Starting
// without a connection, step 0 only connects and step 1 sends the first command. A failed
// reconnect ends the loop at once, whatever steps are left.
bool ReplicaMainMngr::dstFlushall() {
    for (int step = 0; step < FLUSHALL_STEPS; ++step) {
        if (mDstCtx != nullptr) {
            BLOG_INFO("sending request:'%.*s'\n", 8, "flushall");
            redisReply* reply = static_cast<redisReply*>(redisCommand(mDstCtx, "flushall"));
            if (mDstCtx->err == 0 && reply != nullptr) {
                // An error reply means that the server refused the command while the connection
                // still works, so the next step repeats it on the same connection. A transport
                // error instead falls through to the reconnect, because a hiredis context with err
                // set cannot be reused.
                if (reply->type != REDIS_REPLY_ERROR) {
                    freeReplyObject(reply);
                    BLOG_WARN("%s destination FLUSHALL performed successfully\n", mName);
                    return true;
                }
                BLOG_ERROR("%s flushall replied with error: %.*s\n", mName, (int)reply->len, reply->str);
                freeReplyObject(reply);
                continue;
            }
            if (reply != nullptr)
                freeReplyObject(reply);
        }
        if (!connectToDst(DST_CLIENT_NAME, &mDstCtx))
            break;
    }
    SyncerAlert* alert = syncer_alert_control::factory::general_error("BDB", mCcsUid);
    postMsg(this, MSG_dst_disconnected, this, alert);
    delete alert;
    mErrors.add(SyncerErrors::Entry(10, 1, "general-error", "FLUSHALL failed"));
    // Cleared so that a later call starts by connecting instead of using a broken context.
    if (mDstCtx != nullptr) {
        redisFree(mDstCtx);
        mDstCtx = nullptr;
    }
    BLOG_WARN("%s: FLUSHALL failed\n", mName);
    return false;
}
