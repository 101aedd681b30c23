// Shard syncer core: construction, message dispatch, state changes, the one-second timer, the
// thread-safe operations other threads call, the once-per-process library set-up and destruction.
// Handlers and the timer run on the syncer's own thread; the operations marked thread-safe in
// BaseSyncer.h run on the source manager's thread too and take mMutex once.
#include "syncers/BaseSyncer.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "dumpkit/dumpkit.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/io_layer.h"
#include "runtime/syncer_exit.h"
#include "runtime/syncer_thread.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "vclock/tallyclock.h"

namespace {

// Indexed by status minus one, so the order must follow the numeric order of the psync statuses
// and the first one must have the value 1.
const char* const kPsyncNames[] = {
    "PSYNC_RESPONSE_STILL_PENDING",        "PSYNC_RESPONSE_PARTIAL_CONTINUE", "PSYNC_RESPONSE_FULL_RESYNC",
    "PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE", "PSYNC_RESPONSE_ERROR",            "PSYNC_RESPONSE_UNDEF",
};

// Writes a text of the RDB utility layer at the program level of its library level.
void rdb_log_func(int level, const char* text) {
    // The library level is the index, so 0 logs as LVL_CRIT and 3 as LVL_INFO; a level outside 0
    // to 4, such as -1 or 5, logs as LVL_DEBUG.
    static const int kProgramLevel[] = {LVL_CRIT, LVL_ERROR, LVL_WARN, LVL_INFO, LVL_DEBUG};
    int programLevel = level >= 0 && level <= 4 ? kProgramLevel[level] : LVL_DEBUG;
    // The text goes in as an argument of "%s", so a percent sign in it is not read as a format; a
    // null text logs as an empty one.
    BLOG(programLevel, "%s", text != nullptr ? text : "");
}

std::atomic<bool> g_rdbLibraryReady{false};

}  // namespace

const char* psync_response_name(uint32_t status) {
    // The range check keeps the index inside the table; a status outside it, PSYNC_RESPONSE_NONE
    // included, gets the fallback name.
    if (status >= PSYNC_RESPONSE_STILL_PENDING && status <= PSYNC_RESPONSE_UNDEF)
        return kPsyncNames[status - 1];
    return "PSYNC_RESPONSE_NONE";
}

BaseSyncer::BaseSyncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                       bool isOnlySource, bool isFullSyncAllowedWhenPsync, bool rdbViaThread, SSL_CTX* sslCtx)
    : IShardSyncer(parent),
      mShardIndex(shardIndex),
      mDstAddr(config->m.dstAddrInfo),
      mSrcAddr(config->mSrcAddrInfo),
      mIsOnlySource(isOnlySource),
      mIsFullSyncAllowedWhenPsync(isFullSyncAllowedWhenPsync),
      mSslCtx(sslCtx),
      mRdbViaThread(rdbViaThread),
      mReflectedState(&mSyncerStat, &mState, &mErrors, &mMutex, &mCcsTable) {
    // 1-4: parent, state, counters, copies and pools.
    mConfig.m = config->m;
    mConfig.mSrcAddrInfo = config->mSrcAddrInfo;
    // Set directly, not through setState, which would lock mMutex before it is initialised below.
    mState = st_clean;
    // The tick starts at the present time, not 0, so that heartbeat age counts from construction.
    // Inside a constructor the call reaches BaseSyncer's own nowSecs, even when a derived class
    // overrides it.
    mLastTick = nowSecs();
    for (size_t i = 0; i < LAG_SAMPLES; ++i)
        mFreeLagSamples.push_back(LagSample{0, 0, 0});
    pthread_mutex_init(&mMutex, nullptr);

    // 5: the name.
    snprintf(mName, sizeof(mName), "Syncer:%d_%d", (int)mSrcAddr.uid, (int)mShardIndex);

    // 6: the proxy's unix socket for the destination's port.
    const GlobalConfig* gc = GlobalCTX::st_config;
    // Without a global configuration the built-in prefix is used.
    const char* prefix = gc != nullptr ? gc->brn_unix_sock_prefix.c_str() : DEFAULT_BRN_UNIX_SOCK_PREFIX;
    // With a null buffer and size 0, snprintf writes nothing and returns the length the full path
    // would have, without its terminating zero.
    int needed = snprintf(nullptr, 0, "%s%d.sock", prefix, (int)mDstAddr.port);
    // The length leaves out the terminating zero, so 511 characters still fit the 512-byte field
    // and 512 do not. A negative result is a formatting failure and ends the same way.
    if (needed < 0 || (size_t)needed >= DST_UNIX_SOCKET_PATH_MAX) {
        BLOG_CRIT("brontel unix socket full path is too long. The path is: %s%d.sock which is of length %d, and the "
                  "limit is %d",
                  prefix, (int)mDstAddr.port, needed, (int)DST_UNIX_SOCKET_PATH_MAX);
        syncer_exit(4, "brontel unix socket full path is too long");
    }
    snprintf(mDstUnixSocketAddr, sizeof(mDstUnixSocketAddr), "%s%d.sock", prefix, (int)mDstAddr.port);
    BLOG_DEBUG("%s has mDstUnixSocketAddr='%s'\n", mName, mDstUnixSocketAddr);

    // 7: uid and status-row key.
    mUid = mConfig.m.bdb_uid;
    // The source's uid is pushed onto a copy, so mConfig.m.bdb_uid still names the database alone:
    // generalDstAlert uses that one, connectionAlert uses mUid.
    ccs_uid_push(&mUid, mSrcAddr.uid);
    char key[128];
    // Shard 3 in replica-of mode gives "replica_src:<uid text>:3". The uid text must be read after
    // the push above, or the key would lack the source.
    snprintf(key, sizeof(key), "%s:%s:%u", kind(), mUid.str_rep, mShardIndex);
    mCcsTable.key = key;

    // 8: readers and the argument buffer (the other captures start zeroed).
    memset(&sockReaderSrc, 0, sizeof(sockReaderSrc));
    memset(&sockReaderDst, 0, sizeof(sockReaderDst));
    mArgCap = 50;
    mArgBuf = (char*)calloc(1, mArgCap);
    brontel_assert(mArgBuf != nullptr);
    mDstStage = evbuffer_new();
    brontel_assert(mDstStage != nullptr);

    // 9-13: thread, pipeline pool, established, RDB fields (zeroed above), timer.
    setThread(thread);
    allocEntries(PIPELINE_FIRST_BLOCK);
    postMsg(mReportTo, MSG_established, this, nullptr);
    // Registered last, so that the mutex, the buffers and the entry pool exist before a tick can
    // come.
    addTimerEvent();
}

