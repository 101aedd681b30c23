// Shard syncer core: the command stream from the source. The source io callbacks, reading with the
// psync reply first and the backlog limits, inflating a compressed source, and the source reader's
// callbacks: the pass-through of each request's bytes to the destination as they are parsed, and
// the command rules (flushall/flushdb, multi/exec/discard, select to database 0, the search
// commands' arguments, REPLCONF from the source, the peer progress marker). Runs on the syncer's
// thread; the statistics change under mMutex.
//
// Holding rule: the array header of a request is kept back until the request's command name is
// known, so that a request the syncer withholds (a flush with several sources, a REPLCONF) leaves
// no byte on the destination connection. Ordinary bytes are forwarded as they are parsed, into a
// staging buffer that goes to the destination connection's output when the parse returns, so a
// source read that carries many requests leaves as one write.
#include <event2/buffer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include <ctype.h>

#include <algorithm>
#include <string>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "runtime/io_layer.h"
#include "servers/SyncerAlert.h"
#include "syncers/BaseSyncer.h"

namespace {

constexpr size_t kFillRefusedAt = 200;
constexpr size_t kMaxCapturedNameSize = 21;
// The progress argument is captured whole (its header line, at most 10 digits, CR LF); the
// scale's largest value, 65535, takes 11 characters with its header.
constexpr size_t kProgressTextMax = 17;

// The command name inside a captured bulk text ("$3\r\nset\r\n" gives "set\r\n").
const char* nameOf(const char* capture) {
    const char* crlf = strstr(capture, "\r\n");
    return crlf != nullptr ? crlf + 2 : capture;
}

bool nameIs(const char* capture, const char* name) { return strcasecmp(nameOf(capture), name) == 0; }

// True when a captured command name cannot be one the stream acts on: those are 4 to 11
// characters long and begin with one of "cdefmrs_" in either case. Most requests (set, hset,
// incr, ...) are thereby passed without comparing their name to each of them.
bool plainName(const char* capture, size_t len) {
    const char* name = nameOf(capture);
    size_t n = (size_t)(capture + len - name);  // with the closing CR LF
    if (n < 6 || n > 13)
        return true;
    return strchr("cdefmrs_", tolower((unsigned char)name[0])) == nullptr;
}

// The data of a captured bulk between its header line and its closing CR LF.
void bulkData(const char* text, size_t len, const char** data, size_t* dataLen) {
    const char* crlf = (const char*)memmem(text, len, "\r\n", 2);
    const char* start = crlf != nullptr ? crlf + 2 : text;
    size_t n = (size_t)(text + len - start);
    if (n >= 2 && start[n - 2] == '\r' && start[n - 1] == '\n')
        n -= 2;
    *data = start;
    *dataLen = n;
}

}  // namespace

const ulmo_callbacks_t BaseSyncer::kSrcReaderCallbacks = {
    &BaseSyncer::onErrSrc,          &BaseSyncer::onRedisErrSrc, &BaseSyncer::onFinRequestSrcCb,
    &BaseSyncer::forwardChunkToDst, &BaseSyncer::readFromSrcToBuff, &BaseSyncer::bulkStartSrc,
    &BaseSyncer::bulkEndSrc,        nullptr,
};

const io_conn_callbacks BaseSyncer::kSrcIoCallbacks = {
    nullptr, &BaseSyncer::onCloseSrc, &BaseSyncer::onResetSrc, &BaseSyncer::onReadSrc, nullptr, nullptr,
};

// --- source io callbacks ---

void BaseSyncer::onReadSrc(io_conn* c, uint32_t) {
    BaseSyncer* s = static_cast<BaseSyncer*>(c->ctx);
    if (s == nullptr || s->mMergeEnded)
        return;
    s->readFromSrc(c);
}

void BaseSyncer::onCloseSrc(io_conn* c) {
    BaseSyncer* s = static_cast<BaseSyncer*>(c->ctx);
    if (s == nullptr)
        return;
    BLOG_INFO("%s onCloseSrc\n", s->mName);
    s->handleCloseSrc(c);
}

void BaseSyncer::onResetSrc(io_conn* c) {
    BaseSyncer* s = static_cast<BaseSyncer*>(c->ctx);
    if (s == nullptr)
        return;
    BLOG_INFO("%s onResetSrc\n", s->mName);
    s->handleCloseSrc(c);
}

