// Shard syncer core: the pipeline of requests in flight. The end of each source request (its
// entry, the select rewrite, holding the source at 200 in flight, the stop at a request boundary
// while draining, the pause after a peer's merge end), the destination's replies (offsets, lag
// samples, resuming below 150, drain and merge completion, error replies) and the acknowledgement
// to the source. Runs on the syncer's thread; the lists and statistics change under mMutex.
#include <event2/buffer.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include "infra/log.h"
#include "runtime/io_layer.h"
#include "servers/SyncerAlert.h"
#include "syncers/BaseSyncer.h"

namespace {

constexpr size_t kHoldAt = 200;
constexpr size_t kResumeBelow = 150;
constexpr uint32_t kFlushEveryRequests = kHoldAt - kResumeBelow;
constexpr size_t kFlushAtBytes = 64 * 1024;
const char kSelectZero[] = "$1\r\n0\r\n";

// The first `len` bytes of `from` (cut to `cap` - 1), NUL-terminated.
void copyCut(char* to, size_t cap, const char* from, size_t len) {
    if (len > cap - 1)
        len = cap - 1;
    memcpy(to, from, len);
    to[len] = '\0';
}

int64_t msBetween(const timeval& from, const timeval& to) {
    return (int64_t)(to.tv_sec - from.tv_sec) * 1000 + ((int64_t)to.tv_usec - (int64_t)from.tv_usec) / 1000;
}

}  // namespace

const ulmo_callbacks_t BaseSyncer::kDstReaderCallbacks = {
    &BaseSyncer::onErrDst, &BaseSyncer::onRedisErrDst,   &BaseSyncer::onFinResponseDst, nullptr,
    &BaseSyncer::readFromDstToBuff, nullptr, nullptr, nullptr,
};

int BaseSyncer::onFinRequestSrc() {
    BLOG_DEBUG("%s, in onFinRequestSrc\n", mName);
    mRequestStarted = 0;
    flushHeldHeader();
    if (mWithholdRequest)
        return endWithheldRequest();
    size_t inFlight;
    {
        MutexGuard g(&mMutex);
        ++total_requests;
        if (mFreeEntries.empty())
            allocEntries(PIPELINE_NEXT_BLOCK);
        PipelineEntry* e = mFreeEntries.front();
        mFreeEntries.pop_front();
        publishSrcOffsetLocked();
        SyncerSrcStats& src = mSyncerStat.srcStats;
        e->startOffset = src.src_repl_offset_last_cmd;
        e->endOffset = src.src_repl_offset;
        e->reqTime = mCurrReqTV;
        e->txnMark = mTxnMark;
        copyCut(e->command, sizeof(e->command), mCmdCapture, mCmdCaptureLen);
        copyCut(e->request, sizeof(e->request), mReqCapture, mReqCaptureLen);
        if (mTxnMark == 2)
            mTxnMark = 0;
        mPipeline.push_back(e);
        src.src_repl_offset_last_cmd = src.src_repl_offset;
        lastReqSrc = nowSecs();
        mSyncerStat.dstStats.last_reqt = mCurrReqTV;
        inFlight = mPipeline.size();
    }
    int result = 1;
    // A long parse sends as it goes, so that the destination starts on the first requests while
    // the rest are parsed: every kFlushEveryRequests requests (the refill after a resume is one
    // write) or kFlushAtBytes of large ones.
    if (++mStagedRequests >= kFlushEveryRequests || evbuffer_get_length(mDstStage) >= kFlushAtBytes)
        flushDstStage();
    if (inFlight >= kHoldAt && srcConn != nullptr) {
        if (!io_is_conn_hold_read(srcConn)) {
            BLOG_DEBUG("%s holding read", mName);
            io_hold_read(srcConn);
        }
        result = -2;
    }
    if ((mSelectPending || mSProgSeen) && dstConn != nullptr) {
        mSelectPending = 0;
        mSProgSeen = 0;
        BLOG_DEBUG("%s writing to Dst: (%d)'%.*s'", mName, 7, 7, kSelectZero);
        if (writeDst(kSelectZero, 7) != 0)
            dstConnError("write error", true);
        // The rewrite may also end a request outside a parse.
        flushDstStage();
    }
    if (mState == st_dst_draining) {
        // A drain stops at this request boundary. This runs inside the source connection's own
        // read callback: the io layer releases the record once that callback has returned, and
        // the reader is stopped so that nothing here reads from it again.
        cleanupSrc(true, true);
        result = -2;
    }
    if (!mRdbViaThread && mCmdCaptureLen > 0) {
        const char* name = strstr(mCmdCapture, "\r\n");
        if (name != nullptr && strncasecmp(name + 2, "crdt.endmerge\r\n", 15) == 0) {
            // Nothing after the merge's end may reach the destination before every merge reply
            // is in: the offsets set at merge completion would acknowledge it unapplied.
            mMergeEnded = 1;
            result = -2;
        }
    }
    mCmdCaptureLen = 0;
    mCmdCapture[0] = '\0';
    mReqCaptureLen = 0;
    mReqCapture[0] = '\0';
    return result;
}

