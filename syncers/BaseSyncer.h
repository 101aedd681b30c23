// The shard syncer actor: one replication stream from one source shard into the destination.
// `Syncer` (replica-of) and `PeerSyncer` (peer replication) derive from it and supply the
// protocol-specific operations (the psync request and reply, the shard-info query, the RDB phase).
//
// Threads: every handler, io callback and the one-second timer run on the syncer's own
// SyncerThread. The source manager (main thread) and the delegate call only the IShardSyncer
// operations and getSyncerStat / getTopError / updateCCSTable / refreshReflectedState /
// reportMetrics / fillDetailedReport, which take `mMutex` (directly or through ReflectedState).
// `mMutex` guards the statistics, the lists, the error history, the psync position, `mState` (every
// change of it is made under the mutex, so other threads never read a stale or torn state), the
// copied connection figures and connection teardown. It is not recursive: no path takes it twice.
//
// Files by concern: BaseSyncer.cc (construction, dispatch, state, the thread-safe operations),
// BaseSyncer_status.cc (status row, metrics, detailed report), BaseSyncer_dst.cc (the
// destination command connection), BaseSyncer_handshake.cc (source connection and psync
// attempts), BaseSyncer_stream.cc (the command stream from the source), BaseSyncer_pipeline.cc
// (requests in flight, destination replies, acknowledgements), BaseSyncer_lag.cc (the timer,
// source liveness, the shard-info connection and lag), BaseSyncer_teardown.cc (drains,
// connection failures, clean-up, destruction).
//
// Flow: st_clean -ACTION_connect-> st_connected -psync-> st_feed_ready / st_rdb_ready ->
// st_in_sync (or st_in_rdb first); failures end in st_fatal, st_src_disconnected or
// st_dst_disconnected, reported to the parent; ACTION_destruct ends in st_ready_for_destrcruction.
#pragma once

#include <openssl/ossl_typ.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <zlib.h>

#include <deque>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "dumpkit/resp_reader.h"
#include "runtime/SyncerConfig.h"
#include "runtime/io_layer.h"
#include "core/ServerAddrInfo.h"
#include "servers/conn_setup_commands.h"
#include "syncers/IShardSyncer.h"
#include "syncers/ReflectedState.h"
#include "syncers/syncer_records.h"

struct evbuffer;
struct event;
struct io_conn;
struct redisContext;
class AsyncSrcRedisWrapper;
class SyncerAlert;
class SyncerThread;

// Proxy unix socket paths of this length or more end the process (code 4).
constexpr size_t DST_UNIX_SOCKET_PATH_MAX = 512;
// Entries of the pipeline pool made at construction and added whenever it runs dry.
constexpr size_t PIPELINE_FIRST_BLOCK = 400;
constexpr size_t PIPELINE_NEXT_BLOCK = 200;
// Lag samples, all made at construction.
constexpr size_t LAG_SAMPLES = 500;
// Inflate output area.
constexpr size_t INFLATE_BUF_SIZE = 131072;

// Connection figures for reports, copied under `mMutex` by the syncer's thread (at every tick,
// state change and connection change) so that other threads never touch the bufferevents.
struct SyncerConnFigures {
    const void* src = nullptr;
    uint64_t srcReadBytes = 0;
    uint64_t srcWriteBytes = 0;
    bool srcHoldRead = false;
    const void* dst = nullptr;
    uint64_t dstReadBytes = 0;
    uint64_t dstWriteBytes = 0;
};