void BaseSyncer::handleCloseSrc(io_conn* c) {
    if (c == srcConn) {
        srcConnError("close/reset", false);
        return;
    }
    BLOG_WARN("%s, got src close/reset while io_conn(%p) != m.srcConn(%p)\n", mName, (void*)c, (void*)srcConn);
}

// --- reading ---

void BaseSyncer::processBufferedSrc() {
    if (srcConn != nullptr && CONN_IS_ALIVE(srcConn) && !mMergeEnded)
        readFromSrc(srcConn);
}

int BaseSyncer::readFromSrc(io_conn* c) {
    if (c != srcConn) {
        evbuffer* in = io_get_read_buf(c);
        evbuffer_drain(in, evbuffer_get_length(in));
        return 0;
    }
    evbuffer* in = io_get_read_buf(srcConn);
    if (mState == st_fatal || mSrcStopped) {
        evbuffer_drain(in, evbuffer_get_length(in));
        return 0;
    }
    while (mPsyncStatus != PSYNC_RESPONSE_UNDEF) {
        psync_response_t r = readPsyncResponse();
        if (r == PSYNC_RESPONSE_STILL_PENDING || r == PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE) {
            BLOG_DEBUG("%s in readFromSrc: status %s", mName, psync_response_name(r));
            return 1;
        }
        if (r == PSYNC_RESPONSE_PARTIAL_CONTINUE || r == PSYNC_RESPONSE_FULL_RESYNC) {
            BLOG_DEBUG("%s in readFromSrc: status %s", mName, psync_response_name(r));
            mPsyncStatus = PSYNC_RESPONSE_UNDEF;
            break;
        }
        BLOG_ERROR("%s in readFromSrc: got an error while reading psync response (%d)", mName, (int)r);
        mPsyncStatus = PSYNC_RESPONSE_UNDEF;
        return 0;
    }
    if (srcConn == nullptr || !CONN_IS_ALIVE(srcConn))
        return 0;
    in = io_get_read_buf(srcConn);
    uint64_t pending = evbuffer_get_length(in);
    BLOG_DEBUG("%s: in readFromSrc (available bytes = %lu)\n", mName, (unsigned long)pending);
    if (pending > mBacklogHardLimit) {
        srcConnError("buffer-overload hard-limit", true);
        return 0;
    }
    if (pending > mBacklogSoftLimit) {
        int64_t now = nowSecs();
        if (mSoftLimitSince == 0) {
            mSoftLimitSince = now;
        } else if (now - mSoftLimitSince > 30) {
            srcConnError("buffer-overload soft-limit", true);
            return 0;
        }
    } else {
        mSoftLimitSince = 0;
    }
    if (io_is_conn_hold_read(srcConn))
        return 0;
    if (mInflated != nullptr) {
        decompressSrc();
        return 0;
    }
    if (rdbRemaining != 0 && mRdbViaThread)
        return readRDBFromSrc(in, pending);
    if (mState == st_in_sync || (mState == st_in_rdb && !mRdbViaThread))
        parseSrc();
    return 1;
}

