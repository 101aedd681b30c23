// Shard syncer core: the status row, the metrics and the detailed report. All of these are called
// by the source manager on its (main) thread; they read the syncer's fields only under mMutex and
// never touch the connections, whose figures the syncer's thread copies (refreshConnFigures).
#include <json/json.h>
#include <stdio.h>

#include "core/GlobalCTX.h"
#include "syncers/BaseSyncer.h"

namespace {

// The caller must hold mMutex while the list is walked. Starting from arrayValue makes an empty
// list come out as [] and not null.
Json::Value errorsToJson(const std::vector<SyncerErrors::Entry>& list) {
    Json::Value out(Json::arrayValue);
    for (const auto& e : list) {
        Json::Value v(Json::objectValue);
        v["mPriority"] = Json::UInt(e.mPriority);
        v["mErrorCode"] = Json::Int(e.mErrorCode);
        v["mExternalMSG"] = e.mExternalMSG;
        v["mInternalMSG"] = e.mInternalMSG;
        out.append(v);
    }
    return out;
}

// The address is only formatted, never dereferenced, so a pointer to a record already released is
// harmless here.
std::string pointerText(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

}  // namespace

void BaseSyncer::refreshReflectedState(const char* now) {
    uint64_t ingress, decompressed;
    {
        // One lock covers both counters, so the pair belongs to the same moment. For an
        // uncompressed source, readFromSrcToBuff raises both by the same amount. For a compressed
        // one, the first counts what inflate consumed and the second what the reader took.
        MutexGuard g(&mMutex);
        ingress = mSyncerStat.srcStats.ingress_bytes;
        decompressed = mSyncerStat.srcStats.ingress_bytes_decompressed;
    }
    auto& f = mCcsTable.fields;
    // A null time becomes an empty string, since a std::string must not be built from a null
    // pointer.
    f["last_update"] = now != nullptr ? now : "";
    f["status"] = "out-of-sync";
    f["last_error"] = "";
    f["hslot_range"] = "";
    f["lag"] = "0";
    f["lag_src"] = "0";
    f["lag_dst"] = "0";
    f["ingress_bytes"] = std::to_string(ingress);
    f["ingress_bytes_decompressed"] = std::to_string(decompressed);
}

void BaseSyncer::updateCCSTable(const char* now, bool writePsyncInfo) {
    mReflectedState.updateCCSTable(now, mConfig, writePsyncInfo);
}

bool BaseSyncer::reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now) {
    return mReflectedState.reportMetrics(args, metrics, now, kind(), mConfig, mSrcAddr, mShardIndex);
}

void BaseSyncer::fillDetailedReport(Json::Value& report) {
    const GlobalConfig* gc = GlobalCTX::st_config;
    // Held until return, so state, offsets, queue sizes and errors form one snapshot. The syncer's
    // thread waits meanwhile wherever it needs mMutex, so keep slow work out of here.
    MutexGuard g(&mMutex);
    report["Name"] = mName;
    report["Node"] = gc != nullptr ? gc->node : mConfig.m.node;
    report["mState"] = syncer_state_to_name(mState);
    report["mCurrReqTV__tv_sec"] = Json::Int64(mCurrReqTV.tv_sec);
    // The explicit casts pick one Json::Value constructor; a plain size_t can be ambiguous between
    // the integer overloads on some platforms.
    report["mLagInfoQ__size"] = Json::UInt64(mLagInfoQ.size());
    // At 200 or more, readFromSrcToBuff hands out no further source bytes.
    report["mPipeline__size"] = Json::UInt64(mPipeline.size());
    report["dst_repl_offset"] = Json::UInt64(mSyncerStat.dstStats.dst_repl_offset);
    // May trail the bytes already parsed, because forwardChunkToDst gathers them in
    // mUnpublishedSrcBytes first.
    report["src_repl_offset"] = Json::UInt64(mSyncerStat.srcStats.src_repl_offset);
    report["src_ingress_bytes"] = Json::UInt64(mSyncerStat.srcStats.ingress_bytes);
    report["dst_lag"] = Json::UInt64(mSyncerStat.dstStats.dst_lag);
    Json::Value m(Json::objectValue);
    m["total_requests"] = Json::UInt64(total_requests);
    m["total_responses"] = Json::UInt64(total_responses);
    Json::Value src(Json::objectValue);
    // cleanupSrc refreshes these figures only after releasing the lock, so a report in between can
    // still show the closed connection.
    src["ptr"] = pointerText(mConnFigures.src);
    src["io_conn_available_read_bytes"] = Json::UInt64(mConnFigures.srcReadBytes);
    src["io_conn_pending_write_bytes"] = Json::UInt64(mConnFigures.srcWriteBytes);
    src["io_is_conn_hold_read"] = mConnFigures.srcHoldRead;
    Json::Value dst(Json::objectValue);
    dst["ptr"] = pointerText(mConnFigures.dst);
    dst["io_conn_available_read_bytes"] = Json::UInt64(mConnFigures.dstReadBytes);
    dst["io_conn_pending_write_bytes"] = Json::UInt64(mConnFigures.dstWriteBytes);
    m["srcConn"] = src;
    m["dstConn"] = dst;
    report["m"] = m;
    report["errors"] = errorsToJson(mErrors.list);
}
