// The source manager of a peer replica in peer replication. Its shard syncers are peer shard
// syncers: each shard with a stored position tries a partial synchronisation, each shard without
// one asks the peer for its data set, and every shard starts feeding (or its transfer) as soon as
// it is ready, without waiting for the other shards or the main manager. It also answers the main
// manager's consistency question about a stale destination, keeps the mask of replicas its stored
// positions were taken under ("peer_effects_mask"), tolerates the peer's out-of-memory alert when
// garbage-collection mode can overcome it, and retries partial synchronisations without limit.
//
// Flow: st_clean -> st_connected (the stale-replica vote may run here) -> st_try_psync (positions:
//   shards with one psync, the others start a full synchronisation: st_in_rdb or
//   st_gradual_fullsync) | st_try_full_sync -> shards fed / transferring at once -> st_in_sync.
//
// Thread: the main thread, like every source manager.
#pragma once

#include "managers/BaseSrcMngr.h"

class PeerSrcMngr : public BaseSrcMngr {
public:
    PeerSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource);
    ~PeerSrcMngr() override;

    // The maker createSrcMngr uses in peer mode.
    static BaseSrcMngr* make(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                             bool isOnlySource);

    // The base row; with the psync positions also "peer_effects_mask".
    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    // Loads the ingress counters, the stored mask and, when the mask is the expected one, every
    // shard's position. True when the mask held and at least one shard has a position.
    bool ccsGetInitialData(redisContext* ccs) override;
    // Reads the stored "peer_effects_mask" into `*reply` (the caller frees it); false with `*reply`
    // null when the store has none.
    bool ccsLoadPeerEffectsMask(redisContext* ccs, redisReply** reply);
    // The replicas the stored positions must cover for this run.
    uint64_t expectedPeerEffectsMask() const;
    // The number of shards that may transfer at a time in gradual mode (a setting of 0 counts as 1).
    uint32_t maxGradualShards() const;

    // Posts `msg` to the members of `group` whose hasPsyncInfo equals `withPsync`, at most
    // `maxCount` of them, moving each to `target` when given; the number posted.
    uint32_t sendMsgToSomeWithPsyncInfo(uint32_t msg, RecipientSet* group, bool withPsync, uint32_t maxCount,
                                        RecipientSet* target);

    void processActionConnect(MSG_msg_t& msg) override;
    void processActionVerifyStaleReplica(MSG_msg_t& msg) override;
    void processMsgPartialSyncFailed(MSG_msg_t& msg) override;
    void processMsgRdbReady(MSG_msg_t& msg) override;
    void processMsgRdbFeeding(MSG_msg_t& msg) override;
    void processMsgFeeding(MSG_msg_t& msg) override;
    void processMsgFeedReady(MSG_msg_t& msg) override;
    void processActionTryFullSync(MSG_msg_t& msg) override;
    void processActionTryPsync(MSG_msg_t& msg) override;
    void processMsgDrainDstTimeout(MSG_msg_t& msg) override;
    void processMsgDrainDstCompleted(MSG_msg_t& msg) override;
    const char* srcOffsetKey() override { return "master_offset="; }
    const char* srcInfoCommand() override { return "info crdt"; }
    void handleDrainTimeout(IShardSyncer* syncer) override;
    bool canTolerateAlert(const SyncerAlert* alert) override;

    uint32_t mProtocolVersion = 0;    // chosen by the main manager; 0 until the first ACTION_connect
    uint32_t mFeaturesetVersion = 0;  // the destination's; 0 until the first ACTION_connect
    uint64_t mPeerEffectsMask = 0;    // bit (replica id - 1): replicas the stored positions cover

private:
    // Shard syncers that are starting a full synchronisation or transferring.
    size_t transfersUnderWay() const;
    // In gradual mode: one more shard without a position starts, when fewer than G transfer.
    void startNextGradualShard();
};
