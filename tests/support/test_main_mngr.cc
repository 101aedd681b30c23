#include "tests/support/test_main_mngr.h"

#include <event2/event.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <future>

#include "managers/mngr_common.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_globals.h"
#include "runtime/syncer_thread.h"
#include "servers/AsyncCcsWrapper.h"
#include "tests/support/wait.h"

namespace testsupport {

TestMainMngr::TestMainMngr(const std::function<void(TestMainMngr*)>& started) {
    snprintf(mName, sizeof(mName), "TestMainMngrMAIN");
    started(this);
    mMainThread->run();
}

TestMainMngr::~TestMainMngr() = default;

TestMainMngr* TestMainMngr::launch(std::thread* thread, std::chrono::milliseconds deadline) {
    auto ready = std::make_shared<std::promise<TestMainMngr*>>();
    std::future<TestMainMngr*> f = ready->get_future();
    *thread = std::thread([ready] {
        TestMainMngr* built = nullptr;
        new TestMainMngr([&](TestMainMngr* m) {
            built = m;
            ready->set_value(m);
        });
        // The loop ended (stop()): release the tree on this thread, where it lives.
        built->releaseTree();
        SyncerThread* main = built->mMainThread;
        delete built;
        delete main;
    });
    if (f.wait_for(deadline) != std::future_status::ready) return nullptr;
    return f.get();
}

void TestMainMngr::processMsg(MSG_msg_t& msg) {
    const uint32_t id = msg.msg;
    MSGRecipient* sender = msg.sender;
    const uint32_t attachment = msg.additionalInfo ? msg.additionalInfo->getType() : ~0u;
    const uint32_t before = mState;
    BaseMainMngr::processMsg(msg);
    std::lock_guard<std::mutex> g(mSeenMutex);
    mSeen.push_back({id, sender, mState, mWaitSec, mInErrorSet.size(), mAlerts.size(), attachment});
    if (mState == st_timer_wait && before != st_timer_wait) mWaits.push_back(mWaitSec);
}

void TestMainMngr::processMsgConnected(MSG_msg_t& msg) {
    mngr_move_sender(this, msg.sender, &mConnectedSet);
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

void TestMainMngr::restart(MSG_msg_t&) { postMsg(this, ACTION_destruct, this, nullptr); }

std::vector<TestMainMngr::Seen> TestMainMngr::seen() const {
    std::lock_guard<std::mutex> g(mSeenMutex);
    return mSeen;
}

size_t TestMainMngr::count(uint32_t msg) const {
    size_t n = 0;
    for (const Seen& s : seen()) n += s.msg == msg;
    return n;
}

std::vector<uint32_t> TestMainMngr::waits() const {
    std::lock_guard<std::mutex> g(mSeenMutex);
    return mWaits;
}

bool TestMainMngr::waitState(uint32_t state, size_t from, std::chrono::milliseconds deadline) const {
    return waitFor(
        [&] {
            auto s = seen();
            for (size_t i = from; i < s.size(); ++i)
                if (s[i].state == state) return true;
            return false;
        },
        deadline);
}

void TestMainMngr::call(const std::function<void()>& fn) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* job = new Job{fn, {}};
    std::future<void> f = job->done.get_future();
    event_base_once(
        mEventBase, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
            auto* j = static_cast<Job*>(arg);
            j->fn();
            j->done.set_value();
            delete j;
        },
        job, nullptr);
    f.wait();
}

void TestMainMngr::stop(TestMainMngr* mngr, std::thread* thread) {
    if (mngr != nullptr) {
        // Tear the tree down first: every shard syncer is destroyed and joined on the loop.
        bool hasSyncers = false;
        mngr->call([&] {
            for (MSGRecipient* c : mngr->mChildren)
                hasSyncers = hasSyncers || !static_cast<BaseSrcMngr*>(c)->mChildren.empty();
        });
        if (hasSyncers) {
            size_t from = mngr->seen().size();
            postMsg(mngr, ACTION_destruct, mngr, nullptr);
            mngr->waitState(st_timer_wait, from);
        }
        mngr->call([mngr] { event_base_loopbreak(mngr->mEventBase); });
    }
    if (thread->joinable()) thread->join();
}

void TestMainMngr::releaseTree() {
    for (MSGRecipient* c : mChildren) delete c;
    mChildren.clear();
    if (mTimer != nullptr) {
        event_free(mTimer);
        mTimer = nullptr;
    }
    delete mCcsAsyncConn;
    mCcsAsyncConn = nullptr;
    resetConnections();
    mngr_publish_ccs_connection(nullptr);
    if (mCcsCtx != nullptr) {
        redisFree(mCcsCtx);
        mCcsCtx = nullptr;
    }
    if (mPlacementCtx != nullptr) {
        redisFree(mPlacementCtx);
        mPlacementCtx = nullptr;
    }
}

}  // namespace testsupport
