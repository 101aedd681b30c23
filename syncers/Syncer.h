// The replica-of shard syncer: a BaseSyncer for a source that speaks the ordinary replication
// protocol. It supplies the PSYNC request and the reading of its reply (the RDB preamble
// included), the shard-info query and its part of drains and reports. Runs on its own
// SyncerThread like every shard syncer; the thread-safe operations are the core's.
//
// The RDB phase (the RDB thread and its destination connections) is not part of this build: its
// handlers end the process with an assertion naming them.
#pragma once

#include "syncers/BaseSyncer.h"

class Syncer : public BaseSyncer {
public:
    static constexpr int MAX_RDB_DST_SOCKETS = 10;
    // The longest psync reply line read (the bare newlines before it excepted).
    static constexpr size_t PSYNC_LINE_MAX = 256;

    Syncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
           bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx);
    ~Syncer() override;

    void detailedReport(const char* reason, int level) override;
    void fillDetailedReport(Json::Value& report) override;
    bool sendPsyncRequest() override;
    psync_response_t readPsyncResponse() override;
    void sendShardInfoRequest() override;
    void parseShardInfoReply(redisReply* reply) override;
    int readRDBFromSrc(evbuffer* input, size_t available) override;
    uint64_t getRDBSizeAfterSyncRequest(const char* line, size_t len) override;
    bool isDrainRefused() override;
    void processActionRDBFeed(MSG_msg_t& msg) override;
    void processMsgRDBSyncPerformed(MSG_msg_t& msg) override;
    void processMsgRDBSyncError(MSG_msg_t& msg) override;

    redisContext* mRdbDst[MAX_RDB_DST_SOCKETS] = {};
    uint32_t mRdbDstConfigured;
    uint32_t mRdbDstOpen = 0;

private:
    // The reply line failed: drain-done when recovering, else fatal; MSG_sync_failed.
    psync_response_t failPsync();
    // A full synchronisation the attempt did not allow: MSG_partial_sync_failed with a connection
    // alert, st_src_disconnected.
    psync_response_t refuseFullSync();
    // The RDB preamble line after "+FULLRESYNC" (or the SYNC reply).
    psync_response_t readRdbPreamble(evbuffer* in);
};
