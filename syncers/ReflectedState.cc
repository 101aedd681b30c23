// Thread-safe view of a shard syncer's statistics, state, psync position and errors; see
// ReflectedState.h. Called from the source manager's thread (status rows, metrics, positions) and
// from the syncer's own thread.
#include "syncers/ReflectedState.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "infra/dogstatsd.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/SyncerConfig.h"
#include "runtime/msg_types.h"
#include "servers/CCSTable.h"
#include "core/ServerAddrInfo.h"

namespace {

// Only st_in_sync counts as in sync. The ready and the running snapshot phase both read as
// "syncing", and every other state falls to "out-of-sync".
const char* statusText(uint32_t state) {
    switch (state) {
        case st_in_sync:
            return "in-sync";
        case st_rdb_ready:
        case st_in_rdb:
            return "syncing";
        default:
            return "out-of-sync";
    }
}

std::string u64(uint64_t v) {
    // An unsigned 64-bit value has at most 20 digits, so 24 bytes hold it with its terminator.
    char buf[24];
    snprintf(buf, sizeof(buf), "%" PRIu64, v);
    return buf;
}

}  // namespace

ReflectedState::ReflectedState(SyncerStat* stat, uint32_t* state, SyncerErrors* errors, pthread_mutex_t* mutex,
                               CCSTable* row)
    : mSyncerStat(stat), mState(state), mErrQueue(errors), mMutex(mutex), mCcsRow(row) {}

void ReflectedState::trimErrorHistory() {
    MutexGuard g(mMutex);
    trimErrorHistoryLocked();
}

// trimErrorHistory and updateCCSTable both come through this virtual method, so an override
// changes the two paths together.
void ReflectedState::trimErrorHistoryLocked() { mErrQueue->markReported(); }

bool ReflectedState::getTopError(SyncerErrors::Entry& out) {
    MutexGuard g(mMutex);
    return mErrQueue->getCurrent(out);
}

std::vector<SyncerErrors::Entry> ReflectedState::getErrorList() {
    MutexGuard g(mMutex);
    // The returned copy is built before the guard's destructor runs, so the list is copied under
    // the lock.
    return mErrQueue->list;
}

void ReflectedState::getSyncerStat(SyncerStat& out) {
    MutexGuard g(mMutex);
    out = *mSyncerStat;
}

uint32_t ReflectedState::getState() {
    MutexGuard g(mMutex);
    return *mState;
}

bool ReflectedState::hasPsyncInfo() {
    MutexGuard g(mMutex);
    // Both halves are needed: resetPsyncInfo leaves the offset at 0, which is not the unset value,
    // and then only the "?" run id tells that there is no position.
    return mSyncerStat->srcStats.psync_run_id[0] != '?' && mSyncerStat->dstStats.dst_repl_offset != PSYNC_OFFSET_UNSET;
}

void ReflectedState::resetPsyncInfo() {
    MutexGuard g(mMutex);
    mSyncerStat->srcStats.setRunId("?");
    mSyncerStat->dstStats.dst_repl_offset = 0;
}

bool ReflectedState::setPsyncInfo(const char* text, size_t len) {
    if (text == nullptr)
        return false;
    // A bounded copy with a terminator: the stored text need not have one.
    char copy[256];
    // At most 255 bytes are copied, which leaves room for the terminator; a longer text is cut,
    // not refused.
    size_t n = len < sizeof(copy) - 1 ? len : sizeof(copy) - 1;
    memcpy(copy, text, n);
    copy[n] = '\0';
    char runId[SYNCER_RUN_ID_MAX + 1] = {0};
    unsigned long offset = 0;
    // The width 40 must not exceed SYNCER_RUN_ID_MAX, since sscanf adds a terminator after the run
    // id. "abc 120" yields two fields and is stored; "abc" yields one and returns before the lock,
    // leaving the old position.
    if (sscanf(copy, "%40[^ ] %lu", runId, &offset) != 2)
        return false;
    MutexGuard g(mMutex);
    mSyncerStat->srcStats.setRunId(runId);
    mSyncerStat->dstStats.dst_repl_offset = offset;
    return true;
}

bool ReflectedState::setPsyncRunIdAndOffset(const char* runId, uint64_t offset) {
    // Checked before either value is written, so that run id and offset change together or not at
    // all.
    if (runId == nullptr || strlen(runId) > SYNCER_RUN_ID_MAX)
        return false;
    MutexGuard g(mMutex);
    mSyncerStat->srcStats.setRunId(runId);
    mSyncerStat->dstStats.dst_repl_offset = offset;
    return true;
}

std::string ReflectedState::psyncInfoText() {
    MutexGuard g(mMutex);
    return psyncInfoTextLocked();
}

