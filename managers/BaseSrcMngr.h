// A source manager: stands for one configured source database. It reads the source's shard map,
// creates one shard syncer per shard (through ShardSyncerFactory), sorts its shard syncers into
// group sets by what they report, relays the main manager's orders to them, watches the shard map
// once a second and tears the shard syncers down when the tree restarts. Abstract: the replica-of
// and the peer source managers supply the kind-specific handlers.
//
// Flow: st_clean (after reInit) -> st_connected (all connected) -> st_try_psync | st_try_full_sync
//   -> st_feed_ready | st_rdb_ready -> st_in_rdb | st_gradual_fullsync -> st_in_sync
//   -> st_dst_draining; any state -> st_destructing -> st_ready_for_destrcruction, and back to
//   st_clean by reInit. The manager object lives as long as the process; reInit re-initialises it.
//
// Thread: everything runs on the main thread (the main manager's SyncerThread). The shard syncers
// run on threads of their own and are reached only by messages and their thread-safe methods.
//
// Files: BaseSrcMngr.cc (construction, reInit, the blocking source connection, the shard map, the
// creation of shard syncers), BaseSrcMngr_msgs.cc (dispatch, the common handlers, teardown, alerts),
// BaseSrcMngr_watch.cc (the tick, the heartbeat check, the shard-map watch connection),
// BaseSrcMngr_retry.cc (psync retries of single shard syncers, draining), BaseSrcMngr_status.cc
// (the status row and collection, the detailed report, the store loads).
#pragma once

#include <openssl/ossl_typ.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/BaseSyncerConfig.h"
#include "runtime/RecipientsMngr.h"
#include "servers/ShardsInfo.h"

class AsyncSrcRedisWrapper;
class DogstatsdContext;
class IShardSyncer;
class SyncerAlert;
class SyncerThread;
struct redisContext;
struct redisReply;
namespace Json {
class Value;
}

class BaseSrcMngr : public RecipientsMngr {
public:
    // The client name of the manager's source connections.
    static constexpr const char* SRC_CLIENT_NAME = "replica_service_source_monitoring";
    // Wrapper id of the asynchronous source-information connection.
    static constexpr uint32_t SRC_INFO_WRAPPER_ID = 3;

    struct PsyncRetry {
        uint32_t attempts = 0;
        uint32_t interval = 0;  // seconds
    };
    // A psync retry starts with this interval; every fifth attempt adds the step, up to the cap.
    static constexpr uint32_t PSYNC_RETRY_FIRST_INTERVAL_SECS = 5;
    static constexpr uint32_t PSYNC_RETRY_INTERVAL_STEP_SECS = 5;
    static constexpr uint32_t PSYNC_RETRY_MAX_INTERVAL_SECS = 30;
    // Without unbounded retries a shard syncer gives up once more attempts than this are counted.
    static constexpr uint32_t PSYNC_RETRY_MAX_ATTEMPTS = 20;

