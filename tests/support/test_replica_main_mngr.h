// The replica-of main manager for tests: the real handlers, run on a thread of its own, with every
// message it handled recorded (MainMngrRecords). Threads: as TestMainMngr.
#pragma once

#include <functional>

#include "managers/ReplicaMainMngr.h"
#include "tests/support/test_main_mngr.h"

namespace testsupport {

class TestReplicaMainMngr : public ReplicaMainMngr, public MainMngrRecords {
public:
    explicit TestReplicaMainMngr(const std::function<void(TestReplicaMainMngr*)>& started);

    static TestReplicaMainMngr* launch(std::thread* thread,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return MainMngrRunner<TestReplicaMainMngr>::launch(thread, deadline);
    }
    static void stop(TestReplicaMainMngr* mngr, std::thread* thread) {
        MainMngrRunner<TestReplicaMainMngr>::stop(mngr, thread);
    }
    void call(const std::function<void()>& fn) { callOnMainMngr(this, fn); }

    void processMsg(MSG_msg_t& msg) override;

    // Runs on the manager's thread after its construction, before the loop handles any report
    // (e.g. to set the loaded-positions flag); cleared by nobody but the test.
    static inline std::function<void(TestReplicaMainMngr*)> beforeLoop;
};

}  // namespace testsupport
