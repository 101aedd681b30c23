// PeerMainMngr: construction, the preparation of the destination replica after every connect, the
// stale-replica check once every source connected, and the consistency vote. Main thread.
#include "managers/PeerMainMngr.h"

#include <hiredis/hiredis.h>
#include <stdio.h>

#include <sstream>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_common.h"
#include "runtime/msg_str.h"
#include "runtime/ovc_additional_info.h"
#include "runtime/syncer_thread.h"
#include "servers/SyncerAlert.h"
#include "servers/crdt_queries.h"
#include "vclock/tallyclock.h"

namespace {

// Every pass of the send loop spends one attempt, whether it ended in an error reply or in a
// reconnect. A connection lost on the third pass is remade, but the command is not sent again and
// the result is false.
constexpr int DST_CMD_ATTEMPTS = 3;

}  // namespace

bool ConsistencyAggr::add(uint32_t uid, bool consistent) {
    // Uid n owns bit n-1: uid 1 gives mask 1, uid 3 gives 4, uid 64 the top bit. The range test
    // must come before the shift, as uid 0 or 65 would shift a 64-bit value out of range, which is
    // undefined.
    if (uid < 1 || uid > 64)
        return false;
    const uint64_t bit = 1ull << (uid - 1);
    // Both masks are tested, so a source that voted one way can't add a second vote the other way.
    if ((consistentMask | otherMask) & bit)
        return false;
    ++answers;
    if (consistent) {
        consistentMask |= bit;
        ++consistentCount;
    } else {
        otherMask |= bit;
    }
    return true;
}

PeerMainMngr::PeerMainMngr(NoLoop) : BaseMainMngr() {
    snprintf(mName, sizeof(mName), "PeerMainMngrMAIN");
}

// Delegation finishes the members and mName before the loop starts. Since the loop runs inside
// this constructor, virtual calls made from it reach PeerMainMngr's overrides, not those of a
// class derived from it.
PeerMainMngr::PeerMainMngr() : PeerMainMngr(NoLoop{}) { mMainThread->run(); }

PeerMainMngr::~PeerMainMngr() = default;

// With configuration version 7, sources 1 and 3 and ghost id 2 the result is "7:1,3:2"; without
// ghosts it is "7:1,3", with no trailing colon.
std::string PeerMainMngr::replicasValue() {
    const GlobalConfig& cfg = *GlobalCTX::st_config;
    std::string v = std::to_string(cfg.crdb_config_version) + ":";
    bool first = true;
    for (const auto& entry : cfg.sources) {  // ascending uids
        v += (first ? "" : ",") + std::to_string(entry.first);
        first = false;
    }
    if (!cfg.crdt_ghost_replica_ids.empty()) {
        v += ":";
        for (size_t i = 0; i < cfg.crdt_ghost_replica_ids.size(); ++i)
            v += (i ? "," : "") + std::to_string((int)cfg.crdt_ghost_replica_ids[i]);
    }
    return v;
}

bool PeerMainMngr::sendCmdToDst(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    // The pointers refer to the strings in `words`, which stay alive for all attempts. Explicit
    // lengths let a word hold spaces or zero bytes; the joined text serves the log lines only.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
        lens.push_back(w.size());
    }
    for (int attempt = 0; attempt < DST_CMD_ATTEMPTS; ++attempt) {
        redisReply* reply = nullptr;
        if (mDstCtx != nullptr && mDstCtx->err == 0)
            reply = static_cast<redisReply*>(redisCommandArgv(mDstCtx, (int)argv.size(), argv.data(), lens.data()));
        // hiredis returns null and sets err when the connection breaks, and such a context can't
        // be used again, so it has to be replaced before the next attempt. If the reconnect itself
        // fails, the remaining attempts are given up.
        if (mDstCtx == nullptr || mDstCtx->err != 0 || reply == nullptr) {
            if (reply != nullptr)
                freeReplyObject(reply);
            if (!connectToDst(DST_CLIENT_NAME, &mDstCtx))
                return false;
            continue;
        }
        if (reply->type != REDIS_REPLY_ERROR) {
            freeReplyObject(reply);
            BLOG_INFO("%s '%s' replied 'OK'\n", mName, text.c_str());
            return true;
        }
        BLOG_ERROR("%s - '%s' replied with error: %.*s\n", mName, text.c_str(), (int)reply->len, reply->str);
        freeReplyObject(reply);
    }
    return false;
}