// The order matters: the timer goes first so that no tick can reach a half-destroyed object, and
// the mutex goes last because connection teardown is guarded by it. The constructor always adds an
// entry block, so the clean-up condition holds even for a syncer that never opened a connection,
// as long as nothing has emptied mEntryBlocks.
BaseSyncer::~BaseSyncer() {
    if (mTimerEvent != nullptr) {
        event_free(mTimerEvent);
        mTimerEvent = nullptr;
    }
    // Normally released by ACTION_destruct; a syncer torn down without it still frees them.
    if (srcConn != nullptr || dstConn != nullptr || srcCtx != nullptr || dstCtx != nullptr ||
        mShardInfoAsyncConn != nullptr || !mEntryBlocks.empty())
        cleanup(true);
    mLagInfoQ.clear();
    mFreeLagSamples.clear();
    free(mArgBuf);
    mArgBuf = nullptr;
    evbuffer_free(mDstStage);
    mDstStage = nullptr;
    pthread_mutex_destroy(&mMutex);
}

// Not virtual and based on a field set in the initialiser list, so the constructor can use it. The
// text is part of the status-row key, so changing it changes the keys.
const char* BaseSyncer::kind() const { return mRdbViaThread ? "replica_src" : "crdt_src"; }

int64_t BaseSyncer::nowSecs() const { return (int64_t)time(nullptr); }

// Entries are carved out of one allocation: the free list holds pointers into the block, and only
// the block pointer kept in mEntryBlocks may be passed to free. Adding a block leaves earlier ones
// where they are, so pointers to entries in flight stay valid.
void BaseSyncer::allocEntries(size_t n) {
    PipelineEntry* block = (PipelineEntry*)calloc(n, sizeof(PipelineEntry));
    brontel_assert(block != nullptr);
    mEntryBlocks.push_back(block);
    for (size_t i = 0; i < n; ++i)
        mFreeEntries.push_back(&block[i]);
}

void BaseSyncer::addTimerEvent() {
    // A second call would otherwise overwrite the pointer and leak a running timer.
    if (mTimerEvent != nullptr)
        return;
    BLOG_DEBUG("%s adding timer event\n", mName);
    // No descriptor (-1) makes it a pure timer, and EV_PERSIST rearms it after each tick.
    mTimerEvent = event_new(mEventBase, -1, EV_PERSIST, &BaseSyncer::timerCallback, this);
    brontel_assert(mTimerEvent != nullptr);
    timeval second{1, 0};
    event_add(mTimerEvent, &second);
}

