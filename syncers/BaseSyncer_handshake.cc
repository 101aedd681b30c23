// Shard syncer core: the source connection and the replication hand-shake. ACTION_connect (source
// and destination command connections), the three psync actions, ACTION_feed, the blocking source
// set-up, the psync attempt and the move of the source socket to the io layer. Runs on the
// syncer's thread; the blocking calls are bounded by the 2-second connect (3 tries), the 5-second
// command and the 60-second socket time-outs.
#include <errno.h>
#include <event2/buffer.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "infra/log.h"
#include "runtime/io_layer.h"
#include "runtime/msg_protocols_info.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/RedisSASLNegotiate.h"
#include "servers/SyncerAlert.h"
#include "servers/replication_commands.h"
#include "syncers/BaseSyncer.h"

namespace {

constexpr int kSrcConnectSecs = 2;
constexpr int kSrcConnectTries = 3;
constexpr int kSrcCommandSecs = 5;
// Used by psync() for the blocking replication options sent just before the socket becomes
// non-blocking.
constexpr int kPsyncSocketSecs = 60;

}  // namespace

// Switches the descriptor between blocking and non-blocking mode, keeping its other flags. The
// timeout is applied to both directions in blocking mode and ignored otherwise. The result tells
// whether the timeouts were set; a failed fcntl does not change it.
bool BaseSyncer::setFdBlock(int fd, bool block, int timeoutSecs) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, block ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    if (!block)
        return true;
    timeval tv{timeoutSecs, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

// Turns a connect status into two things: an error recorded through addError, and an alert that
// the caller hands to reportToParent. Calling it therefore has a side effect even if the alert is
// not used. Statuses without a case of their own end up as a general connection error.
SyncerAlert* BaseSyncer::setErrorAndGetAlertSrc(connect_status_t status) {
    namespace f = syncer_alert_control::factory;
    char internal[500];
    switch (status) {
        case CONNECT_COMPRESSION_UNSUPPORTED:
            addError(11, 128, "compression-unsupported-error", "compression unsupported in src");
            return f::compression_unsup_error(mSrcAddr, mUid);
        case CONNECT_AUTH_FAILED:
            snprintf(internal, sizeof(internal), "%s, authentication error from src (url = %s://%s:%d)", mName,
                     mSrcAddr.service, mSrcAddr.domain, (int)mSrcAddr.port);
            addError(11, 32, "authentication-error", internal);
            return f::authentication_error(mSrcAddr, mUid);
        case CONNECT_ENCRYPTION_REQUIRED:
            snprintf(internal, sizeof(internal), "%s, encryption error from src (url = %s://%s:%d)", mName,
                     mSrcAddr.service, mSrcAddr.domain, (int)mSrcAddr.port);
            addError(11, 256, "encryption-error", internal);
            return f::encryption_error(mSrcAddr, mUid);
        case CONNECT_RESOLVE_FAILED:
            snprintf(internal, sizeof(internal), "%s, cannot resolve src domain (source %u) '%s'", mName, mSrcAddr.uid,
                     mSrcAddr.domain);
            addError(10, 2, "connection-error", internal);
            return f::connection_error(kind(), mSrcAddr, mUid);
        case CONNECT_HOSTNAME_TOO_LONG: {
            char host[65];
            if (gethostname(host, sizeof(host)) != 0)
                host[0] = '\0';
            // gethostname may leave a truncated name without a terminator, so the last of the 65
            // bytes is forced to zero before the name is printed.
            host[sizeof(host) - 1] = '\0';
            BLOG_ERROR("hostname is too long, max_hostname_len: %d, hostname: %s", (int)SASL_MAX_HOSTNAME_LEN, host);
            addError(10, 512, "hostname-too-long-error", "hostname too long");
            return f::hostname_too_long_error(SASL_MAX_HOSTNAME_LEN, host);
        }
        default:
            addError(10, 2, "connection-error", "cannot connect to src");
            return f::connection_error(kind(), mSrcAddr, mUid);
    }
}

// Opens the source first and then the destination, and reports MSG_connected when both are up.
// Protocol information is stored before the state check, so it is taken over even if the action is
// then refused. A refusal in a state other than st_clean is logged without a message to the
// parent.
void BaseSyncer::processActionConnect(MSG_msg_t& msg) {
    // Peer mode: the destination's protocol information rides on the action.
    if (msg.additionalInfo != nullptr && msg.additionalInfo->getType() == MSG_INFO_PROTOCOLS) {
        const auto* info = static_cast<const MSG_protocolsInfo*>(msg.additionalInfo);
        setProtocolsInfo(info->mSupportedProtocolVersion, info->mProtocolVersion, info->mFeaturesetVersion);
    }
    if (mState != st_clean) {
        BLOG_ERROR("BaseSyncer asked to process msg MSG_connect while status is not st_just_created mState = %s\n",
                   syncer_state_to_name(mState));
        return;
    }
    // connectSrcOrReport has already set the state and told the parent, so a second report here
    // would be a duplicate.
    if (!connectSrcOrReport())
        return;
    if (!connectDstForCMDs()) {
        addError(10, 1, "general-error", "connot connect to dst");
        setState(st_dst_disconnected);
        BLOG_WARN("%s : connot connect to dst\n", mName);
        reportToParent(MSG_dst_disconnected, generalDstAlert());
        return;
    }
    setState(st_connected);
    reportToParent(MSG_connected);
}

// Builds srcCtx in blocking mode: resolve, connect, authenticate, negotiate options, then read the
// version and sync information. Each stage runs only while st is still CONNECT_OK, and a later
// failure falls through to the shared clean-up at the end. Both CONNECT_OK and
// CONNECT_SYNC_INFO_PARTIAL mean that srcCtx is usable.
connect_status_t BaseSyncer::connectSrcCtx() {
    // An earlier source connection is dropped first. The assert then requires that no io-layer
    // connection is left that could still use the old socket.
    if (srcCtx != nullptr)
        cleanupSrc(true, false);
    brontel_assert(srcConn == nullptr);
    if (!mSrcAddr.resolveDomain()) {
        BLOG_CRIT("%s, cannot resolve src domain: '%s'", mName, mSrcAddr.domain);
        char internal[512];
        snprintf(internal, sizeof(internal), "cannot resolve src domain (source %u) '%s'", mSrcAddr.uid,
                 mSrcAddr.domain);
        addError(10, 2, "connection-error", internal);
        BLOG_ERROR("%s in connectToSrc: %s\n", mName, internal);
        return CONNECT_RESOLVE_FAILED;
    }
    redisContext* ctx = nullptr;
    connect_status_t st = mSrcAddr.connectRedisCtx(kSrcConnectSecs, kSrcConnectTries, mSslCtx, &mSsl, &ctx);
    if (st != CONNECT_OK)
        return st;
    srcCtx = ctx;
    timeval commandTv{kSrcCommandSecs, 0};
    redisSetTimeout(srcCtx, commandTv);

    st = authenticate_socket_and_bind_to_shard(mSrcAddr, srcCtx, "replica_service_source");
    if (st == CONNECT_HOSTNAME_TOO_LONG) {
        sendHostnameTooLongAlert();
    } else if (st != CONNECT_OK) {
        const char* internal = st == CONNECT_AUTH_FAILED ? "src authentication-error" : "src authenticate_socket failure";
        if (st == CONNECT_AUTH_FAILED)
            addError(99, 2, "authentication-error", internal);
        else
            addError(10, 2, "general-error", internal);
        BLOG_ERROR("%s in connectSrcCtx : %s\n", mName, internal);
    }
    if (st == CONNECT_OK) {
        // Compression and the "eof" capability are alternatives: "eof" is announced only for an
        // uncompressed source. A refused compression fails the connection, because startFeedCMDs
        // would otherwise prepare to inflate a plain stream; a refused capability is just logged.
        if (mSrcAddr.compressionLevel != 0) {
            st = set_compression(&mSrcAddr, srcCtx);
            if (st != CONNECT_OK)
                BLOG_ERROR("%s failed to set_compression (host %s:%d) ret=%d\n", mName, mSrcAddr.domain,
                           (int)mSrcAddr.port, (int)st);
            else
                BLOG_INFO("%s successfully set_compression (host %s:%d) to %d\n", mName, mSrcAddr.domain,
                          (int)mSrcAddr.port, (int)mSrcAddr.compressionLevel);
        } else {
            connect_status_t capa = set_repl_capa(srcCtx, "eof");
            if (capa != CONNECT_OK)
                BLOG_ERROR("%s a connection error occured while set_repl_capa 'eof' (host %s:%d) ret=%d\n", mName,
                           mSrcAddr.domain, (int)mSrcAddr.port, (int)capa);
        }
    }
    if (st == CONNECT_OK) {
        connect_status_t capa = set_repl_capa(srcCtx, "psync2");
        if (capa != CONNECT_OK)
            BLOG_ERROR("%s a connection error occured while set_repl_capa 'psync2' (host %s:%d) ret=%d\n", mName,
                       mSrcAddr.domain, (int)mSrcAddr.port, (int)capa);
        // The version is required, since psync() uses it to choose between SYNC and PSYNC.
        st = get_redis_version(mSrcAddr, srcCtx);
        if (st != CONNECT_OK)
            BLOG_ERROR("%s failed to get redis_version from host %s:%d\n", mName, mSrcAddr.domain, (int)mSrcAddr.port);
    }
    if (st == CONNECT_OK) {
        st = get_redis_usefull_sync_info(mSrcAddr, srcCtx, mSrcSyncInfo);
        if (st == CONNECT_OK || st == CONNECT_SYNC_INFO_PARTIAL)
            return st;
        BLOG_ERROR("%s failed to get importent usefull_sync_info from host %s:%d (ret = %d)\n", mName,
                   mSrcAddr.domain, (int)mSrcAddr.port, (int)st);
    }
    // Reached when a step after the connect has failed. Clearing srcCtx along with the free lets
    // psync() detect that there is no source and keeps a later connectSrcCtx from cleaning up a
    // dead context.
    redisFree(srcCtx);
    srcCtx = nullptr;
    mSsl = nullptr;  // it belonged to the context
    BLOG_ERROR("%s : can not connect a new redis context to source %s:%d\n", mName, mSrcAddr.domain,
               (int)mSrcAddr.port);
    return st;
}

// Wraps connectSrcCtx for the callers that treat a failure as a lost source: it records the error,
// moves to st_src_disconnected and informs the parent. On false the caller just returns. The
// recovery action calls connectSrcCtx directly because it reports failure differently.
bool BaseSyncer::connectSrcOrReport() {
    connect_status_t st = connectSrcCtx();
    if (st == CONNECT_OK || st == CONNECT_SYNC_INFO_PARTIAL)
        return true;
    SyncerAlert* alert = setErrorAndGetAlertSrc(st);
    setState(st_src_disconnected);
    reportToParent(MSG_src_disconnected, alert);
    return false;
}

// Needs the connections made by ACTION_connect. In another state the request is answered as a
// source disconnect, so the parent gets a reply rather than silence.
void BaseSyncer::processActionTryPSync(MSG_msg_t& msg) {
    if (mState == st_connected) {
        mPsyncRecover = 0;
        trySyncing(msg);
        return;
    }
    BLOG_ERROR("BaseSyncer asked to process msg %s while status is not st_connected mState = %s\n",
               msg_type_to_name(msg.msg), syncer_state_to_name(mState));
    addError(10, 2, "connection-error", "cannot connect to src");
    setState(st_src_disconnected);
    reportToParent(MSG_src_disconnected, connectionAlert());
}

// Resumes from the destination's current offset with a new source connection. A failed connect
// leaves the state at st_dst_drain_done, and a failed psync puts it back there, so the failure is
// reported as MSG_sync_failed without the move to st_fatal that trySyncing makes.
void BaseSyncer::processActionTryPsyncRecover(MSG_msg_t& msg) {
    if (mState != st_dst_drain_done) {
        BLOG_ERROR("BaseSyncer asked to process msg %s while status is not %s state is = %s\n",
                   msg_type_to_name(msg.msg), "st_dst_drain_done", syncer_state_to_name(mState));
        return;
    }
    connect_status_t st = connectSrcCtx();
    if (st != CONNECT_OK && st != CONNECT_SYNC_INFO_PARTIAL) {
        reportToParent(MSG_sync_failed, setErrorAndGetAlertSrc(st));
        return;
    }
    mPsyncStatus = PSYNC_RESPONSE_NONE;
    allowOnlyPartialSync = 0;
    setState(st_connected);
    // Makes acceptPsyncContinue start feeding by itself instead of waiting for ACTION_feed.
    // psync() is called directly because trySyncing would clear this flag.
    mPsyncRecover = 1;
    if (!psync(ACTION_try_psync_recover)) {
        setState(st_dst_drain_done);
        reportToParent(MSG_sync_failed);
    }
}

// Forgets the stored replication position and then acts by state. With the data set already at
// hand it repeats MSG_rdb_ready; from st_connected it uses the open connection; from other states
// it cleans up and reconnects the source first.
void BaseSyncer::processActionTryFullSync(MSG_msg_t& msg) {
    mReflectedState.resetPsyncInfo();
    if (mState == st_rdb_ready) {
        reportToParent(MSG_rdb_ready);
        return;
    }
    if (mState == st_connected) {
        // A status other than NONE means an attempt was already made on this connection, so a
        // second request is not sent.
        if (mPsyncStatus != PSYNC_RESPONSE_NONE)
            return;
    } else {
        cleanup(false);
        mPsyncStatus = PSYNC_RESPONSE_NONE;
        mPsyncRecover = 0;
        allowOnlyPartialSync = 0;
        if (!connectSrcOrReport())
            return;
        setState(st_connected);
    }
    {
        MutexGuard g(&mMutex);
        BLOG_DEBUG("%s in try full sync, enforce by assign ? as run id", mName);
        // A run id of '?' names no known replication history, so the source cannot continue from
        // it and has to offer a full data set.
        mSyncerStat.srcStats.psync_run_id[0] = '?';
    }
    trySyncing(msg);
}

// Common path for the non-recovery actions: a failed attempt ends in st_fatal and MSG_sync_failed.
// True means that the request went out, not that the source has accepted it; the reply arrives
// later through the io layer.
bool BaseSyncer::trySyncing(MSG_msg_t& msg) {
    mPsyncRecover = 0;
    if (psync(msg.msg))
        return true;
    setState(st_fatal);
    reportToParent(MSG_sync_failed);
    return false;
}

// Starts one replication attempt on srcCtx. The order matters: parser state is reset, options are
// sent with blocking calls, the socket goes to the io layer, and then SYNC or PSYNC is written.
// False means the attempt did not start; the state change and the report are left to the caller.
bool BaseSyncer::psync(uint32_t contextAction) {
    BLOG_INFO("%s in psync, contextAction=%s\n", mName, msg_type_to_name(contextAction));
    {
        MutexGuard g(&mMutex);
        // Lag samples of the previous stream mean nothing for the new one. splice moves their
        // nodes to the free list without allocating and leaves mLagInfoQ empty.
        mFreeLagSamples.splice(mFreeLagSamples.end(), mLagInfoQ);
    }
    // These fields describe a position inside the previous command stream. Left over, they would
    // make the first bytes of the new stream look like the rest of an old command.
    mSelectPending = 0;
    mSProgSeen = 0;
    mCapturingProgress = 0;
    mProgressText[0] = '\0';
    mTxnMark = 0;
    mCapturingCmd = 0;
    mHoldingHeader = 0;
    mHeldHeaderLen = 0;
    mWithholdRequest = 0;
    mReplconfRequest = 0;
    mGetAck = 0;
    mSrcStopped = 0;
    if (srcCtx == nullptr)
        return false;
    if (!setFdBlock(srcCtx->fd, true, kPsyncSocketSecs))
        BLOG_ERROR("error while trying to set timeout\n");
    // Recovery accepts nothing but a partial sync, because it continues on data the destination
    // already holds. A plain psync may fall back to a full sync if the configuration allows it,
    // and a full-sync action permits one.
    if (contextAction == ACTION_try_psync_recover)
        allowOnlyPartialSync = 1;
    else if (contextAction == ACTION_try_psync)
        allowOnlyPartialSync = !mIsFullSyncAllowedWhenPsync;
    else
        allowOnlyPartialSync = 0;
    BLOG_INFO("%s in psync, contextAction = %s, mIsFullSyncAllowedWhenPsync = %d, therefore allowOnlyPartialSync = "
              "%d\n",
              mName, msg_type_to_name(contextAction), (int)mIsFullSyncAllowedWhenPsync, (int)allowOnlyPartialSync);
    if (set_repl_no_fullsync(srcCtx, allowOnlyPartialSync) != CONNECT_OK ||
        set_repl_dont_wait(srcCtx, true) != CONNECT_OK) {
        redisFree(srcCtx);
        srcCtx = nullptr;
        return false;
    }
    if (prePeerPsync() != 0)
        return false;
    // The blocking exchanges are finished; from here the event loop drives the socket, so it must
    // be non-blocking before srcConnInit wraps it.
    setFdBlock(srcCtx->fd, false, 0);
    if (!srcConnInit())
        return false;
    // PSYNC arrived with Redis 2.8, so a 2.6 source gets the plain SYNC command. It carries no run
    // id or offset, which is why the code below is skipped. The length passed leaves out the
    // literal's terminating zero.
    if (mSrcAddr.redis_version < redis_version_make(2, 8, 0)) {
        static const char kSync[] = "*1\r\n$4\r\nSYNC\r\n";
        if (io_write(srcConn, kSync, sizeof(kSync) - 1) == 0)
            return true;
        BLOG_ERROR("Send failed %s\n", mName);
        return false;
    }
    {
        bool unset;
        {
            MutexGuard g(&mMutex);
            unset = mSyncerStat.dstStats.dst_repl_offset == PSYNC_OFFSET_UNSET;
        }
        // Without a destination offset a stored run id has no position to continue from, so both
        // are reset together.
        if (unset) {
            BLOG_INFO("%s has irrelevant psync info, reset psync info to '? 0'", mName);
            mReflectedState.resetPsyncInfo();
        }
    }
    SyncerStat st;
    mReflectedState.getSyncerStat(st);
    BLOG_INFO("%s Initiating PSYNC with run id: %s,offset: %lu", mName, st.srcStats.psync_run_id,
              (unsigned long)st.dstStats.dst_repl_offset);
    if (!sendPsyncRequest())
        return false;
    // The side connection for shard information is kept across attempts. Failing to open it raises
    // an alert but does not fail the psync.
    if (mShardInfoAsyncConn == nullptr)
        connectSrcAsyncConn();
    mPsyncStatus = PSYNC_RESPONSE_STILL_PENDING;
    return true;
}

// Opens a second source connection for shard information. The wrapper is published under the mutex
// only after it has connected, so other users of mShardInfoAsyncConn do not see one that is still
// being set up; on failure it is deleted and the field stays as it was.
void BaseSyncer::connectSrcAsyncConn() {
    auto* w = new AsyncSrcRedisWrapper(this, 1, "replica_service_source_info", &mSrcAddr, mEventBase, mSslCtx);
    connect_status_t st = w->connect();
    if (st != CONNECT_OK) {
        reportToParent(MSG_alert, setErrorAndGetAlertSrc(st));
        BLOG_WARN("%s : failed to establish async wrapper for shard info", mName);
        delete w;
        return;
    }
    MutexGuard g(&mMutex);
    mShardInfoAsyncConn = w;
}

// Wraps the socket of srcCtx in an io-layer connection and publishes it as srcConn. srcCtx is kept
// on success. On failure it is freed and cleared, so another attempt needs connectSrcCtx again.
bool BaseSyncer::srcConnInit() {
    memset(&sockReaderSrc, 0, sizeof(sockReaderSrc));
    char name[IO_CONN_NAME_LEN];
    snprintf(name, sizeof(name), "src %s", mName);
    int fd = srcCtx->fd;
    io_conn* c = conn_new(fd, this, name, &kSrcIoCallbacks);
    int rc = -1;
    if (c != nullptr) {
        if (mSslCtx != nullptr) {
            brontel_assert(mSsl != nullptr);
            // The hiredis context holds its own reference to the SSL object. The extra one keeps
            // the object alive for the bufferevent if the context is freed first.
            SSL_up_ref(mSsl);
            rc = conn_create_ssl_bufferevent(c, mEventBase, fd, mSsl);
        } else {
            rc = conn_create_bufferevent(c, mEventBase, fd);
        }
    }
    mSsl = nullptr;
    if (rc != 0) {
        BLOG_ERROR("%s conn_create_bufferevent failed!\n", mName);
        conn_free(c);
        redisFree(srcCtx);
        srcCtx = nullptr;
        return false;
    }
    {
        MutexGuard g(&mMutex);
        srcConn = c;
    }
    BLOG_INFO("%s src m.srcCtx fd = %d\n", mName, fd);
    // The reader was zeroed at the top, so no partly read reply from an earlier connection
    // survives, and it is now tied to the new descriptor.
    sockReaderSrc.fd = fd;
    sockReaderSrc.ctx = this;
    sockReaderSrc.cbs = &kSrcReaderCallbacks;
    refreshConnFigures();
    return true;
}

// Second half of a normal sync: acceptPsyncContinue reported MSG_feed_ready, and the parent
// answers with this action. If feeding cannot start, the parent is told that the destination is
// lost and the state stays st_feed_ready.
void BaseSyncer::processActionFeed(MSG_msg_t&) {
    if (mState != st_feed_ready) {
        BLOG_ERROR("%s asked to process msg ACTION_feed while status is not st_feed_ready mState = %d\n", mName,
                   (int)mState);
        return;
    }
    if (!startFeedCMDs()) {
        BLOG_ERROR("%s startFeedCMDs failed\n", mName);
        reportToParent(MSG_dst_disconnected);
        return;
    }
    // The state changes before the buffered commands are processed, so they are handled as part of
    // a running feed.
    setState(st_in_sync);
    reportToParent(MSG_feeding);
    // Commands that came with the psync reply are applied now, not when the source next writes.
    processBufferedSrc();
}

// --- the psync request and the reply lines both modes share ---

bool BaseSyncer::writePsyncRequest(const char* command) {
    char req[128];
    int n;
    {
        MutexGuard g(&mMutex);
        char offset[24];
        // The stored offset is the last byte the destination has, so the request asks for the next
        // one: a stored 1000 is sent as "1001" with length 4. Run id and offset are read under one
        // lock so that they belong together.
        snprintf(offset, sizeof(offset), "%lu", (unsigned long)(mSyncerStat.dstStats.dst_repl_offset + 1));
        const char* runId = mSyncerStat.srcStats.psync_run_id;
        n = snprintf(req, sizeof(req), "*3\r\n$%zd\r\n%s\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", strlen(command), command,
                     (int)strlen(runId), runId, (int)strlen(offset), offset);
    }
    BLOG_DEBUG("sending req:'%.*s'\n", n, req);
    // The request is already formatted, so the mutex is not held during the write. A failed write
    // also goes through srcConnError before false is returned.
    if (srcConn == nullptr || io_write(srcConn, req, (size_t)n) != 0) {
        BLOG_ERROR("Send failed %s\n", mName);
        srcConnError("write-error", true);
        return false;
    }
    return true;
}

// Returns the length of the first non-empty line without its newline, or -1 if no complete line
// has arrived. The line itself stays in the buffer, and a carriage return counts. For
// "\n\n+CONTINUE\r\n" two bytes are drained and the result is 10.
long BaseSyncer::nextPsyncLine(evbuffer* in) {
    for (;;) {
        evbuffer_ptr p = evbuffer_search(in, "\n", 1, nullptr);
        if (p.pos < 0)
            return -1;
        if (p.pos != 0)
            return (long)p.pos;
        evbuffer_drain(in, 1);  // a bare newline while the source prepares its data set
    }
}

// Handles a granted partial sync. pos is the newline's position as nextPsyncLine returns it. The
// source counters are set to the destination's offset, the reply line is removed, and feeding
// either starts at once (recovery) or waits for the parent.
psync_response_t BaseSyncer::acceptPsyncContinue(evbuffer* in, const char* line, size_t lineLen, long pos) {
    std::string runId;
    {
        MutexGuard g(&mMutex);
        SyncerStat& st = mSyncerStat;
        st.dstStats.dst_repl_offset_actual = st.dstStats.dst_repl_offset;
        st.srcStats.src_repl_offset = st.dstStats.dst_repl_offset;
        // The first request after the reply starts here (lag and entries use it).
        st.srcStats.src_repl_offset_last_cmd = st.srcStats.src_repl_offset;
        st.srcStats.rdb_size = 0;
        rdbRemaining = 0;
        rdbEstimate = 0;
        // "+CONTINUE " takes 10 characters and a run id 40, so a line of at least 50 carries a new
        // id, which replaces the stored one. A bare "+CONTINUE\r" has length 10 and leaves the old
        // id in force.
        if (lineLen > 49) {
            runId.assign(line + 10, 40);
            st.srcStats.setRunId(runId.c_str());
        }
        runId = st.srcStats.psync_run_id;
    }
    BLOG_INFO("%s partial sync succeeded, current replid %s\n", mName, runId.c_str());
    if (lineLen > 49)
        BLOG_INFO("%s got a replid with CONTINUE, current replid %s\n", mName, runId.c_str());
    // Removes the line and its newline, so the next byte in the buffer is the first of the command
    // stream. If line points into this buffer, it must not be used after this.
    evbuffer_drain(in, (size_t)pos + 1);
    mPsyncStatus = PSYNC_RESPONSE_PARTIAL_CONTINUE;
    setState(st_feed_ready);
    if (mPsyncRecover) {
        if (startFeedCMDs()) {
            setState(st_in_sync);
            BLOG_DEBUG("%s setState(st_in_sync\n", mName);
            reportToParent(MSG_feeding);
        } else {
            BLOG_ERROR("%s startFeedCMDs failed\n", mName);
            reportToParent(MSG_sync_failed);
        }
    } else {
        reportToParent(MSG_feed_ready);
    }
    return PSYNC_RESPONSE_PARTIAL_CONTINUE;
}

// The line must be zero-terminated, since sscanf ignores lineLen. Both fields are required:
// "+FULLRESYNC <id> 1000" gives offset 1000, while a line without the number fails. In that case
// runId may already be filled, but *offset is untouched.
bool BaseSyncer::parseFullResync(const char* line, size_t lineLen, char (&runId)[SYNCER_RUN_ID_MAX + 1],
                                 uint64_t* offset) {
    unsigned long parsed = 0;
    runId[0] = '\0';
    if (sscanf(line, "+FULLRESYNC %40[^ ] %lu", runId, &parsed) != 2) {
        BLOG_ERROR("%s error in parsing psync reply: '%.*s'\n", mName, (int)lineLen, line);
        return false;
    }
    *offset = parsed;
    return true;
}

// Adopts the run id and start offset of the coming data set. The destination offsets become unset
// because they counted bytes of the old history; a psync attempted while they are still unset
// resets its request instead of using them.
void BaseSyncer::storeFullResync(const char* runId, uint64_t offset) {
    {
        MutexGuard g(&mMutex);
        SyncerStat& st = mSyncerStat;
        st.srcStats.setRunId(runId);
        st.srcStats.src_repl_offset = offset;
        st.dstStats.dst_repl_offset = PSYNC_OFFSET_UNSET;
        st.dstStats.dst_repl_offset_actual = PSYNC_OFFSET_UNSET;
        st.srcStats.master_repl_offset = PSYNC_OFFSET_UNSET;
        st.srcStats.src_repl_offset_last_cmd = offset;
    }
    BLOG_INFO("%s psync FULLRESYNC routine run_id = %s, master_repl_offset = %lu\n", mName, runId, (unsigned long)offset);
}