class BaseSyncer : public IShardSyncer {
public:
    // `config` is copied; `thread` and `parent` are not owned. `sslCtx` (null: no TLS to the
    // source) must outlive the syncer. Posts MSG_established to the parent.
    BaseSyncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
               bool isOnlySource, bool isFullSyncAllowedWhenPsync, bool rdbViaThread, SSL_CTX* sslCtx);
    // Runs on the parent's thread after MSG_destruct_performed and the join of the syncer's thread.
    ~BaseSyncer() override;

    // --- virtual slots, in table order ---
    void on_error(AsyncRedisWrapper* wrapper, connect_status_t status) override;
    void on_ready(AsyncRedisWrapper* wrapper) override;
    void on_disconnect(AsyncRedisWrapper* wrapper, int status) override;
    void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) override;
    // Status-row defaults. thread-safe
    void refreshReflectedState(const char* now) override;
    // Status row through ReflectedState. thread-safe
    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    void getSyncerStat(SyncerStat& out) override;        // thread-safe
    bool getTopError(SyncerErrors::Entry& out) override;  // thread-safe
    void processMsg(MSG_msg_t& msg) override;
    void detailedReport(const char* reason, int level) override = 0;
    void trimErrorHistory() override;  // thread-safe
    void sendHostnameTooLongAlert() override;
    bool hasPsyncInfo() override;  // thread-safe
    bool reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now) override;
    bool checkShardHeartbeatStatus() override;
    bool setPsyncInfo(const char* text, size_t len) override;
    bool resetPsyncInfo() override;
    bool isNotSyncing() override;
    ReflectedState* getReflectedState() override { return &mReflectedState; }
    void fillDetailedReport(Json::Value& report) override;
    int64_t lastHeartbeatTime() override;
    std::string getNodeName() override { return "Main"; }
    std::string getHslotRange() override { return mConfig.mSrcAddrInfo.hslot_str; }
    // Peer-mode protocol information of ACTION_connect (the destination's supported protocol
    // versions, the protocol and the featureset version); the core ignores it.
    virtual void setProtocolsInfo(const std::set<uint32_t>& supported, uint32_t protocolVersion,
                                  uint32_t featuresetVersion) {
        (void)supported;
        (void)protocolVersion;
        (void)featuresetVersion;
    }
    // Writes the psync request; true when it was written.
    virtual bool sendPsyncRequest() = 0;
    // Reads the psync reply from the source connection's input; the new psync status.
    virtual psync_response_t readPsyncResponse() = 0;
    // Negotiation before the psync request; 0 to go on, else a connect_status_t.
    virtual int prePeerPsync() { return 0; }
    virtual void sendShardInfoRequest() = 0;
    virtual void parseShardInfoReply(redisReply* reply) = 0;
    // Opens the destination command connection; true when dstCtx is open.
    virtual bool connectDstForCMDs();
    // Snapshot bytes of the source input; replica-of mode only.
    virtual int readRDBFromSrc(evbuffer* input, size_t available);
    // The RDB size announced by the line after a full-synchronisation reply.
    virtual uint64_t getRDBSizeAfterSyncRequest(const char* line, size_t len) = 0;
    virtual bool isDrainRefused() = 0;
    virtual void processActionRDBFeed(MSG_msg_t& msg) = 0;
    virtual void processMsgRDBSyncPerformed(MSG_msg_t& msg) = 0;
    virtual void processMsgRDBSyncError(MSG_msg_t& msg) = 0;
    virtual void cleanRDBresources() {}
    // Peer mode only.
    virtual void processActionDrainDstTimeout(MSG_msg_t& msg);
    virtual void onTimer();

    // Once per process, on the main thread before any shard syncer exists: the RDB utility layer
    // (its log hook and level) and the vector-clock modules. Later calls return at once.
    static void initRdbLibrary();
    // Library level for a program log level (1..6 give 1, 1, 2, 3, 2, 4; any other 2).
    static int rdbLogLevel(int programLevel);

    // --- fields, in declaration order ---
    uint32_t mShardIndex;
    ccs_uid_t mUid;
    uint8_t mAckDue = 0;
    int64_t lastReqSrc = 0;
    int64_t mLastTick = 0;
    uint32_t mPsyncStatus = PSYNC_RESPONSE_NONE;
    uint8_t mPsyncRecover = 0;
    uint8_t allowOnlyPartialSync = 0;
    uint64_t rdbEstimate = 0;
    uint64_t rdbRemaining = 0;
    uint32_t rdbEofMode = 0;
    uint32_t rdbEofFound = 0;
    uint32_t rdbDone = 0;
    char rdbEofMarker[40] = {0};
    char rdbTail[40] = {0};
    redisContext* srcCtx = nullptr;
    io_conn* srcConn = nullptr;
    redisContext* dstCtx = nullptr;
    io_conn* dstConn = nullptr;
    // What the source reader forwards during one parse, moved into dstConn's output as one piece
    // when the parse returns (writeDst, flushDstStage): one output append per parse instead of one
    // per bulk piece.
    evbuffer* mDstStage = nullptr;
    uint32_t mStagedRequests = 0;  // requests ended since the stage was last sent
    evbuffer* mInflated = nullptr;
    char mInflateBuf[INFLATE_BUF_SIZE];
    z_stream* mZStream = nullptr;
    ulmo_reader_t sockReaderSrc;
    ulmo_reader_t sockReaderDst;
    uint64_t total_requests = 0;
    uint64_t total_responses = 0;
    // Request capture: the first 49 bytes forwarded after the current request's command name.
    uint32_t mReqCaptureLen = 0;
    char mReqCapture[50] = {0};
    // Command-name capture: the name bulk's text (header line, name, CR LF). Sized for the
    // longest captured bulk (a declared size of 21: 28 bytes), so every captured name is whole.
    char mCmdCapture[32] = {0};
    uint32_t mCmdCaptureLen = 0;
    uint8_t mCapturingCmd = 0;
    uint8_t mSearchCmd = 0;
    uint8_t mCapturingArg2 = 0;
    uint8_t mCapturingArg1 = 0;
    // Growable argument buffer of the search commands.
    char* mArgBuf = nullptr;
    uint64_t mArgLen = 0;
    uint64_t mArgCap = 0;
    uint32_t mTxnMark = 0;
    uint8_t mSProgSeen = 0;
    uint8_t mCapturingProgress = 0;
    char mProgressText[18] = {0};
    SyncerConfig mConfig;
    ServerAddrInfo mDstAddr;
    char mDstUnixSocketAddr[DST_UNIX_SOCKET_PATH_MAX] = {0};
    ServerAddrInfo mSrcAddr;
    SyncInfo mSrcSyncInfo;
    // Deques: an entry moves between them on every request and reply without a node allocation.
    std::deque<PipelineEntry*> mPipeline;
    std::deque<PipelineEntry*> mFreeEntries;
    std::vector<PipelineEntry*> mEntryBlocks;
    std::list<LagSample> mLagInfoQ;
    std::list<LagSample> mFreeLagSamples;
    timeval mCurrReqTV{0, 0};
    // When the bytes of the current source parse and of the current destination read arrived:
    // one clock reading per read, shared by every request and reply in it.
    timeval mSrcReadTV{0, 0};
    timeval mDstReadTV{0, 0};
    // Source bytes passed through since src_repl_offset was last brought up to date; added to it
    // under mMutex at each request end and when a parse returns (publishSrcOffset).
    uint64_t mUnpublishedSrcBytes = 0;
    pthread_mutex_t mMutex;
    uint8_t mIsOnlySource;
    uint8_t mSelectPending = 0;
    int64_t mSoftLimitSince = 0;
    uint8_t mIsFullSyncAllowedWhenPsync;
    SSL_CTX* mSslCtx;
    SSL* mSsl = nullptr;
    uint8_t mMergeEnded = 0;
    uint8_t mRdbViaThread;
    AsyncSrcRedisWrapper* mShardInfoAsyncConn = nullptr;
    event* mTimerEvent = nullptr;
    ReflectedState mReflectedState;
    // Copied connection figures, guarded by mMutex.
    SyncerConnFigures mConnFigures;
    // The array header of the current request, held until its command name is known so that a
    // withheld request leaves nothing on the destination connection.
    char mHeldHeader[32] = {0};
    uint32_t mHeldHeaderLen = 0;
    uint8_t mHoldingHeader = 0;
    // The current request is withheld: its bytes count in the offset, nothing is forwarded and it
    // makes no pipeline entry (REPLCONF from the source).
    uint8_t mWithholdRequest = 0;
    // The withheld request is a REPLCONF whose first argument is being read / was GETACK.
    uint8_t mReplconfRequest = 0;
    uint8_t mGetAck = 0;
    char mReplconfArg[16] = {0};
    uint32_t mReplconfArgLen = 0;
    // Requests read during a peer's initial transfer (the merge phase); logs and reports only.
    uint64_t mMergeCommands = 0;
    // Reading of the source ended for good (a withheld flush restarts the tree).
    uint8_t mSrcStopped = 0;
    // Bytes of the current request have been passed (cleared at its end).
    uint8_t mRequestStarted = 0;
    // The inflater filled its whole output area last time: it may hold more output.
    uint8_t mInflateFull = 0;
    // Backlog limits of the source input (bytes); fields so that tests can lower them.
    uint64_t mBacklogSoftLimit = 3000000000ULL;
    uint64_t mBacklogHardLimit = 5000000000ULL;
    // A reply left fewer than 150 requests in flight while the source was held: the source is
    // resumed once the destination reader has returned.
    uint8_t mResumePending = 0;

