/*
 * Notes the id of each message that reaches one of its handlers, so a test can read back what was
 * dispatched and in what order. The RDB-ready, feeding and feed-ready handlers then pass the
 * sender to mngr_move_sender with the matching set, and the drain action stamps the children with
 * a start time; the other message handlers stop at the note.
 */
#include "tests/support/test_src_mngr.h"

#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "syncers/IShardSyncer.h"

namespace testsupport {

TestSrcMngr::TestSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource)
    : BaseSrcMngr(config, thread, parent, isOnlySource) {}

TestSrcMngr::~TestSrcMngr() = default;

BaseSrcMngr* TestSrcMngr::make(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                               bool isOnlySource) {
    // Ownership of the new object passes to the caller; no reference to it is kept here.
    return new TestSrcMngr(config, thread, parent, isOnlySource);
}

void TestSrcMngr::processMsgPartialSyncFailed(MSG_msg_t& msg) { handled.push_back(msg.msg); }

void TestSrcMngr::processMsgRdbReady(MSG_msg_t& msg) {
    handled.push_back(msg.msg);
    mngr_move_sender(this, msg.sender, &mRdbReadySet);
}

void TestSrcMngr::processMsgSyncFailed(MSG_msg_t& msg) { handled.push_back(msg.msg); }

void TestSrcMngr::processMsgFeeding(MSG_msg_t& msg) {
    handled.push_back(msg.msg);
    mngr_move_sender(this, msg.sender, &mFeedingSet);
}

void TestSrcMngr::processMsgFeedReady(MSG_msg_t& msg) {
    handled.push_back(msg.msg);
    mngr_move_sender(this, msg.sender, &mFeedReadySet);
}

void TestSrcMngr::processActionTryPsync(MSG_msg_t& msg) { handled.push_back(msg.msg); }
void TestSrcMngr::processMsgDrainDstTimeout(MSG_msg_t& msg) { handled.push_back(msg.msg); }
void TestSrcMngr::processMsgDrainDstCompleted(MSG_msg_t& msg) { handled.push_back(msg.msg); }

void TestSrcMngr::processActionDrainDst(MSG_msg_t& msg) {
    handled.push_back(msg.msg);
    // The clock is read once, so all children of one drain share the same start time. The cast is
    // unchecked and needs each child to be an IShardSyncer; with no children just the id is
    // recorded.
    const int64_t now = mngr_now_secs();
    for (MSGRecipient* c : mChildren) mDrainStartTimes[static_cast<IShardSyncer*>(c)] = now;
}

void TestSrcMngr::processMsgSrcDisconnectRecovering(MSG_msg_t& msg) { handled.push_back(msg.msg); }
void TestSrcMngr::handleDrainTimeout(IShardSyncer* syncer) { timedOut.push_back(syncer); }
void TestSrcMngr::retryPendingPsyncs(int64_t now) { retryTicks.push_back(now); }

}  // namespace testsupport
