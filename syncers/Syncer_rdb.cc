// Replica-of shard syncer: the RDB phase of a full synchronisation. The RDB destination
// connections (opened with the command connection), ACTION_rdb_feed starting an RDBThread over
// them, the snapshot bytes of the source input handed to that thread in both framings (a length
// announced by "$<size>", or the 40-byte end marker of "$EOF:"), and the end of the phase:
// MSG_rdb_sync_performed (feeding starts), MSG_rdb_sync_error (the destination-error path) or the
// teardown (cleanRDBresources).
//
// Runs on the syncer's thread. The RDB thread shares only its hand-off buffer, counters and
// expected total with it, and writes to the RDB destination sockets, which the syncer leaves
// alone until the thread has been joined. `mRDBThread` changes under mMutex (reports read it).
#include <event2/buffer.h>
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <string>

#include "infra/log.h"
#include "runtime/io_layer.h"
#include "servers/conn_setup_commands.h"
#include "syncers/RDBThread.h"
#include "syncers/Syncer.h"

namespace {

constexpr size_t kEofMarkerLen = 40;
constexpr int kRdbSocketTimeoutSecs = 2;

}  // namespace

// --- RDB destination connections ---

bool Syncer::connectDstForCMDs() {
    if (!BaseSyncer::connectDstForCMDs())
        return false;
    closeRdbConnections();
    return openRdbConnections();
}

bool Syncer::openRdbConnections() {
    for (uint32_t i = 0; i < mRdbDstConfigured; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "replica_from_%u_%u_rdb_%u", mSrcAddr.uid, mShardIndex, i);
        redisContext* c = newDstRedisCtx(name);
        if (c == nullptr) {
            closeRdbConnections();
            return false;
        }
        // Blocking (as made) with 2-second send and receive time-outs: the RDB thread writes the
        // converted commands and reads their replies on it directly.
        timeval tv{kRdbSocketTimeoutSecs, 0};
        redisSetTimeout(c, tv);
        mRdbDst[i] = c;
        mRdbDstOpen = i + 1;
    }
    return true;
}

void Syncer::closeRdbConnections() {
    for (redisContext*& c : mRdbDst) {
        if (c != nullptr)
            redisFree(c);
        c = nullptr;
    }
    mRdbDstOpen = 0;
}

// --- the phase ---

void Syncer::processActionRDBFeed(MSG_msg_t&) {
    if (mState != st_rdb_ready) {
        BLOG_ERROR("BaseSyncer asked to process msg MSG_rdb_sync while status is not st_rdb_ready mState = %d\n",
                   (int)mState);
        return;
    }
    setState(st_in_rdb);
    if (!processRDB())
        failRDB("cannot start the RDB load into the destination");
}

bool Syncer::processRDB() {
    BLOG_INFO("%s in processRDB\n", mName);
    // The connections made with the command connection are gone when a full synchronisation
    // reconnected only the source.
    if (mRdbDstOpen < mRdbDstConfigured) {
        closeRdbConnections();
        if (!openRdbConnections()) {
            BLOG_WARN("%s:cannot open the RDB connections to destination\n", mName);
            return false;
        }
    }
    if (get_redis_version(mConfig.m.dstAddrInfo, mRdbDst[0]) != CONNECT_OK) {
        BLOG_WARN("%s:cannot get redis_version of destination\n", mName);
        return false;
    }
    {
        MutexGuard g(&mMutex);
        mSyncerStat.srcStats.rdb_transferred = 0;
    }
    mRdbConsumedTailLen = 0;
    memset(rdbTail, 0, sizeof(rdbTail));
    RDBThread* t = new RDBThread(this, mConfig, mRdbDst, mRdbDstOpen, (int64_t)rdbEstimate);
    {
        MutexGuard g(&mMutex);
        mRDBThread = t;
    }
    t->run_thread();
    if (srcConn != nullptr && io_is_conn_hold_read(srcConn)) {
        BLOG_DEBUG("%s resuming read", mName);
        io_resume_read(srcConn);
    }
    processBufferedSrc();
    return true;
}

void Syncer::holdSrcRead() {
    if (srcConn != nullptr && !io_is_conn_hold_read(srcConn)) {
        BLOG_DEBUG("%s holding read", mName);
        io_hold_read(srcConn);
    }
}