protected:
    // "crdt_src" in peer mode, else "replica_src".
    const char* kind() const;
    // The state becomes `state` under mMutex, logged "*** %s: %s=>%s"; nothing when unchanged.
    // Also refreshes the copied connection figures.
    void setState(uint32_t state);
    // Copies the connection figures under mMutex. Syncer thread only.
    void refreshConnFigures();
    // Adds an error entry under mMutex.
    void addError(uint32_t priority, uint32_t code, const char* external, const char* internal);
    // Posts `msg` to the parent with this syncer as sender; `alert` (may be null) is cloned and
    // then deleted here.
    void reportToParent(uint32_t msg, SyncerAlert* alert = nullptr);
    // A general alert for object type "BDB" and the database uid.
    SyncerAlert* generalDstAlert() const;
    // A connection alert for the source.
    SyncerAlert* connectionAlert() const;

    // Destination command connection.
    redisContext* newDstRedisCtx(const char* clientName);
    bool startFeedCMDs();
    // The destination stream: dstCtx (made when missing) handed to the io layer with the reply
    // reader; true when dstConn is ready.
    bool initDstConn();
    // Source handshake.
    void processActionConnect(MSG_msg_t& msg);
    void processActionTryPSync(MSG_msg_t& msg);
    void processActionTryPsyncRecover(MSG_msg_t& msg);
    void processActionTryFullSync(MSG_msg_t& msg);
    void processActionFeed(MSG_msg_t& msg);
    connect_status_t connectSrcCtx();
    // connectSrcCtx; on failure st_src_disconnected and MSG_src_disconnected with the alert of the
    // status. True when connected.
    bool connectSrcOrReport();
    SyncerAlert* setErrorAndGetAlertSrc(connect_status_t status);
    bool trySyncing(MSG_msg_t& msg);
    // Blocking (with send and receive time-outs) or non-blocking mode of a socket; false when a
    // time-out could not be set.
    static bool setFdBlock(int fd, bool block, int timeoutSecs);
    // The psync request "<command> <run id> <acknowledged offset + 1>" on the source stream; on a
    // failed write a source connection error ("write-error"). True when written.
    bool writePsyncRequest(const char* command);
    // Removes the bare newlines at the front of the psync reply; the position of the next
    // newline, or -1 when no complete line is buffered.
    static long nextPsyncLine(evbuffer* in);
    // A "+CONTINUE" reply line of `lineLen` bytes (its newline at `pos`): the offsets resume at the
    // acknowledged one, a run id in the line replaces the stored one, the line is removed and the
    // syncer feeds at once when recovering, else reports MSG_feed_ready.
    psync_response_t acceptPsyncContinue(evbuffer* in, const char* line, size_t lineLen, long pos);
    // A "+FULLRESYNC <run id> <offset>" line into `runId` and `*offset`; false (logged) when it
    // does not parse.
    bool parseFullResync(const char* line, size_t lineLen, char (&runId)[SYNCER_RUN_ID_MAX + 1], uint64_t* offset);
    // The position of a full synchronisation: the run id and source offset stored, the
    // destination offsets unset.
    void storeFullResync(const char* runId, uint64_t offset);
    bool psync(uint32_t contextAction);
    bool srcConnInit();
    // The shard-info connection to the source (made after the psync request).
    void connectSrcAsyncConn();
    // Writes a request header held back while the command name was unknown.
    void flushHeldHeader();
    // Adds mUnpublishedSrcBytes to src_repl_offset; the caller holds mMutex.
    void publishSrcOffsetLocked();
    // Forwarded bytes into the staging buffer; -1 without a destination connection.
    int writeDst(const void* bytes, size_t len);
    // Moves the staged bytes into the destination connection's output (dropped without one).
    void flushDstStage();
    // One parse of the source stream (the reader's callbacks forward into the staging buffer),
    // then the staged bytes go to the destination.
    void parseSrc();
    // The command stream.
    int readFromSrc(io_conn* c);
    void decompressSrc();
    // Parses what reached the source connection, as a read callback would (after a move into a
    // state that reads the stream).
    void processBufferedSrc();
    // Request end, pipeline entry and the select rewrite.
    int onFinRequestSrc();
    // The end of a request the syncer withheld: no entry; answers a GETACK.
    int endWithheldRequest();
    // Drains and teardown.
    void processActionDestruct(MSG_msg_t& msg);
    void processActionDrainDst(MSG_msg_t& msg);
    // 1 when a drain is under way, done or needs nothing; 0 when it failed.
    int startDraining(bool recover);
    // Destination replies.
    void readFromDst(io_conn* c);
    // An error reply of the destination (or of the RDB conversion): st_fatal, an error entry and
    // MSG_dst_disconnected with the alert the text stands for.
    void handleDstErrorText(const char* text);
    // Parses what the source reader holds, resumes reading and reads what is buffered.
    void resumeSrcAfterReplies();
    // Peer mode: every reply up to crdt.endmerge is in; the offsets move to the source offset and
    // the stream is fed. The reply-end result.
    int completeMerge();
    int writeReplconf();
    void srcConnError(const char* context, bool closeNow);
    void dstConnError(const char* context, bool closeNow);
    void cleanupSrc(bool closeNow, bool freeRecord);
    void cleanupDst(bool closeNow, bool freeRecord);
    void cleanup(bool freeRecords);
    // Source liveness and lag sampling.
    // 1 when the source counts as alive at `now` (seconds), 0 when it was declared disconnected.
    int checkLastReqSrc(int64_t now);
    // The source's replication offset, sampled over the shard-info connection.
    void addMRO(uint64_t mro);
    // Queues a sample, thinning the queue when all samples are in use. Under mMutex.
    void allocMRO(uint64_t sec, uint64_t usec, uint64_t offset);
    // Seconds of the clock; tests of time limits replace it.
    virtual int64_t nowSecs() const;

    // Callback tables of the readers and the io layer.
    static const ulmo_callbacks_t kSrcReaderCallbacks;
    static const ulmo_callbacks_t kDstReaderCallbacks;
    static const io_conn_callbacks kSrcIoCallbacks;
    static const io_conn_callbacks kDstIoCallbacks;