// Static because libevent takes a plain function pointer; the virtual call then reaches a derived
// class's onTimer.
void BaseSyncer::timerCallback(int, short, void* arg) { static_cast<BaseSyncer*>(arg)->onTimer(); }

void BaseSyncer::setState(uint32_t state) {
    // Read without the mutex, which relies on state changes being made on the syncer's own thread.
    // An unchanged state also skips the refresh of the connection figures.
    if (state == mState)
        return;
    BLOG_INFO("*** %s: %s=>%s", mName, syncer_state_to_name(mState), syncer_state_to_name(state));
    {
        MutexGuard g(&mMutex);
        mState = state;
    }
    // Must stay outside the block above: it locks mMutex itself, and a second lock on the same
    // path would deadlock.
    refreshConnFigures();
}

void BaseSyncer::refreshConnFigures() {
    // The figures are gathered in a local copy first, so the mutex is held just for the final
    // assignment and readers see one consistent set.
    SyncerConnFigures f;
    if (srcConn != nullptr && CONN_IS_ALIVE(srcConn)) {
        f.src = srcConn;
        f.srcReadBytes = io_conn_available_read_bytes(srcConn);
        f.srcWriteBytes = io_conn_pending_write_bytes(srcConn);
        f.srcHoldRead = io_is_conn_hold_read(srcConn);
    } else {
        // A connection that is no longer alive keeps its pointer in the report but has zero byte
        // counts, as the io layer is asked about live connections only.
        f.src = srcConn;
    }
    f.dst = dstConn;
    if (dstConn != nullptr && CONN_IS_ALIVE(dstConn)) {
        f.dstReadBytes = io_conn_available_read_bytes(dstConn);
        f.dstWriteBytes = io_conn_pending_write_bytes(dstConn);
    }
    MutexGuard g(&mMutex);
    mConnFigures = f;
}

void BaseSyncer::addError(uint32_t priority, uint32_t code, const char* external, const char* internal) {
    // Built before locking, to keep the entry's construction out of the locked section.
    SyncerErrors::Entry e(priority, code, external, internal);
    MutexGuard g(&mMutex);
    mErrors.add(e);
}

void BaseSyncer::reportToParent(uint32_t msg, SyncerAlert* alert) {
    postMsg(mReportTo, msg, this, alert);
    // The caller gives up the alert with this call and must not use it afterwards; deleting null
    // does nothing.
    delete alert;
}

SyncerAlert* BaseSyncer::generalDstAlert() const {
    return syncer_alert_control::factory::general_error("BDB", mConfig.m.bdb_uid);
}

SyncerAlert* BaseSyncer::connectionAlert() const {
    return syncer_alert_control::factory::connection_error(kind(), mSrcAddr, mUid);
}

void BaseSyncer::processMsg(MSG_msg_t& msg) {
    if (msg.msg == ACTION_write_replconf)
        BLOG_DEBUG("%s [%s]: msg %s from %s\n", mName, syncer_state_to_name(mState), msg_type_to_name(msg.msg),
                   msg.senderName());
    else
        BLOG_INFO("%s [%s]: msg %s from %s\n", mName, syncer_state_to_name(mState), msg_type_to_name(msg.msg),
                  msg.senderName());
    switch (msg.msg) {
        case ACTION_connect:
            processActionConnect(msg);
            break;
        case ACTION_try_psync:
            processActionTryPSync(msg);
            break;
        case ACTION_try_psync_recover:
            processActionTryPsyncRecover(msg);
            break;
        case ACTION_try_full_sync:
            processActionTryFullSync(msg);
            break;
        case ACTION_rdb_feed:
            processActionRDBFeed(msg);
            break;
        case MSG_rdb_sync_error:
            processMsgRDBSyncError(msg);
            break;
        case MSG_rdb_sync_performed:
            processMsgRDBSyncPerformed(msg);
            break;
        case ACTION_feed:
            processActionFeed(msg);
            break;
        case ACTION_destruct:
            processActionDestruct(msg);
            break;
        case ACTION_drain_dst:
            processActionDrainDst(msg);
            break;
        case ACTION_drain_dst_timeout:
            processActionDrainDstTimeout(msg);
            break;
        case ACTION_write_replconf:
            if (writeReplconf() == -1)
                srcConnError("write-error", true);
            break;
        case MSG_rdb_low_watermark:
            // Acts only while the snapshot is still being read and the source is actually held;
            // otherwise the message has no effect.
            if (srcConn != nullptr && io_is_conn_hold_read(srcConn) && !rdbDone) {
                // Bytes that arrived before the hold may already be buffered, so they are read at
                // once instead of waiting for new input. After the merge has ended, reading is
                // just resumed.
                io_resume_read(srcConn);
                if (!mMergeEnded)
                    readFromSrc(srcConn);
            }
            break;
        case ACTION_detail_report:
            detailedReport("ACTION_detail_report", LVL_INFO);
            break;
        default:
            BLOG_ERROR("BaseSyncer asked to process msg of invalid type:%d\n", (int)msg.msg);
            break;
    }
}

