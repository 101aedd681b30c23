// Peer shard syncer: the negotiation before CRDT.PSYNC (prePeerPsync), the request and the
// reading of its reply, and ACTION_rdb_feed, which starts the initial transfer read from the
// stream itself. Runs on the syncer's thread; the negotiation is blocking (the destination socket
// with 60-second time-outs, the source socket as the psync attempt set it).
#include <event2/buffer.h>
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "runtime/io_layer.h"
#include "servers/crdt_queries.h"
#include "servers/replication_commands.h"
#include "syncers/PeerSyncer.h"

namespace {

// Negotiates with both ends, sends CRDT.PSYNC, interprets the reply and starts the merge that
// follows a full resynchronisation. prePeerPsync must succeed first: it reads the destination's
// clock and stale flag, then configures the source with filters, versions and that clock.
// readPsyncResponse is driven by mPsyncStatus and can be called repeatedly while the reply is
// incomplete; its outcome is a continued stream, a held full transfer or a failure. In the held
// case reading stops in rdbReady, and processActionRDBFeed later resumes it and works through what
// was already buffered.
constexpr int kDstSocketSecs = 60;

}  // namespace

// --- negotiation ---

int PeerSyncer::failWithDst(vc_t* dstOvc, int status) {
    // The clock belongs to prePeerPsync, and each of its exits after vc_init must destroy it
    // exactly once. The two failure helpers do so here, while the success path does it itself.
    vc_destroy(dstOvc);
    // Dropping the connection makes the next prePeerPsync open a fresh one instead of continuing
    // on a socket whose request and reply order is unknown.
    cleanupDst(true, false);
    BLOG_ERROR("%s : failed communicating with dest %s:%d\n", mName, mDstAddr.domain, (int)mDstAddr.port);
    return status;
}

// Mirrors failWithDst for the source side. The status is returned unchanged, so the caller can
// leave with a single return statement.
int PeerSyncer::failWithSrc(vc_t* dstOvc, int status) {
    vc_destroy(dstOvc);
    cleanupSrc(true, false);
    BLOG_ERROR("%s : failed communicating with source %s:%d\n", mName, mSrcAddr.domain, (int)mSrcAddr.port);
    return status;
}

// Starts from the stream's mask, adds the destination's own replica when it is stale, then sets or
// clears each ghost's bit by comparing the two clocks. It returns false only when the source query
// fails, which is why the caller answers with failWithSrc.
bool PeerSyncer::mergeMask(const vc_t& dstOvc, int dstReplica, bool stale, uint32_t protocolVersion,
                           uint32_t featuresetVersion, uint64_t* mask, int* status) {
    *mask = mReplicaMask;
    if (stale) {
        BLOG_DEBUG("%s enforce full sync because of stale replica", mName);
        set_repl_force_repl_on_stale(srcCtx);
        {
            MutexGuard g(&mMutex);
            // A run id of "?" marks the psync position as unknown, so the coming request cannot
            // continue from the old one. The lock is needed because other threads read these
            // statistics.
            mSyncerStat.srcStats.setRunId("?");
        }
        *mask |= replicaBit((uint32_t)dstReplica);
    }
    // Without ghost replicas the peer's clock is not needed, so its query is saved.
    const GlobalConfig* process = GlobalCTX::st_config;
    if (process == nullptr || process->crdt_ghost_replica_ids.empty())
        return true;
    // A ghost replica's updates are merged only when the destination is behind the peer on it.
    vc_t peerOvc;
    vc_init(&peerOvc);
    int peerReplica = 0;
    connect_status_t st = get_peer_ovc(srcCtx, &peerOvc, &peerReplica, OVC_MERGE_MIN, OVC_CMD_GETOVC, protocolVersion,
                                       featuresetVersion, mConfig.m.crdt_causal_consistency, mSrcAddr.hslot_str);
    if (st != CONNECT_OK) {
        vc_destroy(&peerOvc);
        BLOG_ERROR("%s get_peer_ovc failed (host %s:%d) ret=%d\n", mName, mSrcAddr.domain, (int)mSrcAddr.port, (int)st);
        BLOG_ERROR("%s failed to ghost_replica_insert_to_mask_by_ovc_cmp (host %s:%d) ret=%d\n", mName,
                   mSrcAddr.domain, (int)mSrcAddr.port, (int)st);
        *status = st;
        return false;
    }
    for (uint32_t ghost : process->crdt_ghost_replica_ids) {
        const uint64_t bit = replicaBit(ghost);
        // The comparison covers this ghost's bit alone. Smaller and both concurrent results count
        // as behind. In the other cases the bit is cleared, which matters because with causal
        // consistency mReplicaMask already contains the ghosts: mask 0x16 with an up-to-date ghost
        // 5 becomes 0x06.
        unsigned cmp = vc_compare_with_mask(&dstOvc, &peerOvc, VC_MODE_PER_ID, bit);
        if (cmp == VC_CMP_SMALLER || cmp == VC_CMP_CONCURRENT_SMALLER_FIRST || cmp == VC_CMP_CONCURRENT_GREATER_FIRST)
            *mask |= bit;
        else
            *mask &= ~bit;
    }
    vc_destroy(&peerOvc);
    return true;
}