void Syncer::consumeRdbBytes(evbuffer* in, size_t n) {
    if (n == 0)
        return;
    // Keep the last bytes taken out: with fewer than 40 buffered, the stream's tail begins in them.
    if (n >= kEofMarkerLen) {
        evbuffer_ptr at;
        evbuffer_ptr_set(in, &at, n - kEofMarkerLen, EVBUFFER_PTR_SET);
        evbuffer_copyout_from(in, &at, mRdbConsumedTail, kEofMarkerLen);
        mRdbConsumedTailLen = kEofMarkerLen;
    } else {
        size_t keep = std::min<size_t>(mRdbConsumedTailLen, kEofMarkerLen - n);
        memmove(mRdbConsumedTail, mRdbConsumedTail + mRdbConsumedTailLen - keep, keep);
        evbuffer_copyout(in, mRdbConsumedTail + keep, n);
        mRdbConsumedTailLen = (uint32_t)(keep + n);
    }
    evbuffer_drain(in, n);
}

void Syncer::updateRdbTail(evbuffer* in, size_t buffered) {
    if (buffered >= kEofMarkerLen) {
        evbuffer_ptr at;
        evbuffer_ptr_set(in, &at, buffered - kEofMarkerLen, EVBUFFER_PTR_SET);
        evbuffer_copyout_from(in, &at, rdbTail, kEofMarkerLen);
        return;
    }
    size_t old = std::min<size_t>(mRdbConsumedTailLen, kEofMarkerLen - buffered);
    memset(rdbTail, 0, sizeof(rdbTail));
    size_t pad = kEofMarkerLen - old - buffered;  // stream shorter than 40 bytes so far
    memcpy(rdbTail + pad, mRdbConsumedTail + mRdbConsumedTailLen - old, old);
    evbuffer_copyout(in, rdbTail + pad + old, buffered);
}

int Syncer::readRDBFromSrc(evbuffer* in, size_t) {
    if (mState == st_rdb_ready) {
        // The snapshot waits until the manager allows it.
        holdSrcRead();
        return 0;
    }
    const size_t buffered = evbuffer_get_length(in);
    if (mRDBThread == nullptr) {
        evbuffer_drain(in, buffered);
        return 0;
    }
    uint64_t take = std::min<uint64_t>(rdbRemaining, buffered);
    if (rdbEofMode && rdbEofFound) {
        // The marker is the input's last 40 bytes: what precedes it is still to be handed over.
        take = rdbRemaining > kEofMarkerLen ? rdbRemaining - kEofMarkerLen : 0;
    } else if (rdbEofMode) {
        updateRdbTail(in, buffered);
        uint64_t transferred;
        {
            MutexGuard g(&mMutex);
            transferred = mSyncerStat.srcStats.rdb_transferred;
        }
        if (memcmp(rdbTail, rdbEofMarker, kEofMarkerLen) == 0) {
            rdbEofFound = 1;
            rdbRemaining = buffered;
            take = buffered > kEofMarkerLen ? buffered - kEofMarkerLen : 0;
            const uint64_t total = transferred + buffered;
            BLOG_INFO("%s Found EOF after %ld, remaining unread %ld\n", mName, (long)(total - kEofMarkerLen),
                      (long)buffered);
            {
                MutexGuard g(&mMutex);
                rdbEstimate = total;
                mSyncerStat.srcStats.rdb_size = total;
            }
            mRDBThread->setExpectedTotal((int64_t)total - 48);
        } else {
            // The last 40 bytes stay in the input until more arrive: they may be the first part of
            // a marker split across reads, which the converter must never see.
            take = buffered > kEofMarkerLen ? buffered - kEofMarkerLen : 0;
            if (transferred + take > rdbEstimate) {
                MutexGuard g(&mMutex);
                rdbEstimate = transferred + take + 1;
                mSyncerStat.srcStats.rdb_size = rdbEstimate;
                mRDBThread->setExpectedTotal((int64_t)rdbEstimate);
            }
        }
    }

    uint64_t accepted = 0;
    bool full = false;
    if (mRDBThread->failed()) {
        // A failed or cancelled thread takes nothing: the bytes are counted and dropped.
        accepted = take;
    } else {
        uint64_t left = take;
        while (left > 0 && !full) {
            evbuffer_iovec piece[8];
            evbuffer_ptr at;
            evbuffer_ptr_set(in, &at, accepted, EVBUFFER_PTR_SET);
            // The count can exceed the vectors given: only the first 8 are filled.
            int n = std::min(evbuffer_peek(in, (ev_ssize_t)left, &at, piece, 8), 8);
            if (n <= 0)
                break;
            for (int i = 0; i < n && left > 0 && !full; ++i) {
                uint64_t offer = std::min<uint64_t>(piece[i].iov_len, left);
                uint64_t took = mRDBThread->write(piece[i].iov_base, offer);
                accepted += took;
                left -= took;
                full = took < offer;
            }
        }
    }
    if (rdbEofMode)
        consumeRdbBytes(in, accepted);
    else
        evbuffer_drain(in, accepted);
    rdbRemaining -= accepted;
    {
        MutexGuard g(&mMutex);
        mSyncerStat.srcStats.rdb_transferred += accepted;
    }
    if (full)
        holdSrcRead();  // until MSG_rdb_low_watermark

    const bool complete = rdbEofMode ? (rdbEofFound && rdbRemaining <= kEofMarkerLen) : rdbRemaining == 0;
    if (!complete)
        return 1;
    evbuffer_drain(in, (size_t)rdbRemaining);  // the end marker
    rdbRemaining = 0;
    uint64_t offset;
    {
        MutexGuard g(&mMutex);
        SyncerStat& st = mSyncerStat;
        st.srcStats.rdb_transferred = st.srcStats.rdb_size;
        offset = st.srcStats.src_repl_offset;
        st.dstStats.dst_repl_offset = offset;
        st.dstStats.dst_repl_offset_actual = offset;
        st.srcStats.master_repl_offset = offset;
    }
    BLOG_INFO("%s set dst_repl_offset to %lu", mName, (unsigned long)offset);
    rdbDone = 1;
    if (mState == st_in_rdb)
        holdSrcRead();  // the stream waits for the end of the conversion
    return 1;
}

