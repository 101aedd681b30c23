// Main managers for tests, built and run on a thread of their own. `MainMngrRecords` keeps, under a
// lock, what a manager handled: after every message the id, the sender, and the state, the back-off
// and the error-set size that followed, so the test thread never reads the manager's fields while
// its loop runs. `MainMngrRunner<M>` starts a manager of class M on a new thread, runs code on its
// thread (`call`) and stops it: the tree is torn down (every fake shard syncer destroyed), the loop
// ends and what the manager keeps for the process's life is released, so LeakSanitizer stays clean.
//
// `TestMainMngr`: BaseMainMngr with the mode's handlers reduced to what the tests look at (all
// connected: st_connected and the back-off back to 1; a synchronisation failure restarts the tree;
// the signal and shutdown handlers only record).
//
// Threads: the manager and its tree on their own thread; seen(), call() and stop() from the test.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "managers/BaseMainMngr.h"
#include "runtime/syncer_thread.h"

namespace testsupport {

class MainMngrRecords {
public:
    struct Seen {
        uint32_t msg;
        MSGRecipient* sender;
        uint32_t state;       // after the handler
        uint32_t waitSec;     // after the handler
        size_t inErrorSet;    // after the handler
        size_t alertsHeld;    // after the handler
        uint32_t attachment;  // ~0u without attachment
    };

    std::vector<Seen> seen() const;
    size_t count(uint32_t msg) const;
    // The back-off values with which the state became st_timer_wait, in order.
    std::vector<uint32_t> waits() const;
    // Waits until the state after some message is `state` (counting only records from `from` on).
    bool waitState(uint32_t state, size_t from = 0, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

protected:
    // Runs the manager's dispatch of `msg` and records it.
    void recordAround(BaseMainMngr* mngr, MSG_msg_t& msg, const std::function<void(MSG_msg_t&)>& dispatch);

private:
    mutable std::mutex mSeenMutex;
    std::vector<Seen> mSeen;
    std::vector<uint32_t> mWaits;
};

// Runs `fn` on the manager's thread and waits for it.
void callOnMainMngr(BaseMainMngr* mngr, const std::function<void()>& fn);
// Tears the tree down (when it has shard syncers) and breaks the manager's loop.
void endMainMngr(BaseMainMngr* mngr, const MainMngrRecords& records);
// On the manager's thread after the loop: the source managers, the timer and the connections.
void releaseMainMngrTree(BaseMainMngr* mngr);

// M: a main manager and MainMngrRecords whose constructor takes the `started` callback, calls it
// once constructed and then runs the loop.
template <class M>
struct MainMngrRunner {
    // Starts a manager on a new thread and returns it once constructed; null when its construction
    // did not finish within the deadline.
    static M* launch(std::thread* thread, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        auto ready = std::make_shared<std::promise<M*>>();
        std::future<M*> f = ready->get_future();
        *thread = std::thread([ready] {
            M* built = nullptr;
            new M([&](M* m) {
                built = m;
                ready->set_value(m);
            });
            // The loop ended (stop()): release the tree on this thread, where it lives.
            releaseMainMngrTree(built);
            SyncerThread* main = built->mMainThread;
            delete built;
            delete main;
        });
        if (f.wait_for(deadline) != std::future_status::ready) return nullptr;
        return f.get();
    }
    // Tears the tree down, ends the loop, joins `thread` and deletes the manager with what it keeps.
    static void stop(M* mngr, std::thread* thread) {
        if (mngr != nullptr) endMainMngr(mngr, *mngr);
        if (thread->joinable()) thread->join();
    }
};

class TestMainMngr : public BaseMainMngr, public MainMngrRecords {
public:
    // Runs the construction steps on the calling thread, publishes the manager to `started`, then
    // runs the loop until stop() (or a loop break).
    explicit TestMainMngr(const std::function<void(TestMainMngr*)>& started);
    ~TestMainMngr() override;

    static TestMainMngr* launch(std::thread* thread, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return MainMngrRunner<TestMainMngr>::launch(thread, deadline);
    }
    static void stop(TestMainMngr* mngr, std::thread* thread) { MainMngrRunner<TestMainMngr>::stop(mngr, thread); }
    void call(const std::function<void()>& fn) { callOnMainMngr(this, fn); }

    void detailedReport(const char*, int) override {}
    // As the replica-of manager: every source manager in child order, false at the first false.
    bool ccsGetInitialData(redisContext* ccs) override;
    void processMsg(MSG_msg_t& msg) override;
    void processMsgConnected(MSG_msg_t& msg) override;
    void processMsgPartialSyncFailed(MSG_msg_t& msg) override { restart(msg); }
    void processMsgRdbReady(MSG_msg_t&) override {}
    void processMsgSyncFailed(MSG_msg_t& msg) override { restart(msg); }
    void processActionRdbFeed(MSG_msg_t&) override {}
    void processMsgRdbFeeding(MSG_msg_t&) override {}
    void processMsgFeeding(MSG_msg_t&) override {}
    void processMsgFeedReady(MSG_msg_t&) override {}
    void processActionTryFullSync(MSG_msg_t&) override {}
    void processMsgDrainDstTimeout(MSG_msg_t&) override {}
    void processMsgDrainDstCompleted(MSG_msg_t&) override {}
    void processActionShutdown(MSG_msg_t&) override {}
    void processActionReconfigure(MSG_msg_t&) override {}
    void processActionHandleSignal(MSG_msg_t&) override {}

private:
    void restart(MSG_msg_t& msg);
};

}  // namespace testsupport
