// BaseSrcMngr: the source's status row and the statistics the main manager sums up, the
// collection of the store writes of the source and its shard syncers, the log form used without a
// store, the source's part of the detailed report, and the loading of the stored ingress counters
// and psync positions. Main thread: the main manager calls all of it directly; the shard syncers
// are read only through their thread-safe operations.
#include <errno.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>

#include "infra/dogstatsd.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "syncers/IShardSyncer.h"
#include "syncers/ReflectedState.h"

namespace {

// The row holds text, so counters are stored as decimal strings, the form ccsLoadIngressbytes
// parses back.
std::string decimal(uint64_t v) { return std::to_string(v); }

}  // namespace

// A draining shard still counts as synchronised: of 3 shards, 2 feeding and 1 draining are
// "in-sync". Otherwise all shards have to be under way: 1 in transfer, 1 feeding and 1 merely
// connected give 2 of 3, "out-of-sync".
const char* BaseSrcMngr::statusText(bool countPending) {
    const size_t n = noOfSubs();
    const size_t f = mFeedingSet.size(), d = mDrainingSet.size(), rf = mRdbFeedingSet.size();
    const size_t k = mConnectedSet.size();
    // refreshReflectedState passes false, so shards that are pending or ready but not yet
    // transferring do not count as progress there; updateCCSTable passes true and they do.
    const size_t pending =
        countPending ? mPsyncPendingSet.size() + mFullSyncPendingSet.size() + mRdbReadySet.size() : 0;
    if (f + d == n)
        return "in-sync";
    // Connected shards are waiting for their turn here, so they count, provided at least one shard
    // has moved on. With 4 shards, 1 in transfer and 3 connected are "syncing", while 4 connected
    // are "out-of-sync".
    if (mState == st_gradual_fullsync)
        return pending + rf + f + d + k == n && pending + rf + f != 0 ? "syncing" : "out-of-sync";
    return pending + rf + f + d == n ? "syncing" : "out-of-sync";
}

void BaseSrcMngr::fillRowHeader(const char* now, bool countPending) {
    auto& row = mCcsTable.fields;
    row["last_update"] = now != nullptr ? now : "";
    row["status"] = statusText(countPending);
    row["total_shards"] = decimal(noOfSubs());
    // Host name as configured and port: the row never shows the password.
    char url[400];
    // snprintf cuts a longer name to fit the buffer, so the text is still terminated.
    snprintf(url, sizeof(url), "%s:%u", mSrcAddrInfo.domain, (unsigned)mSrcAddrInfo.port);
    row["url"] = url;
}

void BaseSrcMngr::refreshReflectedState(const char* now) {
    for (MSGRecipient* c : mChildren)
        c->refreshReflectedState(now);
    fillRowHeader(now, false);
}

