/*
 * Runs the optional hook, hands the manager to `started` and only then enters the loop, where
 * messages pass through the recorder to the real handlers.
 */
#include "tests/support/test_replica_main_mngr.h"

namespace testsupport {

TestReplicaMainMngr::TestReplicaMainMngr(const std::function<void(TestReplicaMainMngr*)>& started)
    : ReplicaMainMngr(NoLoop{}) {
    if (beforeLoop) beforeLoop(this);
    started(this);
    mMainThread->run();
}

void TestReplicaMainMngr::processMsg(MSG_msg_t& msg) {
    recordAround(this, msg, [this](MSG_msg_t& m) { ReplicaMainMngr::processMsg(m); });
}

}  // namespace testsupport
