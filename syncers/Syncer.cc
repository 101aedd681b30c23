// Replica-of shard syncer: the PSYNC request, its reply with the RDB preamble, the shard-info
// request and its reply (the source's master_repl_offset for the lag tracking), drain refusal and
// the detailed report (the RDB phase is Syncer_rdb.cc). Runs on the syncer's thread; the
// statistics change under mMutex.
#include "syncers/Syncer.h"

#include <errno.h>
#include <event2/buffer.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "infra/log.h"
#include "runtime/io_layer.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "syncers/RDBThread.h"

Syncer::Syncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
               bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx)
    : BaseSyncer(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, true, sslCtx),
      // 1 to 10 connections (a configuration attachment made from zeros asks for none: one).
      mRdbDstConfigured(std::min<uint32_t>(std::max<uint32_t>(config->m.n_rdbDstSockets, 1), MAX_RDB_DST_SOCKETS)) {}

Syncer::~Syncer() = default;

void Syncer::detailedReport(const char* reason, int level) {
    // Tested before locking, so a disabled level costs neither the mutex nor the counter reads.
    if (!log_level_enabled(level))
        return;
    MutexGuard g(&mMutex);
    // mMutex keeps mRDBThread from being cleared between the null test and the call. The counters
    // are guarded by the RDB thread's own mutex, so the lock order is mMutex first, then that one;
    // taking them the other way round could deadlock.
    const uint64_t rdbRead = mRDBThread != nullptr ? mRDBThread->evbufTotalRead() : 0;
    const uint64_t rdbLen = mRDBThread != nullptr ? mRDBThread->evbufLen() : 0;
    BLOG(level,
         "%s detailedReport %s: state=%s mCurrReqTV.tv_sec=%lu mPipeline.size()=%lu m.total_requests=%lu "
         "m.total_responses=%lu mLagInfoQ.size()=%lu m.srcConn=%p src_input_total_len=%lu src_output_total_len=%lu "
         "m.dstConn=%p dst_input_total_len=%lu dst_output_total_len=%lu io_is_conn_hold_read(src)=%d, "
         "rdb->evbufTotalRead()=%lu, rdb->evbufLen()=%lu\n",
         mName, reason, syncer_state_to_name(mState), (unsigned long)mCurrReqTV.tv_sec,
         (unsigned long)mPipeline.size(), (unsigned long)total_requests, (unsigned long)total_responses,
         (unsigned long)mLagInfoQ.size(), mConnFigures.src, (unsigned long)mConnFigures.srcReadBytes,
         (unsigned long)mConnFigures.srcWriteBytes, mConnFigures.dst, (unsigned long)mConnFigures.dstReadBytes,
         (unsigned long)mConnFigures.dstWriteBytes, mConnFigures.src != nullptr ? (int)mConnFigures.srcHoldRead : -1,
         (unsigned long)rdbRead, (unsigned long)rdbLen);
}

void Syncer::fillDetailedReport(Json::Value& report) {
    // The base part is filled before mMutex is taken here, so it does not run under this lock.
    BaseSyncer::fillDetailedReport(report);
    Json::Value rdb(Json::objectValue);
    {
        MutexGuard g(&mMutex);
        rdb["evbufTotalRead"] = Json::UInt64(mRDBThread != nullptr ? mRDBThread->evbufTotalRead() : 0);
        rdb["evbufLen"] = Json::UInt64(mRDBThread != nullptr ? mRDBThread->evbufLen() : 0);
    }
    report["rdb"] = rdb;
}

bool Syncer::sendPsyncRequest() { return writePsyncRequest("PSYNC"); }

psync_response_t Syncer::failPsync() {
    // The state is set before the parent is told. The error status left behind makes later
    // readPsyncResponse calls on a 2.8 or newer source return an error without parsing the input
    // again.
    setState(mPsyncRecover ? st_dst_drain_done : st_fatal);
    reportToParent(MSG_sync_failed);
    mPsyncStatus = PSYNC_RESPONSE_ERROR;
    return PSYNC_RESPONSE_ERROR;
}

psync_response_t Syncer::refuseFullSync() {
    BLOG_INFO("%s FULL-SYNC started on source shard, though we allow only partial syncat this stage.\n", mName);
    // The connection error is raised first and the state set afterwards, so st_src_disconnected is
    // the state in place when the parent is told.
    srcConnError("readPsyncResponse", true);
    mPsyncStatus = PSYNC_RESPONSE_ERROR;
    setState(st_src_disconnected);
    BLOG_ERROR("%s partial sync failed\n", mName);
    reportToParent(MSG_partial_sync_failed, connectionAlert());
    return PSYNC_RESPONSE_ERROR;
}