private:
    void addTimerEvent();
    static void timerCallback(int fd, short what, void* arg);
    void allocEntries(size_t n);
    // Destination io callbacks.
    static void onResetDst(io_conn* c);
    static void onCloseDst(io_conn* c);
    static void onReadDst(io_conn* c, uint32_t newBytes);
    // Source io callbacks.
    static void onResetSrc(io_conn* c);
    static void onCloseSrc(io_conn* c);
    static void onReadSrc(io_conn* c, uint32_t newBytes);
    void handleCloseSrc(io_conn* c);
    // Source reader callbacks.
    static int onErrSrc(void* ctx, const char* text);
    static int onRedisErrSrc(void* ctx, const char* text);
    static int onFinRequestSrcCb(void* ctx);
    static int forwardChunkToDst(void* ctx, const char* bytes, size_t len);
    static size_t readFromSrcToBuff(void* ctx, char* buf, size_t capacity);
    static int bulkStartSrc(void* ctx, int level, long long length, long long index, long long size);
    static int bulkEndSrc(void* ctx);
    // Destination reader callbacks.
    static int onErrDst(void* ctx, const char* text);
    static int onRedisErrDst(void* ctx, const char* text);
    static int onFinResponseDst(void* ctx);
    static size_t readFromDstToBuff(void* ctx, char* buf, size_t capacity);
};