void BaseSrcMngr::updateCCSTable(const char* now, bool writePsyncInfo) {
    // Errors that are over are cleared first, so that the row built below no longer shows them.
    clearErrorsWhenSynced();
    for (MSGRecipient* c : mChildren)
        c->updateCCSTable(now, writePsyncInfo);
    fillRowHeader(now, true);

    // Starting from an empty entry lets an error that no shard reports any more drop out.
    mChildrenTopError = SyncerErrors::Entry();
    uint64_t rdbSize = 0, rdbTransferred = 0, ingress = 0, decompressed = 0, maxLag = 0;
    uint64_t firstRdbSize = 0;
    for (size_t i = 0; i < mChildren.size(); ++i) {
        SyncerStat st;
        mChildren[i]->getSyncerStat(st);
        uint64_t size = st.srcStats.rdb_size;
        // With sizes 500, 0 and 300 the total is 500 + 500 + 300 = 1300. The estimate for a shard
        // gives way as soon as its own size is known; without it the total would jump each time
        // another shard starts.
        if (mState == st_gradual_fullsync) {
            // Shards whose transfer has not started yet count with the first shard's size.
            if (i == 0)
                firstRdbSize = size;
            else if (size == 0)
                size = firstRdbSize;
        }
        rdbSize += size;
        rdbTransferred += st.srcStats.rdb_transferred;
        ingress += st.srcStats.ingress_bytes;
        decompressed += st.srcStats.ingress_bytes_decompressed;
        // The lag is the largest, not the sum: shards lagging 2, 7 and 3 make a source lag of 7.
        if (st.dstStats.dst_lag > maxLag)
            maxLag = st.dstStats.dst_lag;
        // The most severe current error of the shard syncers is the one the source shows.
        SyncerErrors::Entry err;
        // The comparison is strict, so of two equally severe errors the one of the earlier child
        // is kept.
        if (mChildren[i]->getTopError(err) && err.mPriority > mChildrenTopError.mPriority)
            mChildrenTopError = err;
    }

    // These statistics hold the sums of the present shard syncers only; the stored bases are added
    // just for the row below.
    mSyncerStat = SyncerStat();
    mSyncerStat.dstStats.dst_lag = maxLag;
    mSyncerStat.srcStats.ingress_bytes = ingress;
    mSyncerStat.srcStats.ingress_bytes_decompressed = decompressed;
    mSyncerStat.srcStats.rdb_size = rdbSize;
    mSyncerStat.srcStats.rdb_transferred = rdbTransferred;
    mSyncerStat.srcStats.setRunId("?");

    auto& row = mCcsTable.fields;
    SyncerErrors::Entry worst;
    getTopError(worst);
    // Priority 0 stands for no error. The empty text is written on purpose, since it replaces an
    // error left in the row from an earlier update.
    row["last_error"] = worst.mPriority != 0 ? worst.mExternalMSG : "";
    row["internal_error"] = worst.mPriority != 0 ? worst.mInternalMSG : "";
    row["rdb_size"] = decimal(rdbSize);
    row["rdb_transferred"] = decimal(rdbTransferred);
    row["lag_src"] = "0";
    row["lag_dst"] = decimal(maxLag);
    row["lag"] = row["lag_dst"];
    // The base carries what was counted before the present shard syncers: a base of 1000 and 250
    // bytes received now give 1250.
    row["ingress_bytes"] = decimal(mIngressBytesBase + ingress);
    row["ingress_bytes_decompressed"] = decimal(mIngressBytesDecompressedBase + decompressed);
}

// The source's own row goes into lists first, then for each shard its row and after it its metrics
// script. A builder that returns false adds nothing.
void BaseSrcMngr::collectCCSUpdates(std::vector<std::vector<std::string>>& lists, DogstatsdContext* metrics) {
    std::vector<std::string> argv;
    if (mCcsTable.buildHmsetArgv(argv))
        lists.push_back(std::move(argv));
    const int64_t now = mngr_now_secs();
    dogstatsd_begin(metrics);
    for (MSGRecipient* c : mChildren) {
        std::vector<std::string> row;
        if (c->mCcsTable.buildHmsetArgv(row))
            lists.push_back(std::move(row));
        std::vector<std::string> script;
        // This is called even when metrics is null, because it may still yield a script for the
        // store; only the flush below is skipped then.
        if (static_cast<IShardSyncer*>(c)->reportMetrics(script, metrics, now))
            lists.push_back(std::move(script));
    }
    if (metrics != nullptr)
        dogstatsd_flush(metrics);
}

void BaseSrcMngr::logCCSlikeUpdate() {
    std::string text;
    mCcsTable.toString(text);
    BLOG_DEBUG("%s ccs-like status: %s\n", mName, text.c_str());
    for (MSGRecipient* c : mChildren) {
        c->mCcsTable.toString(text);
        BLOG_DEBUG("%s ccs-like status: %s\n", c->mName, text.c_str());
    }
}