    // Takes ownership of `config`; binds to `thread` (the main manager's); `parent` is the main
    // manager (null ends the process with status 1). Runs reInit: when it returns the shard
    // syncers exist, or MSG_establish_failed has been posted to the parent.
    BaseSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource);
    // Frees the configuration and both source connections. The shard syncers are gone by then.
    ~BaseSrcMngr() override;

    // Takes ownership of `config` (it may be the one held) and initialises the manager again. Called
    // at every restart of the tree, after the shard syncers have been destroyed.
    void reInit(BaseSyncerConfig* config);
    // Opens mSrcCtx: resolve, connect (2 s, 3 tries, TLS when set), 5 s command time-out,
    // authentication and the client name. Failures add their error entry.
    connect_status_t connectToSrc();
    // Reads the shard map into mShardsInfo; false when it cannot be read.
    bool getSrcShardsInfo();
    // Creates one shard syncer per entry of mShardsInfo, in key order; false when one could not be
    // made (the initialisation then fails).
    bool establishSyncers();
    uint32_t getSrcUid() const { return mSrcAddrInfo.uid; }

    // AsyncRedisUser: the source-information connection.
    void on_error(AsyncRedisWrapper* wrapper, connect_status_t status) override;
    void on_ready(AsyncRedisWrapper* wrapper) override;
    void on_disconnect(AsyncRedisWrapper* wrapper, int status) override;
    void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) override;

    void processMsg(MSG_msg_t& msg) override;
    void detailedReport(const char* reason, int level) override;

    // RecipientsMngr.
    void clearErrorsWhenSynced() override;
    uint32_t noOfSubs() override { return (uint32_t)mShardsInfo->shards.size(); }
    void resetConnections() override;
    void onTimer() override;
    bool resetPsyncInfo() override;

    // The status operations the main manager calls on each tick (main thread). refreshReflectedState
    // and updateCCSTable fill the source row (and have every shard syncer fill its own);
    // updateCCSTable also sums the shard syncers' statistics into mSyncerStat and keeps their
    // worst error in mChildrenTopError.
    void refreshReflectedState(const char* now) override;
    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    // Appends the hmset lists of the source row and of each shard row, and each shard syncer's
    // statistics-script list; the shard syncers' gauges go into one batch of `metrics` (null: none).
    void collectCCSUpdates(std::vector<std::vector<std::string>>& lists, DogstatsdContext* metrics) override;
    // Without a store: the source row and the shard rows as log lines (debug).
    void logCCSlikeUpdate() override;
    // The source's part of the detailed report.
    virtual void fillDetailedReport(Json::Value& report);
    // Loads the source row's ingress counters into the bases over the blocking store connection;
    // false (the bases unchanged) when the row has none.
    bool ccsLoadIngressbytes(redisContext* ccs);
    // Reads the stored psync text of `syncer`'s row into `*reply` (the caller frees it); false with
    // `*reply` null when the store has none.
    virtual bool ccsLoadChildPsyncInfo(redisContext* ccs, IShardSyncer* syncer, redisReply** reply);

    // Called by the main manager on every tick: the shard syncers' heartbeat check (a failure ends
    // the process with status 1) and the shard-map watch.
    void fetchSrcsInfo();
    // Distributed mode, on every tick outside the teardown states: the first shard syncer whose
    // node has no placement ranges any more raises a connection alert and a placement error and
    // makes the tree restart (MSG_src_disconnected to itself).
    void VerifyPlacement();
    void connectSrcAsyncConn();
    // Adds the error entry of a failed source-information connection and returns the matching
    // alert; the caller owns it.
    SyncerAlert* setErrorAndGetAlertSrc(connect_status_t status);

    // Handlers, in slot order.
    virtual void processMsgEstablished(MSG_msg_t& msg);
    virtual void processMsgEstablishFailed(MSG_msg_t& msg);
    virtual void processActionConnect(MSG_msg_t& msg);
    virtual void processMsgConnected(MSG_msg_t& msg);
    virtual void processActionVerifyStaleReplica(MSG_msg_t& msg);
    virtual void processMsgPartialSyncFailed(MSG_msg_t& msg) = 0;
    virtual void processMsgRdbReady(MSG_msg_t& msg) = 0;
    virtual void processMsgSyncFailed(MSG_msg_t& msg);
    virtual void processActionRdbFeed(MSG_msg_t& msg);
    virtual void processMsgRdbFeeding(MSG_msg_t& msg);
    virtual void processMsgFeeding(MSG_msg_t& msg) = 0;
    virtual void processMsgFeedReady(MSG_msg_t& msg) = 0;
    virtual void processActionFeed(MSG_msg_t& msg);
    virtual void processActionTryFullSync(MSG_msg_t& msg);
    virtual void processActionTryPsync(MSG_msg_t& msg) = 0;
    virtual void processMsgDrainDstTimeout(MSG_msg_t& msg) = 0;
    virtual void processMsgDrainDstCompleted(MSG_msg_t& msg) = 0;
    virtual void processActionDrainDst(MSG_msg_t& msg);
    virtual void processActionShutdown(MSG_msg_t& msg);
    virtual void processMsgDisconnected(MSG_msg_t& msg);
    virtual void processActionDestruct(MSG_msg_t& msg);
    virtual void processMsgDestructPerformed(MSG_msg_t& msg);
    virtual void processMsgAlert(MSG_msg_t& msg);
    virtual void processActionDetailReport(MSG_msg_t& msg);
    virtual void processMsgSrcDisconnectRecovering(MSG_msg_t& msg);
    // After every message: raises an alert or logs an event carried by the message, writes the
    // main manager's status, and ends the process (status 4) for an alert it cannot tolerate.
    virtual void handleAdditionalInfo(MSG_msg_t& msg);
    // The field of the source's INFO answer that holds its replication offset, and that command.
    virtual const char* srcOffsetKey() = 0;
    virtual const char* srcInfoCommand() = 0;
    // A drain of `syncer` that did not complete within mDrainTimeout.
    virtual void handleDrainTimeout(IShardSyncer* syncer) = 0;
    // The one-second psync retry step: ACTION_try_psync_recover to each shard syncer whose retry
    // interval has passed. Both kinds of source use this rule.
    virtual void retryPendingPsyncs(int64_t now);
    // Whether an unrecoverable alert can be overcome (garbage-collection mode): false here.
    virtual bool canTolerateAlert(const SyncerAlert* alert);

    // Sets the state, logging "*** name: old=>new" when it changes.
    void setState(uint32_t state);
    // "crdt_src" in peer mode, else "replica_src".
    const char* srcObjType() const;
    // The child `r` as a shard syncer, or null when it is not one of the children.
    IShardSyncer* childSyncer(MSGRecipient* r) const;
    // A shard syncer that drained alone waits for its psync retry: mPsyncRetrySet, record
    // {1 attempt, first interval}, last attempt now; its drain clock stops.
    void schedulePsyncRetry(IShardSyncer* syncer);
    // The common start of MSG_rdb_ready: a held connection alert marks the coming resynchronisation
    // as full; a shard back from a psync retry, or one that resynchronises while the source is in
    // sync, restarts the tree (MSG_src_disconnected up). True when the message is handled so.
    bool rdbReadyRestartsTree(const MSG_msg_t& msg);
    // The shutdown drain of the whole source: the sender has drained; MSG_drain_dst_completed goes
    // up once all have.
    void drainCompletedInShutdown(MSG_msg_t& msg);

    BaseSyncerConfig* mConfig = nullptr;  // owned
    ServerAddrInfo mSrcAddrInfo;          // copy of the configuration's source address
    std::unique_ptr<ShardsInfo> mShardsInfo;
    std::map<std::string, IShardSyncer*> mSyncersByHslot;  // not owned: the children are
    redisContext* mSrcCtx = nullptr;                        // blocking source connection
    AsyncSrcRedisWrapper* mSrcAsyncConn = nullptr;          // the shard-map watch connection
    std::map<IShardSyncer*, int64_t> mDrainStartTimes;      // seconds
    RecipientSet mDrainingSet;
    RecipientSet mPsyncRetrySet;
    std::map<IShardSyncer*, int64_t> mPsyncRetryTimes;  // seconds of the last attempt
    std::map<IShardSyncer*, PsyncRetry> mPsyncRetries;
    bool mGradual = false;
    SSL_CTX* mSslCtx = nullptr;  // owned by the process configuration