int PeerSyncer::prePeerPsync() {
    // 1: the command connections (a stream connection left from an earlier attempt is dropped).
    if (srcConn != nullptr)
        cleanupSrc(true, false);
    // A command connection that is still open is reused; only a missing one is opened.
    if (srcCtx == nullptr)
        connectSrcCtx();
    if (dstConn != nullptr)
        cleanupDst(true, false);
    if (dstCtx == nullptr)
        connectDstForCMDs();
    // Both connections are tried before either is checked, so the log shows which side is missing.
    // The clock is not initialised yet, so a plain return is enough here.
    if (srcCtx == nullptr || dstCtx == nullptr) {
        BLOG_ERROR("%s prePeerPsync error, not connected src=%p dst=%p\n", mName, (void*)srcCtx, (void*)dstCtx);
        return CONNECT_IO_ERROR;
    }
    // 2: blocking destination, the protocol information.
    setFdBlock(dstCtx->fd, true, kDstSocketSecs);
    uint32_t protocolVersion, featuresetVersion;
    std::set<uint32_t> supported;
    {
        // The values are copied so that the blocking exchanges below run without mMutex; otherwise
        // a slow peer would stall reports and setProtocolsInfo on other threads.
        MutexGuard g(&mMutex);
        protocolVersion = mProtocolVersion;
        featuresetVersion = mFeaturesetVersion;
        supported = mSupportedProtocolVersion;
    }
    const bool causal = mConfig.m.crdt_causal_consistency;
    // 3-4: the destination's clock and stale flag.
    vc_t dstOvc;
    // From here on a failure has to leave through failWithDst or failWithSrc, which release the
    // clock.
    vc_init(&dstOvc);
    int dstReplica = 0;
    // The destination is asked with the source shard's slot text, because this syncer replicates
    // only that shard's part.
    connect_status_t st = get_peer_ovc(dstCtx, &dstOvc, &dstReplica, OVC_MERGE_MIN, OVC_CMD_GETOVC, protocolVersion,
                                       featuresetVersion, causal, mSrcAddr.hslot_str);
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s get_peer_ovc failed (host %s:%d) ret=%d\n", mName, mDstAddr.domain, (int)mDstAddr.port, (int)st);
        return failWithDst(&dstOvc, st);
    }
    bool stale = false;
    st = get_crdt_stale_replica(dstCtx, &stale);
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s get_crdt_stale_replica (host %s:%d) ret=%d\n", mName, mDstAddr.domain, (int)mDstAddr.port,
                   (int)st);
        return failWithDst(&dstOvc, st);
    }
    // 5-6: the peer's settings for the stream.
    st = set_repl_crdb_version(srcCtx, mConfig.m.crdb_config_version);
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s failed to set_repl_crdb_version (host %s:%d) ret=%d\n", mName, mSrcAddr.domain,
                   (int)mSrcAddr.port, (int)st);
        return failWithSrc(&dstOvc, st);
    }
    // The stream filter uses the fixed mask as it is. Staleness and ghost comparison affect only
    // the "merge" filter set further down.
    st = set_peer_repl_replica_filter(srcCtx, "effect", mReplicaMask);
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s failed to set_peer_repl_replica_filter (host %s:%d) ret=%d\n", mName, mSrcAddr.domain,
                   (int)mSrcAddr.port, (int)st);
        return failWithSrc(&dstOvc, st);
    }
    // 7-9: the replicas of the initial transfer.
    uint64_t merge = 0;
    // mergeMask passes the connection status out separately, since its own result only says
    // whether it succeeded.
    int failed = 0;
    if (!mergeMask(dstOvc, dstReplica, stale, protocolVersion, featuresetVersion, &merge, &failed))
        return failWithSrc(&dstOvc, failed);
    st = set_peer_repl_replica_filter(srcCtx, "merge", merge);
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s failed to set_peer_repl_mask_filter (host %s:%d) ret=%d\n", mName, mSrcAddr.domain,
                   (int)mSrcAddr.port, (int)st);
        return failWithSrc(&dstOvc, st);
    }
    // 10: protocol versions (a module that does not know the setting speaks version 0), then the
    // oldest clock the destination still needs.
    st = set_peer_repl_supported_version(srcCtx, supported);
    if (st != CONNECT_OK && st != CONNECT_OLD_CRDT_MODULE) {
        BLOG_ERROR("%s failed to set_peer_repl_supported_version (host %s:%d) ret=%d\n", mName, mSrcAddr.domain,
                   (int)mSrcAddr.port, (int)st);
        return failWithSrc(&dstOvc, st);
    }
    // The clock read from the destination at the start is sent to the source here, so it must stay
    // alive through all the earlier steps.
    st = set_peer_repl_ovc_filter(srcCtx, &dstOvc);
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s failed to set_peer_repl_vc_filter (host %s:%d) ret=%d\n", mName, mSrcAddr.domain,
                   (int)mSrcAddr.port, (int)st);
        return failWithSrc(&dstOvc, st);
    }
    vc_destroy(&dstOvc);
    return 0;
}