// Can be called again as more bytes arrive: mPsyncStatus remembers whether the reply line or the
// RDB preamble is awaited, and an incomplete line stays in the input buffer until the next call.
psync_response_t Syncer::readPsyncResponse() {
    if (mPsyncStatus == PSYNC_RESPONSE_UNDEF) {
        setState(st_fatal);
        reportToParent(MSG_sync_failed);
        return PSYNC_RESPONSE_ERROR;
    }
    if (srcConn == nullptr || !CONN_IS_ALIVE(srcConn))
        return PSYNC_RESPONSE_ERROR;
    evbuffer* in = io_get_read_buf(srcConn);
    // Sources older than 2.8 have no PSYNC, so their reply starts directly with the preamble. The
    // second case resumes after an accepted "+FULLRESYNC" whose preamble had not fully arrived.
    if (mSrcAddr.redis_version < redis_version_make(2, 8, 0) || mPsyncStatus == PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE)
        return readRdbPreamble(in);
    if (mPsyncStatus != PSYNC_RESPONSE_STILL_PENDING)
        return (psync_response_t)mPsyncStatus;

    long pos = nextPsyncLine(in);
    if (pos < 0) {
        // No complete line yet. With 200 bytes buffered the call waits for more; with 257 it
        // fails, which bounds the input kept for a line that never ends.
        size_t buffered = evbuffer_get_length(in);
        if (buffered > PSYNC_LINE_MAX) {
            BLOG_WARN("%s failing because pos = %ld and length = %d", mName, pos, (int)buffered);
            return failPsync();
        }
        return (psync_response_t)mPsyncStatus;
    }
    if ((size_t)pos > PSYNC_LINE_MAX) {
        BLOG_WARN("%s failing because pos = %ld and length = %d", mName, pos, (int)evbuffer_get_length(in));
        return failPsync();
    }
    // Only the first 142 characters are parsed. A "+FULLRESYNC" line with a 40-character run id
    // and a 20-digit offset takes 73, so it fits.
    char line[143];
    size_t copy = std::min((size_t)pos, sizeof(line) - 1);
    evbuffer_copyout(in, line, copy);
    line[copy] = '\0';
    size_t lineLen = copy;
    if (lineLen > 0 && line[lineLen - 1] == '\r')
        line[--lineLen] = '\0';

    if (line[0] == '-') {
        // This particular error means that the source would need a full synchronisation that was
        // not requested, so it takes the same path as an unwanted "+FULLRESYNC" instead of the
        // general failure.
        if (strstr(line, "no-fullsync requested") == nullptr) {
            char internal[300];
            snprintf(internal, sizeof(internal), "src replied with an error:'%.*s'", (int)std::min(lineLen, (size_t)255),
                     line);
            addError(10, 64, "general-error", internal);
            BLOG_WARN("%s Got an error while expecting to psync response: %s\n", mName, line);
            return failPsync();
        }
        return refuseFullSync();
    }

    // Only the prefix is compared, so a reply with a run id after "+CONTINUE" matches too. The
    // line is still in the input here.
    if (strncmp(line, "+CONTINUE", 9) == 0)
        return acceptPsyncContinue(in, line, lineLen, pos);

    char runId[SYNCER_RUN_ID_MAX + 1];
    uint64_t offset = 0;
    if (!parseFullResync(line, lineLen, runId, &offset)) {
        srcConnError("readPsyncResponse", true);
        return failPsync();
    }
    // Tested before storeFullResync, so a refused full synchronisation does not replace the stored
    // run id and offset.
    if (allowOnlyPartialSync) {
        return refuseFullSync();
    }
    storeFullResync(runId, offset);
    // The extra byte is the newline. The preamble may already be buffered behind it, so it is
    // tried at once; otherwise the status set below brings the next call straight to it.
    evbuffer_drain(in, (size_t)pos + 1);
    mPsyncStatus = PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE;
    return readRdbPreamble(in);
}