void BaseSyncer::decompressSrc() {
    for (;;) {
        if (srcConn == nullptr || !CONN_IS_ALIVE(srcConn) || mZStream == nullptr || mInflated == nullptr ||
            mSrcStopped)
            return;
        // Inflate no more than the reader can take: while it is held (200 in flight), what is
        // already inflated waits and the compressed rest stays in the connection's input.
        if (io_is_conn_hold_read(srcConn) || evbuffer_get_length(mInflated) >= INFLATE_BUF_SIZE)
            return;
        evbuffer* in = io_get_read_buf(srcConn);
        evbuffer_iovec piece{nullptr, 0};
        int pieces = evbuffer_peek(in, -1, nullptr, &piece, 1);
        size_t inLen = pieces > 0 ? piece.iov_len : 0;
        if (inLen == 0 && !mInflateFull)
            return;
        mZStream->next_in = (Bytef*)piece.iov_base;
        mZStream->avail_in = (uInt)inLen;
        mZStream->next_out = (Bytef*)mInflateBuf;
        mZStream->avail_out = (uInt)INFLATE_BUF_SIZE;
        int r = inflate(mZStream, Z_SYNC_FLUSH);
        size_t consumed = inLen - mZStream->avail_in;
        size_t produced = INFLATE_BUF_SIZE - mZStream->avail_out;
        mInflateFull = mZStream->avail_out == 0;
        {
            MutexGuard g(&mMutex);
            mSyncerStat.srcStats.ingress_bytes += consumed;
        }
        evbuffer_drain(in, consumed);
        if (produced > 0) {
            evbuffer_add(mInflated, mInflateBuf, produced);
            parseSrc();
        }
        if (r == Z_BUF_ERROR) {
            if (produced != 0)
                BLOG_ERROR("%s, Z_BUF_ERROR - %s\n", mName, mZStream != nullptr && mZStream->msg ? mZStream->msg : "");
            return;
        }
        if (mZStream == nullptr)
            return;
        if (r == Z_STREAM_END) {
            BLOG_INFO("%s reached the end of the zip, starting new one.\n", mName);
            int rr = inflateReset(mZStream);
            if (rr != Z_OK) {
                BLOG_ERROR("%s failed to start decompression: inflateInit return with r != Z_OK, r = %d\n", mName, rr);
                return;
            }
            continue;
        }
        if (r != Z_OK) {
            BLOG_ERROR("%s, unexpected result from inflate: %d. %s\n", mName, r, mZStream->msg ? mZStream->msg : "");
            return;
        }
    }
}

// --- source reader callbacks ---

size_t BaseSyncer::readFromSrcToBuff(void* ctx, char* buf, size_t capacity) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    // After crdt.endmerge nothing more is handed out until every merge reply is in.
    if (s->mSrcStopped || s->mMergeEnded || s->srcConn == nullptr || !CONN_IS_ALIVE(s->srcConn))
        return 0;
    size_t inFlight;
    {
        MutexGuard g(&s->mMutex);
        inFlight = s->mPipeline.size();
    }
    if (inFlight >= kFillRefusedAt) {
        BLOG_DEBUG("%s: readFromSrcToBuff did nothing since mPipeline.size() = %lu\n", s->mName,
                   (unsigned long)inFlight);
        return 0;
    }
    const bool compressed = s->mInflated != nullptr;
    evbuffer* from = compressed ? s->mInflated : io_get_read_buf(s->srcConn);
    int n = evbuffer_remove(from, buf, capacity);
    if (n <= 0)
        return 0;
    {
        MutexGuard g(&s->mMutex);
        s->mSyncerStat.srcStats.ingress_bytes_decompressed += (uint64_t)n;
        if (!compressed)
            s->mSyncerStat.srcStats.ingress_bytes += (uint64_t)n;
    }
    BLOG_DEBUG("%s: readFromSrcToBuff read %lu bytes %.*s\n", s->mName, (unsigned long)n, n, buf);
    return (size_t)n;
}

int BaseSyncer::writeDst(const void* bytes, size_t len) {
    if (dstConn == nullptr || !CONN_IS_ALIVE(dstConn))
        return -1;
    return evbuffer_add(mDstStage, bytes, len) == 0 ? 0 : -1;
}

void BaseSyncer::flushDstStage() {
    mStagedRequests = 0;
    if (evbuffer_get_length(mDstStage) == 0)
        return;
    if (dstConn == nullptr || !CONN_IS_ALIVE(dstConn) || io_send_buffer(dstConn, mDstStage) != 0)
        evbuffer_drain(mDstStage, evbuffer_get_length(mDstStage));
}

void BaseSyncer::publishSrcOffsetLocked() {
    mSyncerStat.srcStats.src_repl_offset += mUnpublishedSrcBytes;
    mUnpublishedSrcBytes = 0;
}

void BaseSyncer::parseSrc() {
    gettimeofday(&mSrcReadTV, nullptr);
    non_block_read_ulmo(&sockReaderSrc);
    {
        MutexGuard g(&mMutex);
        publishSrcOffsetLocked();
    }
    flushDstStage();
}

void BaseSyncer::flushHeldHeader() {
    if (mHoldingHeader && mHeldHeaderLen > 0 && dstConn != nullptr)
        writeDst(mHeldHeader, mHeldHeaderLen);
    mHoldingHeader = 0;
    mHeldHeaderLen = 0;
}

