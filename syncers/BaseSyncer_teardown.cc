// Shard syncer core: drains, connection failures, clean-up and ACTION_destruct. Runs on the
// syncer's thread. Connection fields change under mMutex because reports read the copied figures
// and teardown may race the manager's reads otherwise.
#include <event2/buffer.h>
#include <event2/event.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>

#include "infra/log.h"
#include "runtime/io_layer.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "syncers/BaseSyncer.h"

namespace {

// Releases a blocking context whose socket the io layer owns now (or frees it with its socket).
void releaseCtx(redisContext*& ctx, bool keepFd) {
    if (ctx == nullptr)
        return;
    if (keepFd)
        redisFreeKeepFd(ctx);
    else
        redisFree(ctx);
    ctx = nullptr;
}

// Closes a live record at once; with `freeRecord`, or when closed here, it is released here too.
// A record closed here is no longer the syncer's: left to the end of stream that the close causes,
// it would be lost with its descriptor when the thread's loop ends first (ACTION_destruct right
// after a drain). conn_free inside one of the record's callbacks releases it once that returns.
void closeConn(io_conn*& c, bool closeNow, bool freeRecord) {
    if (c == nullptr)
        return;
    if (closeNow && CONN_IS_ALIVE(c))
        io_close(c, true);
    if (freeRecord || closeNow)
        conn_free(c);
    c = nullptr;
}

}  // namespace

void BaseSyncer::processActionDrainDst(MSG_msg_t&) {
    if (mState == st_dst_draining)
        return;
    if (mState == st_dst_drain_done) {
        reportToParent(MSG_drain_dst_completed);
        return;
    }
    int r = startDraining(false);
    BLOG_INFO("%s: in handling ACTION_drain_dst, startDraining returned %d\n", mName, r);
}

int BaseSyncer::startDraining(bool recover) {
    if (mState == st_connected && !recover) {
        if (mPsyncStatus == PSYNC_RESPONSE_NONE) {
            BLOG_INFO("%s: in startDraining. since mState = %s, start draining is ignored\n", mName,
                      syncer_state_to_name(mState));
            return 1;
        }
        BLOG_WARN("%s: in startDraining. since in the middle of psync - must fail and clean src resources\n", mName);
        setState(st_src_disconnected);
        reportToParent(MSG_src_disconnected, connectionAlert());
        cleanupSrc(true, false);
        cleanRDBresources();
        return 0;
    }
    if (mState == st_dst_draining || mState == st_dst_drain_done)
        return 1;
    if (isDrainRefused()) {
        BLOG_INFO("%s: in startDraining. since mState = %s, start draining has to fail\n", mName,
                  syncer_state_to_name(mState));
        setState(st_src_disconnected);
        if (recover) {
            reportToParent(MSG_src_disconnected, connectionAlert());
        } else {
            cleanupSrc(true, false);
            cleanRDBresources();
        }
        return 0;
    }
    if (mState == st_rdb_ready || mState == st_in_rdb)
        mReflectedState.resetPsyncInfo();
    setState(st_dst_draining);
    if (recover) {
        reportToParent(MSG_src_disconnect_recovering, connectionAlert());
    } else {
        cleanupSrc(true, false);
        cleanRDBresources();
    }
    bool empty;
    {
        MutexGuard g(&mMutex);
        empty = mPipeline.empty();
    }
    if (empty) {
        setState(st_dst_drain_done);
        reportToParent(MSG_drain_dst_completed);
    }
    return 1;
}

void BaseSyncer::srcConnError(const char* context, bool closeNow) {
    cleanupSrc(closeNow, false);
    srcCtx = nullptr;
    cleanRDBresources();
    int r = startDraining(true);
    BLOG_INFO("%s: in handling srcConnError (ctx=%s), startDraining returned %d\n", mName, context, r);
}

void BaseSyncer::dstConnError(const char* context, bool closeNow) {
    {
        MutexGuard g(&mMutex);
        evbuffer_drain(mDstStage, evbuffer_get_length(mDstStage));
        if (dstConn != nullptr) {
            closeConn(dstConn, closeNow, false);
            releaseCtx(dstCtx, true);
        } else {
            releaseCtx(dstCtx, false);
        }
    }
    SyncerAlert* alert = generalDstAlert();
    char internal[64];
    snprintf(internal, sizeof(internal), "dst connection %s", context);
    addError(10, 1, "general-error", internal);
    setState(st_dst_disconnected);
    BLOG_WARN("%s : in dstConnError (%s): non recoverable disconnect\n", mName, context);
    reportToParent(MSG_dst_disconnected, alert);
}

void BaseSyncer::cleanupSrc(bool closeNow, bool freeRecord) {
    {
        MutexGuard g(&mMutex);
        if (mZStream != nullptr) {
            inflateEnd(mZStream);
            free(mZStream);
            mZStream = nullptr;
        }
        if (mInflated != nullptr) {
            evbuffer_free(mInflated);
            mInflated = nullptr;
        }
        if (srcConn != nullptr) {
            closeConn(srcConn, closeNow, freeRecord);
            releaseCtx(srcCtx, true);
        } else {
            releaseCtx(srcCtx, !closeNow);
        }
    }
    refreshConnFigures();
}

void BaseSyncer::cleanupDst(bool closeNow, bool freeRecord) {
    {
        MutexGuard g(&mMutex);
        evbuffer_drain(mDstStage, evbuffer_get_length(mDstStage));
        if (dstConn != nullptr) {
            closeConn(dstConn, closeNow, freeRecord);
            releaseCtx(dstCtx, true);
        } else {
            releaseCtx(dstCtx, !closeNow);
        }
    }
    refreshConnFigures();
}

void BaseSyncer::cleanup(bool freeRecords) {
    cleanRDBresources();
    cleanupSrc(true, freeRecords);
    cleanupDst(true, freeRecords);
    AsyncSrcRedisWrapper* shardInfo;
    {
        MutexGuard g(&mMutex);
        mFreeEntries.clear();
        mPipeline.clear();
        for (PipelineEntry* block : mEntryBlocks)
            free(block);
        mEntryBlocks.clear();
        shardInfo = mShardInfoAsyncConn;
        mShardInfoAsyncConn = nullptr;
    }
    delete shardInfo;
    refreshConnFigures();
}

void BaseSyncer::processActionDestruct(MSG_msg_t&) {
    setState(st_destructing);
    cleanup(true);
    event_base_loopbreak(mEventBase);
    reportToParent(MSG_destruct_performed);
    setState(st_ready_for_destrcruction);
}