int BaseSyncer::endWithheldRequest() {
    const bool getAck = mGetAck;
    mWithholdRequest = 0;
    mReplconfRequest = 0;
    mGetAck = 0;
    mReplconfArgLen = 0;
    mCapturingArg1 = 0;
    mCmdCaptureLen = 0;
    mCmdCapture[0] = '\0';
    mReqCaptureLen = 0;
    mReqCapture[0] = '\0';
    if (mSrcStopped)
        return 0;
    bool psyncKnown = mReflectedState.hasPsyncInfo();
    {
        MutexGuard g(&mMutex);
        publishSrcOffsetLocked();
        SyncerSrcStats& src = mSyncerStat.srcStats;
        src.src_repl_offset_last_cmd = src.src_repl_offset;
        lastReqSrc = nowSecs();
        // With nothing in flight every byte up to here is applied (or withheld): the
        // acknowledged position moves over the withheld request.
        if (mPipeline.empty() && mTxnMark == 0 && psyncKnown && mState != st_in_rdb) {
            mSyncerStat.dstStats.dst_repl_offset = src.src_repl_offset;
            mSyncerStat.dstStats.dst_repl_offset_actual = src.src_repl_offset;
        }
    }
    if (getAck && writeReplconf() == -1) {
        srcConnError("write-error", true);
        return 0;
    }
    return 1;
}

void BaseSyncer::readFromDst(io_conn* c) {
    BLOG_DEBUG("%s readFromDst\n", mName);
    if (c != dstConn)
        BLOG_ERROR("%s got a read CB from different conn than m.dstConn\n", mName);
    if (mState == st_in_sync || mState == st_dst_draining || (mState == st_in_rdb && !mRdbViaThread)) {
        gettimeofday(&mDstReadTV, nullptr);
        mAckDue = 0;
        non_block_read_ulmo(&sockReaderDst);
        if (mResumePending) {
            mResumePending = 0;
            resumeSrcAfterReplies();
        }
        if (mAckDue && writeReplconf() == -1)
            srcConnError("write-error", true);
        return;
    }
    BLOG_ERROR("%s got a read CB while state is not (in_sync or st_dst_draining) %s\n", mName,
               syncer_state_to_name(mState));
    evbuffer* in = io_get_read_buf(c);
    evbuffer_drain(in, evbuffer_get_length(in));
}

void BaseSyncer::resumeSrcAfterReplies() {
    // While a merge's end waits for its replies the source stays paused; its completion resumes.
    if (mSrcStopped || mMergeEnded || srcConn == nullptr || !io_is_conn_hold_read(srcConn))
        return;
    parseSrc();
    size_t inFlight;
    {
        MutexGuard g(&mMutex);
        inFlight = mPipeline.size();
    }
    if (srcConn != nullptr && inFlight < kHoldAt) {
        io_resume_read(srcConn);
        if (!mMergeEnded)
            readFromSrc(srcConn);
    }
}

void BaseSyncer::onReadDst(io_conn* c, uint32_t) {
    BaseSyncer* s = static_cast<BaseSyncer*>(c->ctx);
    if (s != nullptr)
        s->readFromDst(c);
}

size_t BaseSyncer::readFromDstToBuff(void* ctx, char* buf, size_t capacity) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    if (s->dstConn == nullptr || !CONN_IS_ALIVE(s->dstConn))
        return 0;
    int n = evbuffer_remove(io_get_read_buf(s->dstConn), buf, capacity);
    if (n <= 0)
        return 0;
    int fd = io_conn_fd(s->dstConn);
    BLOG_DEBUG("%s: read from dst %d bytes (fd=%d) mPipeline.size() = %d\n", s->mName, n, fd, (int)s->mPipeline.size());
    BLOG_DEBUG("%s: read from dst '%.*s' (fd=%d) mPipeline.size() = %d\n", s->mName, n, buf, fd,
               (int)s->mPipeline.size());
    return (size_t)n;
}

