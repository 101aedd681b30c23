// The main manager of a process in peer replication. After every connect it prepares the
// destination replica (the first connect of the process, and the first after garbage-collection
// mode, also kills an earlier syncer's links and lifts the out-of-memory latch; every connect sends
// the replicas value, causal consistency and reads the destination's CRDT versions). Once all
// sources connect it checks whether the destination is stale; a stale destination is accepted
// only when every source votes it consistent. Then each source synchronises partially (it has
// positions) or in full. It reports the stale flag in its row and report, and stores the detailed
// report in the configuration store.
//
// Flow: st_clean -> all connected -> st_connected (not stale) | st_verify_stale_replica (vote)
//   -> st_try_full_sync | st_try_psync | st_in_rdb -> st_rdb_ready -> st_in_rdb -> st_in_sync.
//
// Thread: the constructor runs the main thread's loop; everything here runs on that thread.
//
// Files: PeerMainMngr.cc (construction, destination preparation, the stale check and the vote),
// PeerMainMngr_flow.cc (the synchronisation handlers, status, reports, store hooks).
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "managers/BaseMainMngr.h"

// The answers of one consistency vote, by source uid (uids 1 to 64 own a bit of the masks).
struct ConsistencyAggr {
    uint64_t consistentMask = 0;
    uint64_t otherMask = 0;
    uint64_t answers = 0;
    uint64_t consistentCount = 0;
    // False, nothing changed, when `uid` answered before or has no bit.
    bool add(uint32_t uid, bool consistent);
    void clear() { *this = ConsistencyAggr(); }
};

class PeerMainMngr : public BaseMainMngr {
public:
    // Builds the manager and runs the main thread's loop; returns only when the loop ends.
    PeerMainMngr();
    ~PeerMainMngr() override;

    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    void detailedReport(const char* reason, int level) override;
    // Every source loads its own; false only when every source failed.
    bool ccsGetInitialData(redisContext* ccs) override;
    void connectChildren() override;
    void processMsgConnected(MSG_msg_t& msg) override;
    void processMsgConsistentAnswer(MSG_msg_t& msg) override;
    void processMsgPartialSyncFailed(MSG_msg_t& msg) override;
    void processMsgRdbReady(MSG_msg_t& msg) override;
    void processMsgSyncFailed(MSG_msg_t& msg) override;
    void processActionRdbFeed(MSG_msg_t& msg) override;
    void processMsgRdbFeeding(MSG_msg_t& msg) override;
    void processMsgFeeding(MSG_msg_t& msg) override;
    void processMsgFeedReady(MSG_msg_t& msg) override;
    void processActionTryFullSync(MSG_msg_t& msg) override;
    void processActionDestruct(MSG_msg_t& msg) override;
    bool canRecoverByGCMode(const SyncerAlert* alert) override;
    bool postConnectToDest(SyncerAlert** alert, std::string* errorText) override;
    bool dropCcsPsyncInfo(std::vector<std::string>& keys) override;
    void fillDetailedReport(Json::Value& report) override;
    void WriteDetailedReportToCCS(const Json::Value& report) override;
    void onGCModeFinished() override;

    // The replicas value: "<crdb_config_version>:<source uids>[:<ghost ids>]".
    static std::string replicasValue();
    // Sends the replicas command with "CRDT.CONTEXT", then "CRDT.CONFIG", then causal consistency;
    // on failure the destination is reported disconnected and mDstCtx dropped.
    bool dstReplicaConfig();
    // Sends `words` on mDstCtx with up to 3 attempts: an error reply costs an attempt, a lost
    // connection a reconnect. True once a reply is not an error reply.
    bool sendCmdToDst(const std::vector<std::string>& words);

    bool mDstStale = false;
    std::set<uint32_t> mSupportedProtocolVersion;
    uint32_t mFeaturesetVersion = 0;
    uint32_t mProtocolVersion = 0;
    ConsistencyAggr mConsistencyAggr;

protected:
    // Builds the manager without running the loop (the caller runs mMainThread).
    struct NoLoop {};
    explicit PeerMainMngr(NoLoop);

private:
    // The stale check's failure path: MSG_dst_disconnected to itself with a general alert.
    void criticalDstInfoFailed();
    // Not stale (or voted consistent): full synchronisation without positions, else partial for
    // the sources that have them and full for the others.
    void startSync();
    // Refuses a vote answer: the line is logged, the tree torn down.
    void refuseAnswer();
};