int BaseSyncer::forwardChunkToDst(void* ctx, const char* bytes, size_t len) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    if (s->mState == st_dst_draining || s->mState == st_dst_drain_done)
        return 1;
    if (s->dstConn == nullptr) {
        char err[128];
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_WARN("cannot write to dst conn\n");
        BLOG_ERROR("Error while writing to dst: '%s'. m.total_requests = %lu\n", err, (unsigned long)s->total_requests);
        return 0;
    }
    if (!s->mRequestStarted) {
        s->mRequestStarted = 1;
        // An array request: its header waits for the command name.
        s->mHoldingHeader = len > 0 && bytes[0] == '*';
        s->mHeldHeaderLen = 0;
    }
    if (s->mCapturingProgress) {
        if (strlen(s->mProgressText) + len <= kProgressTextMax)
            strncat(s->mProgressText, bytes, len);
    } else if (s->mWithholdRequest) {
        if (s->mReplconfRequest && s->mCapturingArg1 &&
            s->mReplconfArgLen + len < sizeof(s->mReplconfArg)) {
            memcpy(s->mReplconfArg + s->mReplconfArgLen, bytes, len);
            s->mReplconfArgLen += (uint32_t)len;
        }
    } else if (s->mSelectPending || s->mSProgSeen) {
        BLOG_DEBUG("%s SKIP writing to Dst: (%d)'%.*s'", s->mName, (int)len, (int)len, bytes);
    } else if (s->mHoldingHeader && !s->mCapturingCmd) {
        if (s->mHeldHeaderLen + len <= sizeof(s->mHeldHeader)) {
            memcpy(s->mHeldHeader + s->mHeldHeaderLen, bytes, len);
            s->mHeldHeaderLen += (uint32_t)len;
        } else {
            s->flushHeldHeader();
            s->writeDst(bytes, len);
        }
    } else if (s->mCapturingCmd) {
        if (s->mCmdCaptureLen + len < sizeof(s->mCmdCapture)) {
            memcpy(s->mCmdCapture + s->mCmdCaptureLen, bytes, len);
            s->mCmdCaptureLen += (uint32_t)len;
            s->mCmdCapture[s->mCmdCaptureLen] = '\0';
        } else {
            // Cannot happen for a declared size of at most 21; pass such a bulk unchanged.
            s->mCapturingCmd = 0;
            s->flushHeldHeader();
            s->writeDst(s->mCmdCapture, s->mCmdCaptureLen);
            s->writeDst(bytes, len);
        }
        BLOG_DEBUG("%s SUSPEND writing to Dst because bulk is a command: (%d)'%.*s'", s->mName, (int)len, (int)len,
                   bytes);
    } else if (!s->mCapturingArg1 && !s->mCapturingArg2) {
        if (s->mReqCaptureLen < sizeof(s->mReqCapture) - 1) {
            size_t n = std::min(len, sizeof(s->mReqCapture) - 1 - s->mReqCaptureLen);
            memcpy(s->mReqCapture + s->mReqCaptureLen, bytes, n);
            s->mReqCaptureLen += (uint32_t)n;
            s->mReqCapture[s->mReqCaptureLen] = '\0';
        }
        if (log_level_enabled(LVL_DEBUG)) {
            for (size_t off = 0; off < len; off += 512) {
                size_t n = std::min((size_t)512, len - off);
                BLOG_DEBUG("%s writing to Dst: (%d)'%.*s'\n", s->mName, (int)n, (int)n, bytes + off);
            }
        }
        s->writeDst(bytes, len);
    } else {
        if (s->mArgLen + len > s->mArgCap) {
            uint64_t cap = std::max<uint64_t>(s->mArgCap * 2, s->mArgLen + len);
            char* grown = (char*)realloc(s->mArgBuf, cap);
            brontel_assert(grown != nullptr);
            s->mArgBuf = grown;
            s->mArgCap = cap;
        }
        memcpy(s->mArgBuf + s->mArgLen, bytes, len);
        s->mArgLen += len;
    }
    // Only this thread writes the offsets, so it reads them without the lock. The offset itself
    // moves at the request's end or when the parse returns (publishSrcOffsetLocked); the lock is
    // taken once per request, for its arrival time (reports read it).
    const SyncerSrcStats& src = s->mSyncerStat.srcStats;
    if (src.src_repl_offset + s->mUnpublishedSrcBytes == src.src_repl_offset_last_cmd) {
        MutexGuard g(&s->mMutex);
        s->mCurrReqTV = s->mSrcReadTV;
    }
    if (s->mState != st_in_rdb)
        s->mUnpublishedSrcBytes += len;
    return 1;
}

