// The source manager of a source in replica-of mode: each shard syncer starts its stream with
// PSYNC and, when a partial synchronisation is refused, transfers an RDB snapshot. The start of a
// source is all-or-nothing: it is ready to feed only when every shard's partial synchronisation
// succeeded; otherwise the main manager decides on a full synchronisation of the tree. In gradual
// mode the shards make their full synchronisations one after the other.
//
// Flow: st_clean -> st_connected -> st_try_psync -> st_feed_ready -> (ACTION_feed) st_in_sync, or
//   MSG_rdb_ready up -> st_try_full_sync -> st_rdb_ready -> st_in_rdb | st_gradual_fullsync
//   -> st_in_sync.
//
// Thread: the main thread, like every source manager.
#pragma once

#include "managers/BaseSrcMngr.h"

class ReplicaSrcMngr : public BaseSrcMngr {
public:
    ReplicaSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource);
    ~ReplicaSrcMngr() override;

    // The maker createSrcMngr uses outside peer mode.
    static BaseSrcMngr* make(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                             bool isOnlySource);

    // Loads the source row's ingress counters and every shard's stored psync position; false at
    // the first shard without a readable position (the shards before it keep theirs).
    bool ccsGetInitialData(redisContext* ccs) override;

    void processMsgPartialSyncFailed(MSG_msg_t& msg) override;
    void processMsgRdbReady(MSG_msg_t& msg) override;
    void processMsgFeeding(MSG_msg_t& msg) override;
    void processMsgFeedReady(MSG_msg_t& msg) override;
    void processActionTryPsync(MSG_msg_t& msg) override;
    void processMsgDrainDstTimeout(MSG_msg_t& msg) override;
    void processMsgDrainDstCompleted(MSG_msg_t& msg) override;
    const char* srcOffsetKey() override { return "master_repl_offset:"; }
    const char* srcInfoCommand() override { return "info replication"; }
    void handleDrainTimeout(IShardSyncer* syncer) override;
};
