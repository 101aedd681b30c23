// A source manager for tests: BaseSrcMngr with the kind-specific handlers reduced to what a test
// observes. Each of them records the message it got; the reports move their sender into the set a
// real source manager would use (feed-ready, RDB-ready, feeding); ACTION_drain_dst starts a drain
// clock for every shard syncer; drain time-outs and retry ticks are recorded; whether an
// unrecoverable alert is tolerated is settable. The status operations do nothing.
//
// Thread: the main thread of the test, like every source manager.
#pragma once

#include <stdint.h>

#include <vector>

#include "managers/BaseSrcMngr.h"

namespace testsupport {

class TestSrcMngr : public BaseSrcMngr {
public:
    TestSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource);
    ~TestSrcMngr() override;

    // A maker for createSrcMngr (setSrcMngrMaker).
    static BaseSrcMngr* make(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource);

    std::vector<uint32_t> handled;        // ids that reached a kind-specific handler
    std::vector<IShardSyncer*> timedOut;  // handleDrainTimeout arguments
    std::vector<int64_t> retryTicks;      // retryPendingPsyncs arguments
    bool tolerate = false;                // canTolerateAlert's answer

    void processMsgPartialSyncFailed(MSG_msg_t& msg) override;
    void processMsgRdbReady(MSG_msg_t& msg) override;
    void processMsgSyncFailed(MSG_msg_t& msg) override;
    void processMsgFeeding(MSG_msg_t& msg) override;
    void processMsgFeedReady(MSG_msg_t& msg) override;
    void processActionTryPsync(MSG_msg_t& msg) override;
    void processMsgDrainDstTimeout(MSG_msg_t& msg) override;
    void processMsgDrainDstCompleted(MSG_msg_t& msg) override;
    void processActionDrainDst(MSG_msg_t& msg) override;
    void processMsgSrcDisconnectRecovering(MSG_msg_t& msg) override;
    const char* srcOffsetKey() override { return "master_repl_offset:"; }
    const char* srcInfoCommand() override { return "info replication"; }
    void handleDrainTimeout(IShardSyncer* syncer) override;
    void retryPendingPsyncs(int64_t now) override;
    bool canTolerateAlert(const SyncerAlert*) override { return tolerate; }

    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char*, bool) override {}
    void logCCSlikeUpdate() override {}
    void collectCCSUpdates(std::vector<std::vector<std::string>>&, DogstatsdContext*) override {}
    bool ccsGetInitialData(redisContext*) override { return true; }
};

}  // namespace testsupport