int BaseSyncer::bulkStartSrc(void* ctx, int level, long long length, long long index, long long size) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    (void)length;
    if (level == 1 && index == 0 && !s->mRdbViaThread && s->mState == st_in_rdb) {
        // A request of a peer's initial transfer.
        MutexGuard g(&s->mMutex);
        ++s->mMergeCommands;
    }
    if (level == 1 && index == 0 && size >= 1 && size <= (long long)kMaxCapturedNameSize) {
        s->mCmdCaptureLen = 0;
        s->mCmdCapture[0] = '\0';
        s->mReqCaptureLen = 0;
        s->mReqCapture[0] = '\0';
        s->mCapturingCmd = 1;
        s->mSearchCmd = 0;
        s->mCapturingProgress = 0;
        return 1;
    }
    if (level == 1 && index == 0) {
        // A first bulk too long to be a special name: the request passes unchanged.
        s->mSearchCmd = 0;
        s->flushHeldHeader();
    }
    if (s->mSearchCmd && (index == 1 || index == 2)) {
        s->mArgLen = 0;
        s->mCapturingArg1 = index == 1;
        s->mCapturingArg2 = index == 2;
    } else if (s->mReplconfRequest && level == 1 && index == 1) {
        s->mReplconfArgLen = 0;
        s->mCapturingArg1 = 1;
    } else {
        s->mCapturingCmd = 0;
    }
    if (level == 1 && index == 1 && s->mSProgSeen) {
        s->mCapturingProgress = 1;
        s->mProgressText[0] = '\0';
    }
    return 1;
}

