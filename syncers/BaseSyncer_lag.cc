// Shard syncer core: the one-second timer, source liveness and lag. The timer checks that the
// source still sends, asks the syncer to acknowledge its offset and samples the source's
// replication offset over the shard-info connection (an asynchronous wrapper, id 1); the samples
// become `dst_lag` when the destination's replies cover them. Runs on the syncer's thread, except
// checkShardHeartbeatStatus (BaseSyncer.cc), which the source manager calls; the lag fields and
// both sample lists change under mMutex.
#include <hiredis/hiredis.h>
#include <stdio.h>

#include <iterator>
#include <sys/time.h>

#include "infra/log.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "syncers/BaseSyncer.h"

namespace {

constexpr size_t kHeldReadsInFlight = 150;

int64_t msBetween(uint64_t fromSec, uint64_t fromUsec, const timeval& to) {
    return ((int64_t)to.tv_sec - (int64_t)fromSec) * 1000 + ((int64_t)to.tv_usec - (int64_t)fromUsec) / 1000;
}

uint64_t nonNegative(int64_t ms) { return ms > 0 ? (uint64_t)ms : 0; }

}  // namespace

void BaseSyncer::onTimer() {
    if (mState == st_destructing || mState == st_ready_for_destrcruction || mState == st_fatal)
        return;
    int64_t now = nowSecs();
    {
        MutexGuard g(&mMutex);
        mLastTick = now;
    }
    refreshConnFigures();
    checkLastReqSrc(now);
    if (isNotSyncing())
        return;
    postMsg(this, ACTION_write_replconf, this, nullptr);
    if (mShardInfoAsyncConn == nullptr) {
        if (mPsyncStatus == PSYNC_RESPONSE_UNDEF)
            connectSrcAsyncConn();
        return;
    }
    switch (mShardInfoAsyncConn->getState()) {
        case AW_DISCONNECTED: {
            // Never reconnected: the next tick makes a new one.
            AsyncSrcRedisWrapper* gone = mShardInfoAsyncConn;
            {
                MutexGuard g(&mMutex);
                mShardInfoAsyncConn = nullptr;
            }
            delete gone;
            break;
        }
        case AW_READY:
            sendShardInfoRequest();
            break;
        default:
            break;
    }
}

void BaseSyncer::on_error(AsyncRedisWrapper* wrapper, connect_status_t status) {
    BLOG_WARN("%s: on_error from wrapper : %d status = %d", mName, wrapper ? (int)wrapper->getId() : -1, (int)status);
    if (status == CONNECT_FAILED)
        return;  // the wrapper is disconnected now; the next tick replaces it
    reportToParent(MSG_alert, setErrorAndGetAlertSrc(status));
    // Deleted from inside its own callback, which the wrapper allows; freeing its context may run
    // callbacks, so the mutex is not held meanwhile.
    AsyncSrcRedisWrapper* gone = mShardInfoAsyncConn;
    {
        MutexGuard g(&mMutex);
        mShardInfoAsyncConn = nullptr;
    }
    delete gone;
}

void BaseSyncer::on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void*) {
    BLOG_DEBUG("%s: on_reply from wrapper : %d, reply type = %d", mName, wrapper ? (int)wrapper->getId() : -1,
               reply ? reply->type : -1);
    if (wrapper == nullptr || wrapper->getId() != 1 || reply == nullptr)
        return;
    if (wrapper != mShardInfoAsyncConn)
        BLOG_WARN("%s: on_reply from wrapper != mShardInfoAsyncConn!! strange", mName);
    parseShardInfoReply(reply);
}

int BaseSyncer::checkLastReqSrc(int64_t now) {
    if (mState != st_in_sync)
        return 1;
    const int64_t limit = lastReqSrc + (int64_t)mConfig.m.last_req_delta_timeout;
    size_t inFlight;
    {
        MutexGuard g(&mMutex);
        inFlight = mPipeline.size();
    }
    if (srcConn != nullptr && io_is_conn_hold_read(srcConn) && inFlight >= kHeldReadsInFlight) {
        // The silence is the syncer's own doing: it stopped reading.
        if (now > limit)
            BLOG_DEBUG("%s: timeout but in hold read", mName);
        return 1;
    }
    if (now <= limit)
        return 1;
    BLOG_WARN("%s: last request timeout now = %ld lastReqSrc = %ld (last_req_delta_timeout = %u\n", mName, (long)now,
              (long)lastReqSrc, (unsigned)mConfig.m.last_req_delta_timeout);
    if (dstConn != nullptr) {
        const ulmo_reader_t& r = sockReaderDst;
        int level = r.level >= 0 && r.level <= ULMO_MAX_LEVEL ? r.level : 0;
        int shown = r.len >= 0 && r.len <= ULMO_WBUFF_SIZE ? r.len : 0;
        char status[1024];
        snprintf(status, sizeof(status),
                 "fd = %d, ulmo_state = %d, len = %d, to_read = %lld, level = %d, mbulkleft[level] = %d, "
                 "mbulkorig[level] = %d, low_level_counter = %d, wBuff[len] = %.*s\n",
                 r.fd, r.ulmo_state, r.len, r.to_read, r.level, r.mbulkleft[level], r.mbulkorig[level],
                 r.low_level_counter, shown, r.wBuff);
        BLOG_WARN("ulmo reader status is %s\n", status);
    }
    SyncerAlert* alert = connectionAlert();
    const char* internal = "commands from src were not sent for too long, treating as disconnect";
    BLOG_WARN("%s: checkLastReqSrc failed generating err='%s'\n", mName, internal);
    // Recorded before the report, so that the parent's handling finds it.
    addError(10, 2, "connection-error", internal);
    reportToParent(MSG_src_disconnected, alert);
    return 0;
}