void Syncer::releaseRdbThread() {
    RDBThread* t;
    {
        MutexGuard g(&mMutex);
        t = mRDBThread;
        mRDBThread = nullptr;
    }
    delete t;
}

void Syncer::processMsgRDBSyncPerformed(MSG_msg_t&) {
    if (mState != st_in_rdb) {
        BLOG_ERROR("%s asked to process msg MSG_rdb_sync_performed while status is not st_in_rdb mState = %d\n", mName,
                   (int)mState);
        return;
    }
    if (mRDBThread == nullptr) {
        BLOG_ERROR("%s: got MSG_rdb_sync_performed while mRDBThread is NULL\n", mName);
        return;
    }
    mRDBThread->join();
    closeRdbConnections();
    releaseRdbThread();
    if (!rdbDone) {
        // The converter ended before the source's snapshot did: what follows in the input is not
        // the command stream yet, so feeding cannot start.
        failRDB("the snapshot conversion ended before the end of the snapshot");
        return;
    }
    setState(st_in_sync);
    if (startFeedCMDs()) {
        reportToParent(MSG_feeding);
    } else {
        BLOG_ERROR("%s startFeedCMDs failed\n", mName);
        reportToParent(MSG_dst_disconnected);
    }
    if (srcConn != nullptr && io_is_conn_hold_read(srcConn))
        io_resume_read(srcConn);
    processBufferedSrc();
}

void Syncer::processMsgRDBSyncError(MSG_msg_t&) {
    if (mRDBThread == nullptr) {
        BLOG_ERROR("%s: got MSG_rdb_sync_error while mRDBThread is NULL\n", mName);
        return;
    }
    mRDBThread->join();
    closeRdbConnections();
    const std::string text = mRDBThread->errorText()[0] != '\0' ? mRDBThread->errorText() : "connection error";
    releaseRdbThread();
    BLOG_ERROR("%s the snapshot could not be loaded into the destination: \"%s\"\n", mName, text.c_str());
    handleDstErrorText(text.c_str());
}

void Syncer::failRDB(const char* text) {
    cleanRDBresources();
    BLOG_ERROR("%s the snapshot could not be loaded into the destination: \"%s\"\n", mName, text);
    handleDstErrorText(text);
}

void Syncer::cleanRDBresources() {
    BLOG_DEBUG("%s in cleanRDBresources\n", mName);
    if (mRDBThread != nullptr) {
        BLOG_INFO("%s in canceling RDB\n", mName);
        // A converter blocked on a destination socket returns only once the socket is shut down;
        // then the cancellation makes its reads and its callbacks stop.
        for (redisContext* c : mRdbDst)
            if (c != nullptr)
                shutdown(c->fd, SHUT_RDWR);
        mRDBThread->cancel();
        mRDBThread->join();
        releaseRdbThread();
    }
    closeRdbConnections();
    BLOG_DEBUG("%s fin cleanRDBresources\n", mName);
}