std::string ReflectedState::psyncInfoTextLocked() const {
    if (mSyncerStat->dstStats.dst_repl_offset == PSYNC_OFFSET_UNSET)
        return "? 0";
    char buf[SYNCER_RUN_ID_MAX + 32];
    snprintf(buf, sizeof(buf), "%s %lu", mSyncerStat->srcStats.psync_run_id,
             (unsigned long)mSyncerStat->dstStats.dst_repl_offset);
    return buf;
}

void ReflectedState::updateCCSTable(const char* now, const SyncerConfig& cfg, bool writePsync) {
    auto& f = mCcsRow->fields;
    f["last_update"] = now != nullptr ? now : "";
    // The lock protects the syncer's values, not the row. It is held to the end so that the fields
    // below describe one moment.
    MutexGuard g(mMutex);
    uint32_t state = *mState;
    // In these states the errors are marked as reported before the current one is looked up, so
    // the row shows the history after marking. mMutex is already held, hence the Locked variant.
    if (state == st_rdb_ready || state == st_in_rdb || state == st_in_sync)
        trimErrorHistoryLocked();
    SyncerErrors::Entry top;
    if (mErrQueue->getCurrent(top)) {
        f["last_error"] = top.mExternalMSG;
        f["internal_error"] = top.mInternalMSG;
    } else {
        f["last_error"] = "";
        f["internal_error"] = "";
    }
    SyncerSrcStats& src = mSyncerStat->srcStats;
    // The size can be an estimate, so it is raised once the transfer passes it: size 100 with 120
    // transferred becomes 120. The shared statistics change too, not just the row.
    if (src.rdb_size < src.rdb_transferred)
        src.rdb_size = src.rdb_transferred;
    f["status"] = statusText(state);
    f["rdb_size"] = u64(src.rdb_size);
    f["rdb_transferred"] = u64(src.rdb_transferred);
    f["lag_src"] = "0";
    f["lag_dst"] = u64(mSyncerStat->dstStats.dst_lag);
    f["lag"] = f["lag_dst"];
    f["ingress_bytes"] = u64(src.ingress_bytes);
    f["ingress_bytes_decompressed"] = u64(src.ingress_bytes_decompressed);
    f["hslot_range"] = cfg.mSrcAddrInfo.hslot_str;
    if (writePsync) {
        BLOG_DEBUG("Writing psync for : %s", mCcsRow->key.c_str());
        f["psync_info"] = psyncInfoTextLocked();
    }
}

bool ReflectedState::reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now,
                                   const char* kind, const SyncerConfig& cfg, const ServerAddrInfo& srcAddr,
                                   uint32_t shardIndex) {
    uint64_t ingress, decompressed, lag;
    {
        // The counters are copied under the lock and the lock is dropped before anything is
        // reported, so sending metrics does not hold up the syncer's thread.
        MutexGuard g(mMutex);
        ingress = mSyncerStat->srcStats.ingress_bytes;
        decompressed = mSyncerStat->srcStats.ingress_bytes_decompressed;
        lag = mSyncerStat->dstStats.dst_lag;
    }
    const char* bdb = cfg.m.bdb_uid.str_rep;
    if (metrics != nullptr) {
        metrics->begin();
        char tags[1000];
        snprintf(tags, sizeof(tags), "target_bdb_id:%s,source_id:%u,shard_index:%u", bdb, srcAddr.uid, shardIndex);
        char name[100];
        snprintf(name, sizeof(name), "%s_ingress_bytes", kind);
        dogstatsd_report_metric(metrics, name, (int64_t)ingress, tags);
        snprintf(name, sizeof(name), "%s_ingress_bytes_decompressed", kind);
        dogstatsd_report_metric(metrics, name, (int64_t)decompressed, tags);
        snprintf(name, sizeof(name), "%s_dst_lag", kind);
        dogstatsd_report_metric(metrics, name, (int64_t)lag, tags);
        metrics->flush();
    }
    const GlobalConfig* gc = GlobalCTX::st_config;
    // The gauges above do not depend on this check; they have been reported even when the result
    // is false.
    if (gc == nullptr || gc->stat_report_sha.empty())
        return false;
    char id[100], when[24];
    snprintf(id, sizeof(id), "%s:%u:%u", bdb, srcAddr.uid, shardIndex);
    snprintf(when, sizeof(when), "%ld", (long)now);
    args.clear();
    // "0" is EVALSHA's key count, so the script receives kind to lag as ARGV[1] to ARGV[6]. The id
    // joins database, source uid and shard index, as in "5:2:0".
    args = {"EVALSHA", gc->stat_report_sha, "0", kind, id, when, u64(ingress), u64(decompressed), u64(lag)};
    return true;
}