void BaseSyncer::addMRO(uint64_t mro) {
    if (isNotSyncing()) {
        BLOG_DEBUG("%s ignoring master replication offset since mState = %s\n", mName, syncer_state_to_name(mState));
        return;
    }
    BLOG_DEBUG("addMRO %s\n", mName);
    MutexGuard g(&mMutex);
    SyncerDstStats& dst = mSyncerStat.dstStats;
    SyncerSrcStats& src = mSyncerStat.srcStats;
    if (mPipeline.empty() && dst.dst_repl_offset_actual >= mro) {
        BLOG_DEBUG("%s addMRO master_repl_offset (%lu) <= dst_repl_offset_actual (%lu) will set to lag to zero\n", mName,
                   (unsigned long)mro, (unsigned long)dst.dst_repl_offset_actual);
        dst.dst_lag = 0;
        src.master_repl_offset = mro;
        return;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    if (!mPipeline.empty()) {
        const PipelineEntry* oldest = mPipeline.front();
        if (oldest->startOffset >= mro) {
            BLOG_DEBUG("addMRO %s not adding data to mLagInfoQ (size = %lu) master_repl_offset = %lu <= %lu = "
                       "(pipeline-front)master_repl_offset\n",
                       mName, (unsigned long)mLagInfoQ.size(), (unsigned long)mro, (unsigned long)oldest->startOffset);
            dst.dst_lag = 0;
            src.master_repl_offset = mro;
            return;
        }
        uint64_t age = nonNegative(msBetween(oldest->reqTime.tv_sec, oldest->reqTime.tv_usec, now));
        if (age > dst.dst_lag) {
            BLOG_DEBUG("%s : while addMRO, since mPipeline is not empty, setting dst_lag to: %lu\n", mName,
                       (unsigned long)age);
            dst.dst_lag = age;
        }
    } else if (!mLagInfoQ.empty()) {
        uint64_t idle = nonNegative(msBetween(dst.last_resp.tv_sec, dst.last_resp.tv_usec, now));
        if (idle != 0 && idle > dst.dst_lag) {
            BLOG_DEBUG("%s : while addMRO, since mPipeline is empty, setting dst_lag to: %lu\n", mName,
                       (unsigned long)idle);
            dst.dst_lag = idle;
        }
    }
    allocMRO((uint64_t)now.tv_sec, (uint64_t)now.tv_usec, mro);
    BLOG_DEBUG("addMRO %s adding data to mLagInfoQ (size = %lu) master_repl_offset=%lu dst_repl_offset_actual=%lu "
               "time_val=%ld.%06ld\n",
               mName, (unsigned long)mLagInfoQ.size(), (unsigned long)mro, (unsigned long)dst.dst_repl_offset_actual,
               (long)now.tv_sec, (long)now.tv_usec);
    src.master_repl_offset = mro;
}

void BaseSyncer::allocMRO(uint64_t sec, uint64_t usec, uint64_t offset) {
    if (mFreeLagSamples.empty()) {
        // Halve the density of the older two thirds; the newest third stays whole.
        BLOG_WARN("%s: reached max mLagInfoQ size (%u), decreasing resolution", mName, (unsigned)LAG_SAMPLES);
        size_t n = mLagInfoQ.size() * 2 / 3;
        auto it = mLagInfoQ.begin();
        for (size_t i = 0; i < n && it != mLagInfoQ.end(); ++i) {
            auto next = std::next(it);
            if (i % 2 == 0)
                mFreeLagSamples.splice(mFreeLagSamples.end(), mLagInfoQ, it);
            it = next;
        }
    }
    auto first = mFreeLagSamples.begin();
    *first = LagSample{sec, usec, offset};
    mLagInfoQ.splice(mLagInfoQ.end(), mFreeLagSamples, first);
}