private:
    // Step 7 of reInit and of getSrcShardsInfo: the alert and entry of a refused or encrypted
    // source; the host-name alert for a too long local name.
    void reportConnectFailure(connect_status_t status);
    // Sends the shard-map command once on mSrcCtx; null with mSrcCtx closed on a connection error.
    redisReply* sendShardMapCommand(const char* command);
    // The shard-map watch: the reply to the request of fetchSrcsInfo.
    void checkShardMapReply(const redisReply* reply);
    // Joins, deletes and frees one stopped shard syncer and its thread.
    void deleteSyncer(IShardSyncer* syncer);
    // "in-sync", "syncing" or "out-of-sync" from the group sets; `countPending` also counts the
    // psync-pending, full-sync-pending and RDB-ready shard syncers as progress.
    const char* statusText(bool countPending);
    // "last_update", "status", "total_shards" and "url" of the source row.
    void fillRowHeader(const char* now, bool countPending);
};

// Makes the source manager of one source: the peer or replica-of kind by the configuration's mode,
// through the installed maker (the kinds register theirs). The caller owns the result; null when
// no maker is installed.
using SrcMngrMaker = BaseSrcMngr* (*)(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                                      bool isOnlySource);
BaseSrcMngr* createSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource);
// Installs the maker of one kind (`peer`: peer replication) and returns the one it replaces.
SrcMngrMaker setSrcMngrMaker(bool peer, SrcMngrMaker maker);
