/*
 * Lets a test thread observe and control a manager whose event loop runs on another thread.
 * Messages are dispatched through recordAround, which copies the resulting state under a mutex for
 * the test to read, and callOnMainMngr runs a function on the loop itself. Shutdown has an order:
 * endMainMngr has the syncers destroyed while the loop still turns, then breaks it, and
 * releaseMainMngrTree frees the rest afterwards.
 */
#include "tests/support/test_main_mngr.h"

#include <event2/event.h>
#include <hiredis/hiredis.h>

#include "managers/BaseSrcMngr.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "servers/AsyncCcsWrapper.h"
#include "tests/support/wait.h"

namespace testsupport {

void MainMngrRecords::recordAround(BaseMainMngr* mngr, MSG_msg_t& msg,
                                   const std::function<void(MSG_msg_t&)>& dispatch) {
    // Read before the dispatch, because the handler gets the message by reference and may take its
    // attachment away.
    const uint32_t id = msg.msg;
    MSGRecipient* sender = msg.sender;
    const uint32_t attachment = msg.additionalInfo ? msg.additionalInfo->getType() : ~0u;
    const uint32_t before = mngr->mState;
    dispatch(msg);
    std::lock_guard<std::mutex> g(mSeenMutex);
    mSeen.push_back({id, sender, mngr->mState, mngr->mWaitSec, mngr->mInErrorSet.size(), mngr->mAlerts.size(),
                     attachment});
    // Only entering the state adds a wait: a message handled while already in st_timer_wait adds
    // none.
    if (mngr->mState == st_timer_wait && before != st_timer_wait) mWaits.push_back(mngr->mWaitSec);
}

std::vector<MainMngrRecords::Seen> MainMngrRecords::seen() const {
    std::lock_guard<std::mutex> g(mSeenMutex);
    return mSeen;
}

size_t MainMngrRecords::count(uint32_t msg) const {
    size_t n = 0;
    for (const Seen& s : seen()) n += s.msg == msg;
    return n;
}

std::vector<uint32_t> MainMngrRecords::waits() const {
    std::lock_guard<std::mutex> g(mSeenMutex);
    return mWaits;
}

bool MainMngrRecords::waitState(uint32_t state, size_t from, std::chrono::milliseconds deadline) const {
    return waitFor(
        [&] {
            auto s = seen();
            for (size_t i = from; i < s.size(); ++i)
                if (s[i].state == state) return true;
            return false;
        },
        deadline);
}

void callOnMainMngr(BaseMainMngr* mngr, const std::function<void()>& fn) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    // The job lives on the heap until the callback deletes it. The wait has no deadline, so the
    // loop must be running or about to run, and a call from the manager's own thread would block
    // forever.
    auto* job = new Job{fn, {}};
    std::future<void> f = job->done.get_future();
    event_base_once(
        mngr->mEventBase, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
            auto* j = static_cast<Job*>(arg);
            j->fn();
            j->done.set_value();
            delete j;
        },
        job, nullptr);
    f.wait();
}

void endMainMngr(BaseMainMngr* mngr, const MainMngrRecords& records) {
    // Tear the tree down first: every shard syncer is destroyed and joined on the loop.
    bool hasSyncers = false;
    callOnMainMngr(mngr, [&] {
        for (MSGRecipient* c : mngr->mChildren)
            hasSyncers = hasSyncers || !static_cast<BaseSrcMngr*>(c)->mChildren.empty();
    });
    if (hasSyncers) {
        // Taken before posting, so an st_timer_wait recorded earlier cannot satisfy the wait.
        size_t from = records.seen().size();
        MSGRecipient::postMsg(mngr, ACTION_destruct, mngr, nullptr);
        records.waitState(st_timer_wait, from);
    }
    callOnMainMngr(mngr, [mngr] { event_base_loopbreak(mngr->mEventBase); });
}

void releaseMainMngrTree(BaseMainMngr* mngr) {
    for (MSGRecipient* c : mngr->mChildren) delete c;
    // Cleared here, as the pointers below are nulled, because the manager itself is deleted
    // afterwards and must not find freed objects.
    mngr->mChildren.clear();
    if (mngr->mTimer != nullptr) {
        event_free(mngr->mTimer);
        mngr->mTimer = nullptr;
    }
    delete mngr->mCcsAsyncConn;
    mngr->mCcsAsyncConn = nullptr;
    mngr->resetConnections();
    mngr_publish_ccs_connection(nullptr);
    if (mngr->mCcsCtx != nullptr) {
        redisFree(mngr->mCcsCtx);
        mngr->mCcsCtx = nullptr;
    }
    if (mngr->mPlacementCtx != nullptr) {
        redisFree(mngr->mPlacementCtx);
        mngr->mPlacementCtx = nullptr;
    }
}

TestMainMngr::TestMainMngr(const std::function<void(TestMainMngr*)>& started) {
    snprintf(mName, sizeof(mName), "TestMainMngrMAIN");
    // run blocks until the loop ends, so the manager has to be published first; the constructor
    // returns only after the loop.
    started(this);
    mMainThread->run();
}

TestMainMngr::~TestMainMngr() = default;

void TestMainMngr::processMsg(MSG_msg_t& msg) {
    recordAround(this, msg, [this](MSG_msg_t& m) { BaseMainMngr::processMsg(m); });
}

void TestMainMngr::processMsgConnected(MSG_msg_t& msg) {
    mngr_move_sender(this, msg.sender, &mConnectedSet);
    // With three source managers, the state changes only when the set holds all three.
    if (mConnectedSet.size() == mChildren.size()) {
        mWaitSec = 1;
        setState(st_connected);
    }
}

bool TestMainMngr::ccsGetInitialData(redisContext* ccs) {
    for (MSGRecipient* c : mChildren)
        if (!static_cast<BaseSrcMngr*>(c)->ccsGetInitialData(ccs)) return false;
    return true;
}

// Posted rather than called, so the teardown is handled and recorded as a message of its own.
void TestMainMngr::restart(MSG_msg_t&) { postMsg(this, ACTION_destruct, this, nullptr); }

}  // namespace testsupport