void BaseSrcMngr::fillDetailedReport(Json::Value& report) {
    // TLS is what the source connections use, not what the password says.
    report["SSL"] = mSslCtx != nullptr;
    report["Compression"] = Json::UInt(mSrcAddrInfo.compressionLevel);
    report["Name"] = mName;
    report["mState"] = syncer_state_to_name(mState);
    report["mChildren__size"] = Json::UInt64(mChildren.size());
    report["sets"] = mngr_sets_to_json({
        {&mEstablishedSet, "Established"},
        {&mConnectedSet, "Connected"},
        {&mFullSyncPendingSet, "FullSyncPending"},
        {&mPsyncPendingSet, "PsyncPending"},
        {&mRdbReadySet, "RdbReady"},
        {&mRdbFeedingSet, "RdbFeeding"},
        {&mFeedReadySet, "FeedReady"},
        {&mFeedingSet, "Feeding"},
        {&mInDestruction, "InDestruction"},
        {&mPostDestructSet, "PostDestruct"},
        {&mDrainingSet, "Draining"},
        {&mDrainedSet, "Drained"},
        {&mPsyncRetrySet, "PsyncRetry"},
        {&mInErrorSet, "InError"},
    });
    // Enough for a 64-bit pointer printed as 0x and 16 digits, with the terminator: 19 characters.
    char ptr[20];
    snprintf(ptr, sizeof(ptr), "%p", (void*)mSrcCtx);
    report["mSrcCtx"] = ptr;
    Json::Value shards(Json::arrayValue);
    for (MSGRecipient* c : mChildren) {
        IShardSyncer* syncer = static_cast<IShardSyncer*>(c);
        Json::Value one(Json::objectValue);
        syncer->fillDetailedReport(one);
        one["LastHeartbeat"] = Json::UInt64((uint64_t)syncer->lastHeartbeatTime());
        ReflectedState* state = syncer->getReflectedState();
        // A shard without a reflected state is reported with an empty error list.
        one["errors"] = mngr_errors_to_json(state != nullptr ? state->getErrorList() : std::vector<SyncerErrors::Entry>());
        shards.append(one);
    }
    report["shardSyncers"] = shards;
    report["errors"] = mngr_errors_to_json(mErrors.list);
}

// The two counters are loaded together or not at all. They are parsed into locals, and the bases
// change only when both are valid, so a missing or malformed field leaves both bases as they were.
bool BaseSrcMngr::ccsLoadIngressbytes(redisContext* ccs) {
    const std::string key = mCcsTable.key;  // "<prefix>:<database uid>:<source uid>"
    const char* argv[] = {"hmget", key.c_str(), "ingress_bytes", "ingress_bytes_decompressed"};
    redisReply* reply = nullptr;
    if (ccs != nullptr)
        reply = static_cast<redisReply*>(redisCommandArgv(ccs, 4, argv, nullptr));
    uint64_t ingress = 0, decompressed = 0;
    // The order matters: the type and the number of elements are checked before an element is
    // read.
    const bool loaded = ccs != nullptr && ccs->err == 0 && reply != nullptr && reply->type == REDIS_REPLY_ARRAY &&
                        reply->elements >= 2 && mngr_parse_decimal_reply(reply->element[0], ingress) &&
                        mngr_parse_decimal_reply(reply->element[1], decompressed);
    if (loaded) {
        mIngressBytesBase = ingress;
        mIngressBytesDecompressedBase = decompressed;
    } else {
        BLOG_INFO("%s no ingress_bytes data\n", mName);
    }
    // The reply belongs to this method and is freed whether or not it could be used.
    if (reply != nullptr)
        freeReplyObject(reply);
    return loaded;
}

// On true the caller owns *reply and has to free it. On false *reply is null and there is nothing
// to free, because a reply of another type, such as nil for a missing field, is released here.
bool BaseSrcMngr::ccsLoadChildPsyncInfo(redisContext* ccs, IShardSyncer* syncer, redisReply** reply) {
    const std::string key = syncer->mCcsTable.key;
    BLOG_INFO("Reading psync for : %s", key.c_str());
    const char* argv[] = {"hget", key.c_str(), "psync_info"};
    *reply = ccs != nullptr ? static_cast<redisReply*>(redisCommandArgv(ccs, 3, argv, nullptr)) : nullptr;
    // Only a stored text is a position: an error reply is no psync text.
    if (ccs != nullptr && ccs->err == 0 && *reply != nullptr && (*reply)->type == REDIS_REPLY_STRING)
        return true;
    BLOG_INFO("%s no psync_info for shard %s\n", mName, syncer->mName);
    if (*reply != nullptr)
        freeReplyObject(*reply);
    *reply = nullptr;
    return false;
}
