// Peer shard syncer: construction with the replica mask, the destination's protocol information,
// the detailed report, the drain rules (refusal and the drain time-out), the RDB-thread messages
// a peer syncer never expects, and the source offset sampling with "info crdt". Runs on the
// syncer's thread, except setProtocolsInfo and fillDetailedReport, which take mMutex.
#include "syncers/PeerSyncer.h"

#include <errno.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "servers/AsyncSrcRedisWrapper.h"

// Represents the peer-replica side of a shard syncer outside the psync negotiation: it fixes the
// replica mask, reports, decides on drains and samples the source offset. The mask is computed
// once here from the syncer's and the process's configuration, and later picks the matching
// section of the "info crdt" reply. Sampling runs in two halves: sendShardInfoRequest writes the
// query, and parseShardInfoReply extracts the offset through crdtInfoOffset and hands it to
// addMRO. Protocol information is stored under mMutex for the negotiation to copy later. Messages
// that belong to an RDB thread are only logged.
PeerSyncer::PeerSyncer(const SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                       bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx)
    : BaseSyncer(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, false, sslCtx),
      mReplicaMask(buildReplicaMask(*config, GlobalCTX::st_config)) {}

PeerSyncer::~PeerSyncer() {
    // The guard is local to the body, so the mutex is released before the base class, which holds
    // it, is destroyed.
    MutexGuard g(&mMutex);
    mSupportedProtocolVersion.clear();
}

// Uids 1 to 32 map to bits 0 to 31 and then wrap: uid 3 gives 0x4, and uid 33 shares bit 0 with
// uid 1.
uint64_t PeerSyncer::replicaBit(uint32_t uid) { return (uint64_t)1 << ((uid - 1u) % 32u); }

uint64_t PeerSyncer::buildReplicaMask(const SyncerConfig& config, const GlobalConfig* process) {
    // Example: source uid 2, process sources 2 and 3, destination 1, ghost 5. Without causal
    // consistency the mask is 0x2; with it, bits 1, 2 and 4 give 0x16.
    uint64_t mask = replicaBit(config.mSrcAddrInfo.uid);
    if (!config.m.crdt_causal_consistency || process == nullptr)
        return mask;
    for (const auto& src : process->sources)
        if (src.first != config.m.dstAddrInfo.uid)
            mask |= replicaBit(src.first);
    // Ghost ids are added without the destination check made for the sources above.
    for (uint32_t ghost : process->crdt_ghost_replica_ids)
        mask |= replicaBit(ghost);
    return mask;
}

void PeerSyncer::setProtocolsInfo(const std::set<uint32_t>& supported, uint32_t protocolVersion,
                                  uint32_t featuresetVersion) {
    // All three values change under one lock, so prePeerPsync, which copies them under the same
    // lock, sees one consistent set.
    MutexGuard g(&mMutex);
    mSupportedProtocolVersion = supported;
    mProtocolVersion = protocolVersion;
    mFeaturesetVersion = featuresetVersion;
}

void PeerSyncer::detailedReport(const char* reason, int level) {
    // Tested before locking, so a disabled level costs neither the mutex nor the formatting.
    if (!log_level_enabled(level))
        return;
    MutexGuard g(&mMutex);
    BLOG(level,
         "%s detailedReport %s: state=%s mCurrReqTV.tv_sec=%lu mPipeline.size()=%lu m.total_requests=%lu "
         "m.total_responses=%lu mLagInfoQ.size()=%lu m.srcConn=%p src_input_total_len=%lu src_output_total_len=%lu "
         "m.dstConn=%p dst_input_total_len=%lu dst_output_total_len=%lu io_is_conn_hold_read(src)=%d \n",
         mName, reason, syncer_state_to_name(mState), (unsigned long)mCurrReqTV.tv_sec,
         (unsigned long)mPipeline.size(), (unsigned long)total_requests, (unsigned long)total_responses,
         (unsigned long)mLagInfoQ.size(), mConnFigures.src, (unsigned long)mConnFigures.srcReadBytes,
         (unsigned long)mConnFigures.srcWriteBytes, mConnFigures.dst, (unsigned long)mConnFigures.dstReadBytes,
         (unsigned long)mConnFigures.dstWriteBytes, mConnFigures.src != nullptr ? (int)mConnFigures.srcHoldRead : -1);
    BLOG(level, "%s detailedReport %s: merge_commands=%lu\n", mName, reason, (unsigned long)mMergeCommands);
}

void PeerSyncer::fillDetailedReport(Json::Value& report) {
    // The base part runs before mMutex is taken here, so this method does not hold the lock across
    // that call.
    BaseSyncer::fillDetailedReport(report);
    MutexGuard g(&mMutex);
    report["merge_commands"] = Json::UInt64(mMergeCommands);
}