void BaseSyncer::on_ready(AsyncRedisWrapper* wrapper) {
    BLOG_INFO("%s: on_ready from wrapper : %d", mName, wrapper ? (int)wrapper->getId() : -1);
}

void BaseSyncer::on_disconnect(AsyncRedisWrapper* wrapper, int status) {
    BLOG_WARN("%s: on_disconnect from wrapper : %d status = %d", mName, wrapper ? (int)wrapper->getId() : -1, status);
}

int BaseSyncer::readRDBFromSrc(evbuffer*, size_t) {
    // Reaching this base version means the mode and the class do not match: a syncer that takes
    // snapshot bytes from the source stream has to override it.
    brontel_assert_msg(false, "%s: readRDBFromSrc without an RDB thread", mName);
    return 0;
}

void BaseSyncer::processActionDrainDstTimeout(MSG_msg_t&) {
    brontel_assert_msg(false, "%s: ACTION_drain_dst_timeout reached a replica-of syncer", mName);
}

// --- thread-safe operations ---

void BaseSyncer::getSyncerStat(SyncerStat& out) { mReflectedState.getSyncerStat(out); }

bool BaseSyncer::getTopError(SyncerErrors::Entry& out) { return mReflectedState.getTopError(out); }

void BaseSyncer::trimErrorHistory() { mReflectedState.trimErrorHistory(); }

void BaseSyncer::sendHostnameTooLongAlert() {
    // The base records the error in mErrors, which other threads read under mMutex.
    MutexGuard g(&mMutex);
    MSGRecipient::sendHostnameTooLongAlert();
}

bool BaseSyncer::hasPsyncInfo() { return mReflectedState.hasPsyncInfo(); }

bool BaseSyncer::setPsyncInfo(const char* text, size_t len) { return mReflectedState.setPsyncInfo(text, len); }

bool BaseSyncer::resetPsyncInfo() {
    mReflectedState.resetPsyncInfo();
    return true;
}

bool BaseSyncer::isNotSyncing() {
    // One read gives a single snapshot for all four comparisons; testing the live state each time
    // could mix two states.
    uint32_t s = mReflectedState.getState();
    return !(s == st_rdb_ready || s == st_feed_ready || s == st_in_rdb || s == st_in_sync);
}

bool BaseSyncer::checkShardHeartbeatStatus() {
    int64_t now = nowSecs();
    MutexGuard g(&mMutex);
    // Outside st_in_sync the tick age is not judged and the shard counts as healthy.
    if (mState != st_in_sync)
        return true;
    // The limit is inclusive: with a last tick at 100 and a timeout of 10, the result is true up
    // to 110 and false from 111.
    return now <= mLastTick + (int64_t)mConfig.m.last_req_delta_timeout;
}

int64_t BaseSyncer::lastHeartbeatTime() { return nowSecs(); }

// --- once per process ---

int BaseSyncer::rdbLogLevel(int programLevel) {
    static const int kMap[] = {1, 1, 2, 3, 2, 4};
    if (programLevel >= 1 && programLevel <= 6)
        return kMap[programLevel - 1];
    return 2;
}

void BaseSyncer::initRdbLibrary() {
    // The exchange sets the flag and returns its old value in one step, so a single caller goes
    // on. The flag is true before the set-up below has run, which is why the first call must have
    // returned before a syncer is created.
    if (g_rdbLibraryReady.exchange(true))
        return;
    rdb_init();
    rdb_set_log_function(rdb_log_func);
    // Falls back to the default level when the program log does not exist yet. The level is read
    // once here, so a later change of g_log->level does not reach the library through this
    // function.
    rdb_set_log_level(rdbLogLevel(g_log != nullptr ? g_log->level : LOG_DEFAULT_LEVEL));
    initialize_vc_module();
    initialize_ovc_module();
}