// --- the request and its reply ---

bool PeerSyncer::sendPsyncRequest() {
    // Reset before the request goes out, so that the end of an earlier merge is not taken for the
    // end of the new one.
    mMergeEnded = 0;
    return writePsyncRequest("CRDT.PSYNC");
}

psync_response_t PeerSyncer::failPsync() {
    setState(mPsyncRecover ? st_dst_drain_done : st_fatal);
    reportToParent(MSG_sync_failed);
    // With this status stored, a further readPsyncResponse call returns the error at once and does
    // not parse the buffer again.
    mPsyncStatus = PSYNC_RESPONSE_ERROR;
    return PSYNC_RESPONSE_ERROR;
}

psync_response_t PeerSyncer::partialSyncFailed() {
    setState(st_partial_sync_failed);
    srcConnError("readPsyncResponse", true);
    mPsyncStatus = PSYNC_RESPONSE_ERROR;
    // The old position was refused, so keeping it would only repeat the refusal on the next
    // attempt.
    mReflectedState.resetPsyncInfo();
    BLOG_ERROR("%s partial sync failed\n", mName);
    // The parent gets an alert instead of MSG_sync_failed, and the state is not st_fatal: this
    // failure can be recovered from.
    reportToParent(MSG_alert, connectionAlert());
    return PSYNC_RESPONSE_ERROR;
}

psync_response_t PeerSyncer::rdbReady() {
    const uint64_t size = getRDBSizeAfterSyncRequest(nullptr, 0);
    // Clears what an earlier transfer may have left, since the same syncer can go through several.
    rdbEofMode = 0;
    rdbEofFound = 0;
    rdbDone = 0;
    {
        MutexGuard g(&mMutex);
        // Remaining and estimate start equal, at the full scale of 65535, so progress begins at
        // zero.
        rdbRemaining = size;
        rdbEstimate = size;
        mSyncerStat.srcStats.rdb_size = size;
    }
    setState(st_rdb_ready);
    reportToParent(MSG_rdb_ready);
    // The data set waits until the manager allows it.
    if (srcConn != nullptr && CONN_IS_ALIVE(srcConn) && !io_is_conn_hold_read(srcConn)) {
        BLOG_INFO("%s hold read", mName);
        // Stops further reading of the data set, which arrives on this same connection.
        // processActionRDBFeed undoes the hold; bytes read before it stay in the input buffer
        // until then.
        io_hold_read(srcConn);
    }
    mPsyncStatus = PSYNC_RESPONSE_FULL_RESYNC;
    return PSYNC_RESPONSE_FULL_RESYNC;
}

