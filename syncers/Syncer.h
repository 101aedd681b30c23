// The replica-of shard syncer: a BaseSyncer for a source that speaks the ordinary replication
// protocol. It supplies the PSYNC request and the reading of its reply (the RDB preamble
// included), the shard-info query and its part of drains and reports. Runs on its own
// SyncerThread like every shard syncer; the thread-safe operations are the core's.
//
// The RDB phase of a full synchronisation (Syncer_rdb.cc): the snapshot read from the source is
// handed to an RDBThread, which converts it into commands on the RDB destination connections;
// `mRDBThread` is set and cleared under mMutex because reports read its counters from other
// threads.
#pragma once

#include "syncers/BaseSyncer.h"

class RDBThread;

class Syncer : public BaseSyncer {
public:
    static constexpr int MAX_RDB_DST_SOCKETS = 10;
    // The longest psync reply line read (the bare newlines before it excepted).
    static constexpr size_t PSYNC_LINE_MAX = 256;

    Syncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
           bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx);
    // The RDB resources are released before (cleanRDBresources, by ACTION_destruct).
    ~Syncer() override;

    void detailedReport(const char* reason, int level) override;
    void fillDetailedReport(Json::Value& report) override;
    bool sendPsyncRequest() override;
    psync_response_t readPsyncResponse() override;
    void sendShardInfoRequest() override;
    void parseShardInfoReply(redisReply* reply) override;
    bool connectDstForCMDs() override;
    int readRDBFromSrc(evbuffer* input, size_t available) override;
    uint64_t getRDBSizeAfterSyncRequest(const char* line, size_t len) override;
    bool isDrainRefused() override;
    void processActionRDBFeed(MSG_msg_t& msg) override;
    void processMsgRDBSyncPerformed(MSG_msg_t& msg) override;
    void processMsgRDBSyncError(MSG_msg_t& msg) override;
    void cleanRDBresources() override;

    // The RDB thread of the running full synchronisation; null outside the RDB phase.
    RDBThread* mRDBThread = nullptr;
    redisContext* mRdbDst[MAX_RDB_DST_SOCKETS] = {};
    uint32_t mRdbDstConfigured;
    uint32_t mRdbDstOpen = 0;
    // End-marker mode: the last bytes of the snapshot already taken out of the source input (at
    // most 40), so that the stream's last 40 bytes are known when fewer than 40 are buffered.
    char mRdbConsumedTail[40] = {0};
    uint32_t mRdbConsumedTailLen = 0;

protected:
    // The RDB destination connections and the RDB thread; false when the phase cannot start.
    bool processRDB();

private:
    // The reply line failed: drain-done when recovering, else fatal; MSG_sync_failed.
    psync_response_t failPsync();
    // A full synchronisation the attempt did not allow: MSG_partial_sync_failed with a connection
    // alert, st_src_disconnected.
    psync_response_t refuseFullSync();
    // The RDB preamble line after "+FULLRESYNC" (or the SYNC reply).
    psync_response_t readRdbPreamble(evbuffer* in);
    // RDB phase helpers (Syncer_rdb.cc).
    bool openRdbConnections();
    void closeRdbConnections();
    // The RDB phase cannot go on: the RDB resources are released and the destination-error path
    // is taken (st_fatal, an error entry, MSG_dst_disconnected with the alert of `text`).
    void failRDB(const char* text);
    // Clears mRDBThread (under mMutex) and deletes the joined thread.
    void releaseRdbThread();
    // Holds reading from the source (logged) unless it is held already.
    void holdSrcRead();
    // End-marker mode: the last 40 bytes of the stream up to the end of `in` into rdbTail.
    void updateRdbTail(evbuffer* in, size_t buffered);
    // Takes `n` snapshot bytes out of `in`, remembering the last of them for updateRdbTail.
    void consumeRdbBytes(evbuffer* in, size_t n);
};