int BaseSyncer::onFinResponseDst(void* ctx) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    BLOG_DEBUG("onFinResponseDst %s \n", s->mName);
    s->mAckDue = 1;
    bool psyncKnown = s->mReflectedState.hasPsyncInfo();
    const uint32_t state = s->mState;
    const bool inState = state == st_in_sync || state == st_dst_draining || state == st_in_rdb;
    size_t inFlight;
    {
        MutexGuard g(&s->mMutex);
        ++s->total_responses;
        if (s->mPipeline.empty()) {
            BLOG_ERROR("onFinResponseDst %s mPipeline is empty, STRANGE flow\n", s->mName);
            return 1;
        }
        PipelineEntry* e = s->mPipeline.front();
        s->mPipeline.pop_front();
        if (!inState && state != st_fatal)
            BLOG_CRIT("*** onFinResponseDst %s got response for command \"%s\" additional info \"%s\" when mState is not "
                      "st_in_sync nor st_dst_draining nor st_in_rdb but %s. req_history %p",
                      s->mName, e->command, e->request, syncer_state_to_name(state), (void*)e);
        SyncerDstStats& dst = s->mSyncerStat.dstStats;
        dst.last_resp = s->mDstReadTV;
        if (inState) {
            // The newest sample this reply covers gives the lag.
            while (!s->mLagInfoQ.empty() && s->mLagInfoQ.front().master_repl_offset <= e->endOffset) {
                LagSample sample = s->mLagInfoQ.front();
                s->mFreeLagSamples.splice(s->mFreeLagSamples.end(), s->mLagInfoQ, s->mLagInfoQ.begin());
                timeval taken{(time_t)sample.sec, (suseconds_t)sample.usec};
                int64_t ms = msBetween(taken, dst.last_resp);
                dst.dst_lag = ms > 0 ? (uint64_t)ms : 0;
                BLOG_DEBUG("%s  FOUND IT. Set dst lag to %lu. onFinResponseDst %lu in (%lu, %lu) mLagInfoQ.size() = %lu "
                           "mPipeline.size() = %lu diff(sec=%d,usec=%d)\n",
                           s->mName, (unsigned long)dst.dst_lag, (unsigned long)sample.master_repl_offset,
                           (unsigned long)e->startOffset, (unsigned long)e->endOffset,
                           (unsigned long)s->mLagInfoQ.size(), (unsigned long)s->mPipeline.size(),
                           (int)(dst.last_resp.tv_sec - taken.tv_sec), (int)(dst.last_resp.tv_usec - taken.tv_usec));
            }
            // Inside a transaction only the applied offset moves; the acknowledged one jumps over
            // the whole transaction at the reply to its exec (or discard).
            if (state != st_in_rdb && psyncKnown) {
                if (e->txnMark != 1) {
                    BLOG_DEBUG("%s : mSyncerStat.dstStats.dst_repl_offset(old-->new)=(%lu-->%lu)", s->mName,
                               (unsigned long)dst.dst_repl_offset, (unsigned long)e->endOffset);
                    dst.dst_repl_offset = e->endOffset;
                }
                dst.dst_repl_offset_actual = e->endOffset;
            }
        }
        s->mFreeEntries.push_back(e);
        inFlight = s->mPipeline.size();
    }
    if (inFlight < kResumeBelow && s->srcConn != nullptr && io_is_conn_hold_read(s->srcConn)) {
        // Resumed by readFromDst once this reader has returned.
        BLOG_DEBUG("%s resuming read", s->mName);
        s->mResumePending = 1;
    }
    if (state == st_dst_draining && inFlight == 0) {
        s->cleanupDst(true, false);
        // The state first: a parent that reads it after the message must see the drain done.
        s->setState(st_dst_drain_done);
        s->reportToParent(MSG_drain_dst_completed);
        BLOG_INFO("%s, dst drain completed\n", s->mName);
    }
    if (inFlight == 0 && s->mMergeEnded && inState)
        return s->completeMerge();
    return 1;
}