int BaseSyncer::bulkEndSrc(void* ctx) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    if (s->mCapturingProgress) {
        const char* data;
        size_t n;
        bulkData(s->mProgressText, strlen(s->mProgressText), &data, &n);
        int progress = atoi(std::string(data, n).c_str());
        BLOG_INFO("%s crdt progress: %d", s->mName, progress);
        {
            MutexGuard g(&s->mMutex);
            s->mSyncerStat.srcStats.rdb_transferred = (uint64_t)progress;
            s->rdbRemaining = 65535 - (uint64_t)progress;
        }
        s->mCapturingProgress = 0;
        return 1;
    }
    if (s->mCapturingCmd && plainName(s->mCmdCapture, s->mCmdCaptureLen)) {
        s->mCapturingCmd = 0;
        s->flushHeldHeader();
        s->writeDst(s->mCmdCapture, s->mCmdCaptureLen);
        return 1;
    }
    if (s->mCapturingCmd) {
        s->mCapturingCmd = 0;
        const char* cap = s->mCmdCapture;
        if ((nameIs(cap, "flushall\r\n") || nameIs(cap, "flushdb\r\n")) && !s->mIsOnlySource) {
            BLOG_WARN("%s : request %s from src. sending MSG_src_disconnected to mngr in order to start full sync\n",
                      s->mName, nameOf(cap));
            // Nothing of the request reaches the destination, reading ends here, and the restart
            // that follows is a full synchronisation (no position that would replay the flush).
            s->mHoldingHeader = 0;
            s->mHeldHeaderLen = 0;
            s->mWithholdRequest = 1;
            s->mSrcStopped = 1;
            s->mReflectedState.resetPsyncInfo();
            if (s->srcConn != nullptr && CONN_IS_ALIVE(s->srcConn))
                io_hold_read(s->srcConn);
            s->reportToParent(MSG_src_disconnected);
            return 0;
        }
        if (nameIs(cap, "replconf\r\n")) {
            // Never forwarded: a destination that is no replica would not answer it.
            s->mHoldingHeader = 0;
            s->mHeldHeaderLen = 0;
            s->mWithholdRequest = 1;
            s->mReplconfRequest = 1;
            return 1;
        }
        if (nameIs(cap, "multi\r\n") || nameIs(cap, "crdt.multi\r\n")) {
            s->mTxnMark = 1;
        } else if (nameIs(cap, "exec\r\n") || nameIs(cap, "crdt.exec\r\n") || nameIs(cap, "discard\r\n")) {
            s->mTxnMark = 2;
        } else if (nameIs(cap, "select\r\n")) {
            BLOG_DEBUG("%s: SELECT command\n", s->mName);
            s->mSelectPending = 1;
        } else if (nameIs(cap, "FT.SAFEADD\r\n") || nameIs(cap, "_FT.SAFEADD\r\n") || nameIs(cap, "FT.DEL\r\n") ||
                   nameIs(cap, "_FT.DEL\r\n")) {
            s->mSearchCmd = 1;
        } else if (!s->mRdbViaThread && nameIs(cap, "S_PROG\r\n")) {
            BLOG_INFO("%s: SYNC PROGRESS command\n", s->mName);
            s->mSProgSeen = 1;
            snprintf(s->mCmdCapture, sizeof(s->mCmdCapture), "$6\r\nselect\r\n");
            s->mCmdCaptureLen = (uint32_t)strlen(s->mCmdCapture);
        }
        if (s->dstConn != nullptr) {
            s->flushHeldHeader();
            BLOG_DEBUG("%s writing to Dst: (%d)'%.*s'", s->mName, (int)s->mCmdCaptureLen, (int)s->mCmdCaptureLen,
                       s->mCmdCapture);
            s->writeDst(s->mCmdCapture, s->mCmdCaptureLen);
        }
        return 1;
    }
    if (s->mReplconfRequest && s->mCapturingArg1) {
        const char* data;
        size_t n;
        bulkData(s->mReplconfArg, s->mReplconfArgLen, &data, &n);
        s->mGetAck = n == 6 && strncasecmp(data, "GETACK", 6) == 0;
        s->mCapturingArg1 = 0;
        return 1;
    }
    if (s->mCapturingArg1 || s->mCapturingArg2) {
        const char* data;
        size_t n;
        bulkData(s->mArgBuf, s->mArgLen, &data, &n);
        if (s->mConfig.m.remove_tag_from_hash_and_index_name) {
            const char* brace = (const char*)memchr(data, '{', n);
            if (brace != nullptr)
                n = (size_t)(brace - data);
        }
        const GlobalConfig* gc = GlobalCTX::st_config;
        const char* prefix = gc != nullptr ? gc->keyPrefixOrNull() : s->mConfig.m.keyPrefixOrNull();
        std::string out;
        char head[32];
        if (s->mCapturingArg2 && prefix != nullptr) {
            size_t plen = strlen(prefix);
            snprintf(head, sizeof(head), "$%d\r\n", (int)(plen + n));
            out.append(head).append(prefix, plen);
        } else {
            snprintf(head, sizeof(head), "$%d\r\n", (int)n);
            out.append(head);
        }
        out.append(data, n).append("\r\n");
        if (s->dstConn != nullptr)
            s->writeDst(out.data(), out.size());
        s->mCapturingArg1 = 0;
        s->mCapturingArg2 = 0;
    }
    return 1;
}

int BaseSyncer::onFinRequestSrcCb(void* ctx) { return static_cast<BaseSyncer*>(ctx)->onFinRequestSrc(); }

int BaseSyncer::onErrSrc(void* ctx, const char* text) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    BLOG_ERROR("%s, error while reading request from src: \"%s\"\n", s->mName, text);
    s->mReflectedState.resetPsyncInfo();
    s->addError(10, 1, "general-error", "fatal error 'onErrSrc'");
    s->setState(st_fatal);
    BLOG_WARN("%s : %s\n", s->mName, "fatal error 'onErrSrc'");
    s->reportToParent(MSG_dst_disconnected, s->generalDstAlert());
    return 1;
}

int BaseSyncer::onRedisErrSrc(void* ctx, const char* text) {
    BaseSyncer* s = static_cast<BaseSyncer*>(ctx);
    BLOG_ERROR("%s: STRANGE an error sent while expecting requests from src \"%s\"\n", s->mName, text);
    return 1;
}
