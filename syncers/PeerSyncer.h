// The peer shard syncer: a BaseSyncer whose source is one shard of another replica of a
// conflict-free replicated database and whose destination is the local replica with its CRDT
// module. Before the stream is asked for with CRDT.PSYNC it negotiates with the peer over
// CRDT.REPLCONF: the configuration version, which replicas' updates it wants (the replica mask:
// "effect" for the stream, "merge" for the initial transfer), the protocol versions and the
// oldest clock it still needs (the destination's operation vector clock). A full synchronisation
// arrives as commands on the stream itself (S_PROG progress markers, merge commands, then
// crdt.endmerge), so there is no RDB thread; the source offset is sampled with "info crdt".
//
// Threads: everything runs on the syncer's SyncerThread (prePeerPsync blocks it, the destination
// socket for at most 60 seconds per call). The protocol information is written and read under
// mMutex; the replica mask is fixed at construction.
//
// Files: PeerSyncer.cc (construction, the replica mask, protocol information, reports, drains,
// the refused RDB-thread messages, the shard-info query), PeerSyncer_psync.cc (negotiation, the
// CRDT.PSYNC request and reply, the start of the initial transfer).
//
// Flow: st_connected -CRDT.PSYNC-> "+CONTINUE": st_feed_ready -ACTION_feed-> st_in_sync;
// "+FULLRESYNC": st_rdb_ready (source held) -ACTION_rdb_feed-> st_in_rdb (merge) -crdt.endmerge and
// its replies-> st_in_sync; "-...no-fullsync requested": st_partial_sync_failed, then the
// recovering drain, with MSG_alert.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "syncers/BaseSyncer.h"
#include "vclock/tallyclock.h"

struct GlobalConfig;

class PeerSyncer : public BaseSyncer {
public:
    // The progress scale of a peer's initial transfer (S_PROG values and rdb_transferred).
    static constexpr uint64_t PEER_TRANSFER_SCALE = 65535;
    // The longest psync reply line read (the bare newlines before it excepted).
    static constexpr size_t PSYNC_LINE_MAX = 256;

    PeerSyncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
               bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx);
    ~PeerSyncer() override;

    // Bit (uid - 1) mod 32 of a replica mask.
    static uint64_t replicaBit(uint32_t uid);
    // The replica mask of a syncer for `config`: this source's bit; with causal consistency also
    // every source of `process` but the destination's uid, and every ghost replica id.
    static uint64_t buildReplicaMask(const SyncerConfig& config, const GlobalConfig* process);
    // The source offset in an "info crdt" text: with `causal`, the one after the section
    // "replid_mask=0x<mask>," (or "replid_mask=<mask>,", lowercase hexadecimal). False (logged)
    // when the section or the offset is missing or does not parse.
    bool crdtInfoOffset(const std::string& text, bool causal, uint64_t* offset) const;

    void detailedReport(const char* reason, int level) override;
    void fillDetailedReport(Json::Value& report) override;
    // The destination's protocol information from ACTION_connect (the set is copied).
    void setProtocolsInfo(const std::set<uint32_t>& supported, uint32_t protocolVersion,
                          uint32_t featuresetVersion) override;
    bool sendPsyncRequest() override;
    psync_response_t readPsyncResponse() override;
    int prePeerPsync() override;
    void sendShardInfoRequest() override;
    void parseShardInfoReply(redisReply* reply) override;
    uint64_t getRDBSizeAfterSyncRequest(const char* line, size_t len) override;
    bool isDrainRefused() override;
    void processActionRDBFeed(MSG_msg_t& msg) override;
    void processMsgRDBSyncPerformed(MSG_msg_t& msg) override;
    void processMsgRDBSyncError(MSG_msg_t& msg) override;
    void processActionDrainDstTimeout(MSG_msg_t& msg) override;

    const uint64_t mReplicaMask;
    // Guarded by mMutex.
    std::set<uint32_t> mSupportedProtocolVersion;
    uint32_t mProtocolVersion = 0;
    uint32_t mFeaturesetVersion = 0;

private:
    // The reply failed: drain-done when recovering, else fatal; MSG_sync_failed.
    psync_response_t failPsync();
    // The peer refused the partial synchronisation (or started a full one that was not allowed):
    // st_partial_sync_failed, the source dropped, the position reset, MSG_alert.
    psync_response_t partialSyncFailed();
    // After "+FULLRESYNC": the transfer's scale, st_rdb_ready, MSG_rdb_ready, the source held.
    psync_response_t rdbReady();
    // prePeerPsync's failure exits: the connection that failed is closed and forgotten.
    int failWithDst(vc_t* dstOvc, int status);
    int failWithSrc(vc_t* dstOvc, int status);
    // The mask of the initial transfer: the replica mask, the stale destination's own replica, and
    // the ghost replicas the destination is behind on. False after a source failure (logged).
    bool mergeMask(const vc_t& dstOvc, int dstReplica, bool stale, uint32_t protocolVersion,
                   uint32_t featuresetVersion, uint64_t* mask, int* status);
};