psync_response_t Syncer::readRdbPreamble(evbuffer* in) {
    long pos = nextPsyncLine(in);
    if (pos < 0) {
        if (evbuffer_get_length(in) > PSYNC_LINE_MAX) {
            BLOG_WARN("%s failing because pos = %ld and length = %d", mName, pos, (int)evbuffer_get_length(in));
            return failPsync();
        }
        mPsyncStatus = PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE;
        return PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE;
    }
    if ((size_t)pos > PSYNC_LINE_MAX) {
        BLOG_WARN("%s failing because pos = %ld and length = %d", mName, pos, (int)evbuffer_get_length(in));
        return failPsync();
    }
    // Cleared before the line is parsed, because getRDBSizeAfterSyncRequest sets rdbEofMode for an
    // end-marker snapshot.
    rdbEofMode = 0;
    rdbEofFound = 0;
    rdbDone = 0;
    // Room for 256 characters, the newline and the terminator: with pos 256, len is 257 and the
    // terminator goes to index 257, the last one.
    char line[PSYNC_LINE_MAX + 2];
    size_t len = (size_t)pos + 1;
    evbuffer_copyout(in, line, len);
    line[len] = '\0';
    uint64_t size = getRDBSizeAfterSyncRequest(line, len);
    {
        MutexGuard g(&mMutex);
        rdbRemaining = size;
        rdbEstimate = size;
        mSyncerStat.srcStats.rdb_size = size;
        // In end-marker mode the size is unknown: rdbRemaining keeps the all-ones value, while the
        // estimate and the reported size fall back to the source's used memory.
        if (rdbEofMode) {
            rdbEstimate = mSrcAddr.used_memory;
            mSyncerStat.srcStats.rdb_size = mSrcAddr.used_memory;
        }
    }
    setState(st_rdb_ready);
    // Exactly the preamble line is removed, so the input now begins with the first snapshot byte.
    evbuffer_drain(in, len);
    reportToParent(MSG_rdb_ready);
    mPsyncStatus = PSYNC_RESPONSE_FULL_RESYNC;
    return PSYNC_RESPONSE_FULL_RESYNC;
}

uint64_t Syncer::getRDBSizeAfterSyncRequest(const char* line, size_t len) {
    // The length test ensures that all 40 marker bytes are present before the copy. The marker is
    // stored without a terminator, so it must be compared by length.
    if (len >= 5 + 40 && strncmp(line, "$EOF:", 5) == 0) {
        rdbEofMode = 1;
        memcpy(rdbEofMarker, line + 5, 40);
        return PSYNC_OFFSET_UNSET;
    }
    // Skips the leading "$": "$1024" gives 1024, and parsing stops at the line ending.
    return strtoull(line + 1, nullptr, 10);
}

// A drain is accepted only in these two states; during the snapshot phase, for instance, it is
// refused.
bool Syncer::isDrainRefused() { return !(mState == st_feed_ready || mState == st_in_sync); }

void Syncer::sendShardInfoRequest() {
    // The command "info replication" already encoded as an array of two bulk strings of 4 and 11
    // bytes. Changing a word means changing its length too; sizeof minus 1 leaves out the C
    // terminator.
    static const char kInfo[] = "*2\r\n$4\r\ninfo\r\n$11\r\nreplication\r\n";
    if (mShardInfoAsyncConn != nullptr)
        mShardInfoAsyncConn->sendFormatted(kInfo, sizeof(kInfo) - 1, nullptr);
}

void Syncer::parseShardInfoReply(redisReply* reply) {
    if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_VERB) {
        BLOG_WARN("%s : parseShardInfoReply; got non string reply (%d)\n", mName, reply->type);
        return;
    }
    // Searched within the reply's length.
    std::string text(reply->str != nullptr ? reply->str : "", reply->str != nullptr ? reply->len : 0);
    static const char kField[] = "master_repl_offset:";
    size_t at = text.find(kField);
    if (at == std::string::npos) {
        BLOG_WARN("fatchSrcsInfo %s cant find 'master_repl_offset:' in reply", mName);
        return;
    }
    const char* digits = text.c_str() + at + sizeof(kField) - 1;
    char* end = nullptr;
    errno = 0;
    // strtoull would accept leading blanks or a sign, so the first character must be a digit.
    // Otherwise end stays null and the check below rejects the reply, as it does an overflow or a
    // number such as "12x".
    unsigned long long offset = digits[0] >= '0' && digits[0] <= '9' ? strtoull(digits, &end, 10) : 0;
    if (end == nullptr || end == digits || errno == ERANGE || (*end != '\r' && *end != '\n' && *end != '\0')) {
        BLOG_ERROR("unexpected reply %s", text.c_str());
        return;
    }
    BLOG_DEBUG("fatchSrcsInfo %s master_repl_offset = %lu adding MRO\n", mName, (unsigned long)offset);
    // One less than the reported offset is recorded, so 1000 becomes 999. Zero stays zero, since
    // subtracting would wrap to the largest value.
    addMRO(offset != 0 ? offset - 1 : 0);
}