psync_response_t PeerSyncer::readPsyncResponse() {
    // Each status has its own exit: undefined is fatal, waiting for a size goes straight to
    // rdbReady, and a settled result is returned again unchanged. Only a pending status reads the
    // buffer.
    if (mPsyncStatus == PSYNC_RESPONSE_UNDEF) {
        BLOG_WARN("%s called without mPendingPsyncInfo", mName);
        setState(st_fatal);
        reportToParent(MSG_sync_failed);
        return PSYNC_RESPONSE_ERROR;
    }
    if (mPsyncStatus == PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE)
        return rdbReady();
    if (mPsyncStatus != PSYNC_RESPONSE_STILL_PENDING)
        return (psync_response_t)mPsyncStatus;
    if (srcConn == nullptr || !CONN_IS_ALIVE(srcConn))
        return PSYNC_RESPONSE_ERROR;
    evbuffer* in = io_get_read_buf(srcConn);
    long pos = nextPsyncLine(in);
    // A negative position means no newline has arrived yet. Up to 256 buffered bytes that is
    // normal and the caller tries again; from 257 on the reply is treated as malformed.
    if (pos < 0 && evbuffer_get_length(in) <= PSYNC_LINE_MAX)
        return PSYNC_RESPONSE_STILL_PENDING;
    if (pos < 0 || (size_t)pos > PSYNC_LINE_MAX) {
        BLOG_WARN("%s failing because pos = %ld and length = %d", mName, pos, (int)evbuffer_get_length(in));
        return failPsync();
    }
    char line[143];
    // Only the first 142 characters are examined, while pos keeps the real length. A 200-byte line
    // is cut to 142 here, yet 201 bytes are drained after a full resync.
    size_t lineLen = std::min((size_t)pos, sizeof(line) - 1);
    // Copied, not removed: the line stays in the buffer, which is why acceptPsyncContinue also
    // receives the buffer and pos.
    evbuffer_copyout(in, line, lineLen);
    line[lineLen] = '\0';
    if (lineLen > 0 && line[lineLen - 1] == '\r')
        line[--lineLen] = '\0';

    if (line[0] == '-') {
        // This text is the peer's answer when it cannot continue from the offset and a full
        // transfer was not asked for. Other errors end the attempt through failPsync.
        if (strstr(line, "no-fullsync requested") == nullptr) {
            char internal[300];
            snprintf(internal, sizeof(internal), "src replied with an error:'%.*s'", (int)std::min(lineLen, (size_t)255),
                     line);
            addError(10, 64, "general-error", internal);
            psync_response_t r = failPsync();
            BLOG_WARN("%s Got an error while expecting to psync response: %s\n", mName, line);
            return r;
        }
        BLOG_INFO("%s partial sync is not possible, probably the offset does not exist in source replication backlog\n",
                  mName);
        return partialSyncFailed();
    }
    if (strncmp(line, "+CONTINUE", 9) == 0)
        return acceptPsyncContinue(in, line, lineLen, pos);

    char runId[SYNCER_RUN_ID_MAX + 1];
    uint64_t offset = 0;
    if (!parseFullResync(line, lineLen, runId, &offset)) {
        srcConnError("readPsyncResponse", true);
        return failPsync();
    }
    // The peer has already begun a full transfer, so the connection is given up with the line
    // still unread, and the case is handled like a refusal.
    if (allowOnlyPartialSync) {
        BLOG_INFO("%s FULL-SYNC started on source shard, though we allow only partial syncat this stage.\n", mName);
        return partialSyncFailed();
    }
    storeFullResync(runId, offset);
    // The extra byte is the newline. What follows is already data of the initial transfer and must
    // stay in the buffer.
    evbuffer_drain(in, (size_t)pos + 1);
    return rdbReady();
}

// --- the initial transfer ---

void PeerSyncer::processActionRDBFeed(MSG_msg_t&) {
    // A late or repeated message must not restart feeding or reset the counter in the middle of a
    // transfer.
    if (mState != st_rdb_ready) {
        BLOG_ERROR("PeerSyncer asked to process msg MSG_rdb_sync while status is not st_rdb_ready mState = %d\n",
                   (int)mState);
        return;
    }
    if (srcConn != nullptr && CONN_IS_ALIVE(srcConn) && io_is_conn_hold_read(srcConn)) {
        BLOG_INFO("%s resuming read", mName);
        io_resume_read(srcConn);
    }
    // On failure the state remains st_rdb_ready, and the parent learns that the destination is
    // gone.
    if (!startFeedCMDs()) {
        BLOG_ERROR("%s: Failed to start feeding rdb", mName);
        reportToParent(MSG_dst_disconnected);
        return;
    }
    {
        MutexGuard g(&mMutex);
        // Reset before st_in_rdb is entered, so the reports count the commands of this transfer
        // alone.
        mMergeCommands = 0;
    }
    BLOG_INFO("%s: Started feeding rdb Peer Replication. compression %d", mName, (int)mSrcAddr.compressionLevel);
    // The state changes before the buffered bytes are processed, so those commands are handled as
    // part of the merge. Bytes already read may trigger no new read event, hence the explicit call
    // at the end.
    setState(st_in_rdb);
    reportToParent(MSG_rdb_feeding);
    // The data set that arrived while the manager had not allowed it yet.
    processBufferedSrc();
}
