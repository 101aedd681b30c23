// A main manager for tests: BaseMainMngr with the mode's handlers reduced to what the tests look
// at (all connected: st_connected and the back-off back to 1; a synchronisation failure restarts
// the tree; the signal and shutdown handlers only record), built and run on a thread of its own.
// After every message it records, under a lock, the id, the sender, and the state, the back-off
// and the error-set size that followed, so the test thread never reads the manager's fields while
// its loop runs. `call` runs code on the manager's thread. stop() tears the tree down (every fake
// shard syncer destroyed), ends the loop and releases what the manager keeps for the process's
// life, so LeakSanitizer stays clean.
//
// Threads: the manager and its tree on their own thread; seen(), call() and stop() from the test.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "managers/BaseMainMngr.h"

namespace testsupport {

class TestMainMngr : public BaseMainMngr {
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

    // Runs the construction steps on the calling thread, publishes the manager to `started`, then
    // runs the loop until stop() (or a loop break).
    explicit TestMainMngr(const std::function<void(TestMainMngr*)>& started);
    ~TestMainMngr() override;

    // Starts a manager on a new thread and returns it once constructed; null when its construction
    // did not finish within the deadline.
    static TestMainMngr* launch(std::thread* thread, std::chrono::milliseconds deadline = std::chrono::seconds(60));

    std::vector<Seen> seen() const;
    size_t count(uint32_t msg) const;
    // The back-off values with which the state became st_timer_wait, in order.
    std::vector<uint32_t> waits() const;
    // Waits until the state after some message is `state` (counting only records from `from` on).
    bool waitState(uint32_t state, size_t from = 0, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // Runs `fn` on the manager's thread and waits for it.
    void call(const std::function<void()>& fn);
    // Tears the tree down, ends the loop, joins `thread` and deletes the manager with what it keeps.
    static void stop(TestMainMngr* mngr, std::thread* thread);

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
    // On the manager's thread after the loop: the source managers, the timer and the connections.
    void releaseTree();

    mutable std::mutex mSeenMutex;
    std::vector<Seen> mSeen;
    std::vector<uint32_t> mWaits;
};

}  // namespace testsupport