// The reply line carries no byte size for a peer, so both arguments are ignored and progress is
// measured against a fixed scale.
uint64_t PeerSyncer::getRDBSizeAfterSyncRequest(const char*, size_t) { return PEER_TRANSFER_SCALE; }

bool PeerSyncer::isDrainRefused() {
    // A drain is refused only when the state is none of these and no psync attempt has left a
    // status. A syncer still waiting for its psync reply is therefore drained, not refused.
    const bool live = mState == st_partial_sync_failed || mState == st_rdb_ready || mState == st_feed_ready ||
                      mState == st_in_rdb || mState == st_in_sync;
    return !live && mPsyncStatus == PSYNC_RESPONSE_UNDEF;
}

void PeerSyncer::processMsgRDBSyncPerformed(MSG_msg_t&) {
    BLOG_ERROR("%s: got MSG_rdb_sync_performed, should not occur, this is a PeerSyncer\n", mName);
}

void PeerSyncer::processMsgRDBSyncError(MSG_msg_t&) {
    BLOG_ERROR("%s: got MSG_rdb_sync_error, should not occur, this is a PeerSyncer\n", mName);
}

void PeerSyncer::processActionDrainDstTimeout(MSG_msg_t&) {
    // A time-out that arrives after the drain has finished must not clean up or report a second
    // time.
    if (mState == st_dst_drain_done)
        return;
    BLOG_INFO("%s, got dst drain timeout, clean dst conn and report MSG_drain_dst_completed\n", mName);
    cleanupDst(true, false);
    reportToParent(MSG_drain_dst_completed);
    setState(st_dst_drain_done);
}

void PeerSyncer::sendShardInfoRequest() {
    static const char kInfo[] = "*2\r\n$4\r\ninfo\r\n$4\r\ncrdt\r\n";
    // The array's terminating NUL is not part of the request, hence the minus one. Without a
    // connection the sample is simply skipped.
    if (mShardInfoAsyncConn != nullptr)
        mShardInfoAsyncConn->sendFormatted(kInfo, sizeof(kInfo) - 1, nullptr);
}

bool PeerSyncer::crdtInfoOffset(const std::string& text, bool causal, uint64_t* offset) const {
    size_t from = 0;
    if (causal) {
        char section[48];
        // The trailing comma makes the whole mask match: "0x1," is not found inside "0x16,".
        snprintf(section, sizeof(section), "replid_mask=0x%lx,", (unsigned long)mReplicaMask);
        size_t at = text.find(section);
        if (at == std::string::npos) {
            BLOG_DEBUG("%s cant find 'replid_mask' in hex encoding within reply. Will try with decimal encoding",
                       mName);
            snprintf(section, sizeof(section), "replid_mask=%lx,", (unsigned long)mReplicaMask);
            at = text.find(section);
        }
        if (at == std::string::npos) {
            BLOG_WARN("findReplidMask %s cant find 'replid_mask' in reply", mName);
            return false;
        }
        // The offset search starts behind the matched section, so an offset listed earlier for
        // another mask is not taken. Without causal consistency it starts at 0 and the first
        // offset in the text wins.
        from = at + strlen(section);
    }
    static const char kField[] = "master_offset=";
    size_t at = text.find(kField, from);
    if (at == std::string::npos) {
        BLOG_WARN("fatchSrcsInfo %s cant find 'master_repl_offset:' in reply", mName);
        return false;
    }
    const char* digits = text.c_str() + at + sizeof(kField) - 1;
    char* end = nullptr;
    errno = 0;
    // strtoull would accept leading blanks or a minus sign, so the first character must be a
    // digit. Otherwise end stays null and the check below rejects the reply. Clearing errno
    // beforehand makes ERANGE a reliable sign of overflow.
    unsigned long long parsed = digits[0] >= '0' && digits[0] <= '9' ? strtoull(digits, &end, 10) : 0;
    if (end == nullptr || end == digits || errno == ERANGE) {
        BLOG_ERROR("unexpected reply %s", text.c_str());
        return false;
    }
    *offset = parsed;
    return true;
}

void PeerSyncer::parseShardInfoReply(redisReply* reply) {
    if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_VERB) {
        BLOG_WARN("%s : parseShardInfoReply; got non string reply (%d)\n", mName, reply->type);
        return;
    }
    // Searched within the reply's length.
    std::string text(reply->str != nullptr ? reply->str : "", reply->str != nullptr ? reply->len : 0);
    const GlobalConfig* process = GlobalCTX::st_config;
    uint64_t offset = 0;
    if (!crdtInfoOffset(text, process != nullptr && process->crdt_causal_consistency, &offset))
        return;
    BLOG_DEBUG("fatchSrcsInfo %s master_repl_offset = %lu adding MRO\n", mName, (unsigned long)offset);
    // The test for 0 keeps the unsigned subtraction from wrapping to a huge offset; 120 is passed
    // on as 119, and 0 stays 0.
    addMRO(offset != 0 ? offset - 1 : 0);
}