int BaseSyncer::completeMerge() {
    {
        MutexGuard g(&mMutex);
        BLOG_INFO("%s crdt.merge end", mName);
        SyncerSrcStats& src = mSyncerStat.srcStats;
        SyncerDstStats& dst = mSyncerStat.dstStats;
        dst.dst_repl_offset_actual = src.src_repl_offset;
        dst.dst_repl_offset = src.src_repl_offset;
        src.master_repl_offset = src.src_repl_offset;
        BLOG_INFO("%s set dst_repl_offset to %lu", mName, (unsigned long)dst.dst_repl_offset);
        src.rdb_transferred = 65535;
        rdbRemaining = 0;
    }
    mMergeEnded = 0;
    if (mState == st_dst_drain_done)
        return 1;
    setState(st_in_sync);
    reportToParent(MSG_feeding);
    if (writeReplconf() == -1) {
        BLOG_ERROR("onFinResponseDst %s could not write replconf to source\n", mName);
        srcConnError("write-error", true);
        return 0;
    }
    mAckDue = 0;  // this offset was just acknowledged; the destination read sends no second copy
    if (srcConn != nullptr && !mMergeEnded)
        readFromSrc(srcConn);
    return 1;
}

int BaseSyncer::onRedisErrDst(void* ctx, const char* text) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    if (s->mPipeline.empty()) {
        BLOG_ERROR("An error response from dst \"%s\" on the following command: '%s' additional info: '%s'. command's "
                   "repl offset: %lu. req_history %p",
                   text, "N/A", "N/A", (unsigned long)-1, (void*)nullptr);
        BLOG_ERROR("onRedisErrDst %s mPipeline is empty, STRANGE flow\n", s->mName);
    } else {
        PipelineEntry* e = s->mPipeline.front();
        BLOG_ERROR("An error response from dst \"%s\" on the following command: '%s' additional info: '%s'. command's "
                   "repl offset: %lu. req_history %p",
                   text, e->command, e->request, (unsigned long)e->startOffset, (void*)e);
    }
    s->handleDstErrorText(text);
    return 1;
}

void BaseSyncer::handleDstErrorText(const char* text) {
    std::string internal = std::string("dst replied with error: ") + text;
    SyncerAlert* alert = syncer_alert_control::factory::from_error_message(text, mUid, mSrcAddr);
    const char* external = "general-error";
    uint32_t priority = 10;
    if (alert != nullptr) {
        external = alert->name();
        uint32_t code = alert->mAlertCode;
        if (code == SYNCER_ALERT_CROSS_SLOT || code == SYNCER_ALERT_OOM || code == SYNCER_ALERT_INVALID_BULK_LEN ||
            code == SYNCER_ALERT_BAD_DATA_FORMAT)
            priority = 11;
    }
    if (mState != st_fatal)
        setState(st_fatal);
    addError(priority, 8, external, internal.c_str());
    reportToParent(MSG_dst_disconnected, alert);
}

int BaseSyncer::onErrDst(void*, const char* text) {
    BLOG_ERROR("error while reading request from dst: \"%s\"", text);
    return 1;
}

int BaseSyncer::writeReplconf() {
    if (mState == st_in_rdb) {
        if (rdbEofMode ? !rdbEofFound : rdbRemaining != 0)
            return 0;
    } else if (mState != st_feed_ready && mState != st_in_sync) {
        BLOG_DEBUG("%s ignoring master replication offset since mState = %s\n", mName, syncer_state_to_name(mState));
        return 0;
    }
    uint64_t acked;
    {
        MutexGuard g(&mMutex);
        acked = mSyncerStat.dstStats.dst_repl_offset;
    }
    // All ones means "not set" (a full synchronisation has not completed): a source would read it
    // as a huge offset.
    if (acked == PSYNC_OFFSET_UNSET) {
        BLOG_DEBUG("%s no acknowledged offset yet, nothing sent to src\n", mName);
        return 0;
    }
    char offset[24];
    snprintf(offset, sizeof(offset), "%lu", (unsigned long)acked);
    if (srcConn == nullptr)
        return 1;
    const char* cmd = mRdbViaThread ? "REPLCONF" : "CRDT.REPLCONF";
    char req[128];
    int n = snprintf(req, sizeof(req), "*3\r\n$%zd\r\n%s\r\n$3\r\nACK\r\n$%u\r\n%s\r\n", strlen(cmd), cmd,
                     (unsigned)strlen(offset), offset);
    if (io_send(srcConn, req, (size_t)n) != 0) {
        BLOG_WARN("%s write to src failed", mName);
        return -1;
    }
    BLOG_DEBUG("%s wrote %s to src", mName, req);
    return 1;
}