bool PeerMainMngr::dstReplicaConfig() {
    const std::string value = replicasValue();
    bool sent = sendCmdToDst({"CRDT.CONTEXT", "SET", "replicas", value});
    // The fallback runs after any failure of the first form, including a lost connection, so up to
    // six attempts may be made for one configuration.
    if (!sent) {
        BLOG_INFO("got error while trying sending CRDT.CONTEXT SET replica ... will try with CRDT.CONFIG SET.");
        sent = sendCmdToDst({"CRDT.CONFIG", "SET", "replicas", value});
    }
    // mDstCtx is tested again because sendCmdToDst may have replaced it while reconnecting.
    if (sent && mDstCtx != nullptr &&
        set_causal_consistency(mDstCtx, GlobalCTX::st_config->crdt_causal_consistency) == CONNECT_OK)
        return true;
    SyncerAlert* alert = syncer_alert_control::factory::general_error("BDB", GlobalCTX::st_config->bdb_uid);
    postMsg(this, MSG_dst_disconnected, this, alert);
    delete alert;
    mErrors.add(SyncerErrors::Entry(10, 1, "general-error", "replica-config failed"));
    // Nulling the pointer after the free matters: sendCmdToDst, postConnectToDest and
    // processMsgConnected all take null to mean that there is no connection.
    if (mDstCtx != nullptr) {
        redisFree(mDstCtx);
        mDstCtx = nullptr;
    }
    BLOG_WARN("%s: replica-config failed\n", mName);
    return false;
}

// Failures take two forms. When a first-connect step fails, both out-parameters stay untouched;
// when the configuration or a version query fails, both are filled, *alert with a newly made
// object.
bool PeerMainMngr::postConnectToDest(SyncerAlert** alert, std::string* errorText) {
    if (g_firstDstConnect) {
        // Each failing step has reported the disconnection itself.
        if (!dstReplicaKillSyncerClients() || !dstReplicaUnlatchOOM())
            return false;
        // Cleared only after both steps succeeded, so a failure in either makes the next connect
        // repeat them.
        g_firstDstConnect = false;
    }
    bool ok = dstReplicaConfig();
    if (ok) {
        mSupportedProtocolVersion.clear();
        // The chain stops at the first failed query, leaving the later version fields with their
        // earlier values.
        ok = mDstCtx != nullptr && get_crdt_supported_protocol_versions(mDstCtx, mSupportedProtocolVersion) == CONNECT_OK &&
             get_crdt_featureset_version(mDstCtx, &mFeaturesetVersion) == CONNECT_OK &&
             get_crdt_protocol_version(mDstCtx, &mProtocolVersion) == CONNECT_OK;
    }
    if (ok)
        return true;
    *errorText = "CRDT: cannot get critical dst info";
    BLOG_ERROR("%s postConnectToDest failed\n", mName);
    *alert = syncer_alert_control::factory::general_error("BDB", mCcsUid);
    return false;
}

void PeerMainMngr::criticalDstInfoFailed() {
    SyncerAlert* alert = syncer_alert_control::factory::general_error("BDB", mCcsUid);
    postMsg(this, MSG_dst_disconnected, this, alert);
    delete alert;
    mErrors.add(SyncerErrors::Entry(10, 1, "general-error", "CRDT: cannot get critical dst info"));
}

void PeerMainMngr::startSync() {
    if (!mHavePsyncInfo) {
        postMsg(this, ACTION_try_full_sync, this, nullptr);
        return;
    }
    // One source without positions is enough to move the manager on to st_in_rdb, and no later
    // source moves it back. With positions in sources 1 and 3 but not 2, the requests are partial,
    // full, partial and the last state set is st_in_rdb.
    setState(st_try_psync);
    for (MSGRecipient* c : mChildren) {
        if (static_cast<BaseSrcMngr*>(c)->mHavePsyncInfo) {
            postMsg(c, ACTION_try_psync, this, nullptr);
        } else {
            setState(st_in_rdb);
            postMsg(c, ACTION_try_full_sync, this, nullptr);
        }
    }
}

void PeerMainMngr::processMsgConnected(MSG_msg_t& msg) {
    if (mState != st_clean) {
        BLOG_ERROR("%s asked to process msg %s from %s while state is not %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_clean", syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mConnectedSet);
    if (mConnectedSet.size() != noOfSubs())
        return;
    bool stale = false;
    // A missing connection is treated as an I/O error, so it takes the same failure path as a
    // failed query.
    const connect_status_t st = mDstCtx != nullptr ? get_crdt_stale_replica(mDstCtx, &stale) : CONNECT_IO_ERROR;
    if (st != CONNECT_OK) {
        BLOG_ERROR("%s get_crdt_stale_replica (dst host %s:%d) ret=%d\n", mName, mDst.domain, mDst.port, (int)st);
        criticalDstInfoFailed();
        return;
    }
    mDstStale = stale;
    if (!stale) {
        BLOG_INFO("%s mDstStale = %d mHavePsyncInfo = %d\n", mName, (int)mDstStale, (int)mHavePsyncInfo);
        // Must precede startSync, which may set a further state that this call would otherwise
        // overwrite.
        setState(st_connected);
        mWaitSec = 1;
        startSync();
        return;
    }
    int replicaId = 0;
    vc_t* ovc = getOVCForConsistency(mDstCtx, &replicaId, OVC_CMD_GETOVC, mProtocolVersion, mFeaturesetVersion,
                                     GlobalCTX::st_config->crdt_causal_consistency ? 1 : 0, nullptr);
    // Tested before resetPsyncInfo, so failing to read the destination's clock leaves the
    // positions and the state as they were.
    if (ovc == nullptr) {
        criticalDstInfoFailed();
        return;
    }
    BLOG_INFO("Dest bdb is stale, therefore we reset psync info to prevent data loss");
    resetPsyncInfo();
    setState(st_verify_stale_replica);
    // Emptied before the requests go out, so answers from an earlier vote can't count in this one.
    mConsistencyAggr.clear();
    for (MSGRecipient* c : mChildren) {
        // Each source gets its own copy of the clock. If allocating or copying fails, the request
        // still goes out with a null clock, because the vote can't finish until every source has
        // answered.
        vc_t* copy = ovc_alloc();
        if (copy != nullptr && ovc_copy(copy, ovc) != 0) {
            ovc_release(copy);
            copy = nullptr;
        }
        OvcAdditionalInfo info((uint32_t)replicaId, copy);
        postMsg(c, ACTION_verify_stale_replica, this, &info);
    }
    ovc_release(ovc);
}

void PeerMainMngr::refuseAnswer() { postMsg(this, ACTION_destruct, this, nullptr); }

void PeerMainMngr::processMsgConsistentAnswer(MSG_msg_t& msg) {
    if (mState != st_verify_stale_replica) {
        BLOG_WARN("%s asked to process msg %s from %s while state is neither %s nor %s. state = %s\n", mName,
                  msg_type_to_name(msg.msg), msg.senderName(), "st_try_full_sync", "st_verify_stale_replica",
                  syncer_state_to_name(mState));
        return refuseAnswer();
    }
    // The type is checked here because the cast below is static and would not detect another kind
    // of info.
    if (msg.additionalInfo == nullptr || msg.additionalInfo->getType() != MSG_INFO_STR) {
        BLOG_WARN("%s MSG_consistent_answer: expected additional_info to message of type str\n", mName);
        return refuseAnswer();
    }
    if (mConsistencyAggr.answers >= noOfSubs()) {
        BLOG_WARN("%s MSG_consistent_answer: got an answer, however mConsistencyAggr.size() = %lu >= noOfSubs = %lu\n",
                  mName, (unsigned long)mConsistencyAggr.answers, (unsigned long)noOfSubs());
        return refuseAnswer();
    }
    // Any text other than exactly "CONSISTENT" counts as a vote against.
    const bool consistent = static_cast<const MSG_str*>(msg.additionalInfo)->text() == "CONSISTENT";
    BaseSrcMngr* src = nullptr;
    // The sender is cast only once it is found among the children; an unknown sender leaves src
    // null and is refused without reaching add.
    for (MSGRecipient* c : mChildren)
        if (c == msg.sender)
            src = static_cast<BaseSrcMngr*>(c);
    const uint32_t uid = src != nullptr ? src->getSrcUid() : 0;
    if (src == nullptr || !mConsistencyAggr.add(uid, consistent)) {
        BLOG_WARN("%s MSG_consistent_answer: got an answer, however sender = %s, already sent an answer before (uid = "
                  "%u):",
                  mName, msg.senderName(), uid);
        return refuseAnswer();
    }
    if (mConsistencyAggr.answers < noOfSubs())
        return;
    // The decision waits for the last answer even after a vote against. With three sources voting
    // yes, no, yes, the count is 2 rather than 3, so the destination stays stale and a full
    // synchronisation is requested.
    if (mConsistencyAggr.consistentCount != noOfSubs()) {
        mDstStale = true;
        resetPsyncInfo();
        postMsg(this, ACTION_try_full_sync, this, nullptr);
        setState(st_connected);
        return;
    }
    // On failure the state and the complete tally stay as they are, so a further answer arriving
    // before the restart is refused by the count check above.
    if (!dstReplicaUnlatchStaleReplica()) {
        // The step reported the disconnection: the restart repeats the check and the vote.
        BLOG_WARN("%s connot unlatch stale replica and continue, would try again\n", mName);
        return;
    }
    BLOG_INFO("%s MSG_consistent_answer: data is consistent, all peers has approved, informed destination peer!",
              mName);
    mDstStale = false;
    setState(st_connected);
    startSync();
}
