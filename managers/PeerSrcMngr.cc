// PeerSrcMngr: the peer handlers of a source's start (partial synchronisation per shard with a
// position, full synchronisation per shard without one, gradual transfers of at most G shards),
// drains and their time-outs, the consistency answer about a stale destination, the stored mask of
// replicas and positions, and the alert garbage-collection mode can overcome. Main thread.
#include "managers/PeerSrcMngr.h"

#include <hiredis/hiredis.h>
#include <stdio.h>

#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/mngr_common.h"
#include "managers/peer_mngr_common.h"
#include "runtime/msg_protocols_info.h"
#include "runtime/msg_str.h"
#include "runtime/ovc_additional_info.h"
#include "servers/SyncerAlert.h"
#include "servers/crdt_queries.h"
#include "syncers/IShardSyncer.h"
#include "vclock/tallyclock.h"

namespace {

constexpr const char* NOT_IN_STATE = "%s asked to process msg %s from %s while state is not %s. state = %s\n";

// A missing configuration counts as causal consistency being off.
bool causalConsistency() {
    return GlobalCTX::st_config != nullptr && GlobalCTX::st_config->crdt_causal_consistency;
}

}  // namespace

PeerSrcMngr::PeerSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource)
    : BaseSrcMngr(config, thread, parent, isOnlySource) {}

PeerSrcMngr::~PeerSrcMngr() = default;

BaseSrcMngr* PeerSrcMngr::make(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent,
                               bool isOnlySource) {
    return new PeerSrcMngr(config, thread, parent, isOnlySource);
}

uint32_t PeerSrcMngr::maxGradualShards() const {
    // The configuration file accepts 0; with 0 no shard without a position would ever start.
    const uint32_t g = mConfig->gradual_sync_max_shards_per_source;
    return g == 0 ? 1 : g;
}

// A shard occupies a transfer slot from its full-sync request until it moves to mFeedingSet.
// Shards trying a partial synchronisation are not counted. For example, 1 pending and 1 RDB-ready
// shard give 2, however many are already feeding.
size_t PeerSrcMngr::transfersUnderWay() const {
    return mFullSyncPendingSet.size() + mRdbReadySet.size() + mRdbFeedingSet.size();
}

uint32_t PeerSrcMngr::sendMsgToSomeWithPsyncInfo(uint32_t msg, RecipientSet* group, bool withPsync,
                                                 uint32_t maxCount, RecipientSet* target) {
    // A copy: the members move out of `group` as they are messaged.
    const std::vector<MSGRecipient*> members(group->begin(), group->end());
    uint32_t n = 0;
    for (MSGRecipient* m : members) {
        if (n >= maxCount)
            break;
        // A member of the other kind is skipped without using up maxCount. With maxCount 1 and
        // withPsync false, a group visited as positioned, unpositioned, unpositioned skips the
        // first, messages the second and stops before the third.
        if (static_cast<IShardSyncer*>(m)->hasPsyncInfo() != withPsync)
            continue;
        postMsg(m, msg, this, nullptr);
        // Without a target the members stay in the group, so a repeated call would message them
        // again.
        if (target != nullptr)
            moveToSet(m, target);
        ++n;
    }
    return n;
}

// Fills at most one slot per call. With a limit of 2 and 1 transfer under way a shard starts; with
// 2 under way nothing happens. Shards that hold a position are passed over, as they take the
// partial path.
void PeerSrcMngr::startNextGradualShard() {
    if (!mConnectedSet.empty() && transfersUnderWay() < maxGradualShards())
        sendMsgToSomeWithPsyncInfo(ACTION_try_full_sync, &mConnectedSet, false, 1, &mFullSyncPendingSet);
}

void PeerSrcMngr::updateCCSTable(const char* now, bool writePsyncInfo) {
    BaseSrcMngr::updateCCSTable(now, writePsyncInfo);
    if (writePsyncInfo) {
        // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
        char text[24];
        snprintf(text, sizeof(text), "%lu", (unsigned long)mPeerEffectsMask);
        // Stored as decimal text together with the positions, so ccsGetInitialData can tell which
        // set of replicas they were taken under.
        mCcsTable.fields["peer_effects_mask"] = text;
    }
}

void PeerSrcMngr::processActionConnect(MSG_msg_t& msg) {
    BaseSrcMngr::processActionConnect(msg);
    // The type is checked before the cast. A connect message without protocol information leaves
    // the earlier versions in place.
    if (msg.additionalInfo != nullptr && msg.additionalInfo->getType() == MSG_INFO_PROTOCOLS) {
        const auto* info = static_cast<const MSG_protocolsInfo*>(msg.additionalInfo);
        mProtocolVersion = info->mProtocolVersion;
        mFeaturesetVersion = info->mFeaturesetVersion;
    }
}

// Only logged: the state and the sets stay as they are.
void PeerSrcMngr::processMsgPartialSyncFailed(MSG_msg_t&) {
    BLOG_ERROR("%s [%s]: STRANGE got MSG_partial_sync_failed", mName, syncer_state_to_name(mState));
}

// Splits the connected shards in two. Those with a position are moved out of mConnectedSet first,
// without a limit, so the second step finds only shards that need the whole data set.
void PeerSrcMngr::processActionTryPsync(MSG_msg_t&) {
    setState(st_try_psync);
    sendMsgToSomeWithPsyncInfo(ACTION_try_psync, &mConnectedSet, true, UINT32_MAX, &mPsyncPendingSet);
    // The shards left connected have no position: they start a full synchronisation.
    if (mGradual && noOfSubs() != 1) {
        // With 5 shards, 3 of them with positions, and a limit of 1, three try a partial
        // synchronisation and one of the other two starts its transfer. The last waits in
        // mConnectedSet until processMsgFeeding lets it start.
        setState(st_gradual_fullsync);
        sendMsgToSomeInGroup(ACTION_try_full_sync, &mConnectedSet, maxGradualShards(), &mFullSyncPendingSet);
        return;
    }
    // This state is set even when each shard had a position; processMsgFeedReady and
    // processMsgFeeding both accept it.
    setState(st_in_rdb);
    sendMsgToSomeWithPsyncInfo(ACTION_try_full_sync, &mConnectedSet, false, UINT32_MAX, &mFullSyncPendingSet);
}

void PeerSrcMngr::processActionTryFullSync(MSG_msg_t&) {
    setState(st_try_full_sync);
    if (mGradual && noOfSubs() > 1) {
        // Gradual mode begins only when all shards are connected; until then the action changes
        // nothing but the state.
        if (mConnectedSet.size() == noOfSubs())
            sendMsgToSomeInGroup(ACTION_try_full_sync, &mConnectedSet, maxGradualShards(), &mFullSyncPendingSet);
        return;
    }
    sendMsgToAll(ACTION_try_full_sync, nullptr);
    // The broadcast does not sort the shards into a set, so they are moved here and count as
    // transfers under way.
    for (MSGRecipient* c : mChildren)
        moveToSet(c, &mFullSyncPendingSet);
}

void PeerSrcMngr::processMsgRdbReady(MSG_msg_t& msg) {
    // When this returns true the message has been dealt with and no set or state is touched here.
    if (rdbReadyRestartsTree(msg))
        return;
    if (mState == st_destructing)
        return;
    if (mState != st_try_full_sync && mState != st_try_psync && mState != st_rdb_ready && mState != st_in_rdb &&
        mState != st_gradual_fullsync) {
        BLOG_WARN("%s asked to process msg %s from %s while state is not one of: %s, %s, %s, %s. state = %s\n", mName,
                  msg_type_to_name(msg.msg), msg.senderName(), "st_in_rdb", "st_try_full_sync", "st_try_psync",
                  "st_gradual_fullsync", syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mRdbReadySet);
    // In gradual mode the state becomes or stays st_gradual_fullsync. Otherwise only
    // st_try_full_sync advances, to st_rdb_ready; st_try_psync and st_in_rdb are kept because
    // other shards may be on the partial path.
    if (mState != st_gradual_fullsync) {
        if (mGradual)
            setState(st_gradual_fullsync);
        else if (mState == st_try_full_sync)
            setState(st_rdb_ready);
    }
    // A peer shard starts its transfer at once, without waiting for the main manager.
    sendMsgToGroup(ACTION_rdb_feed, &mRdbReadySet);
}

void PeerSrcMngr::processMsgRdbFeeding(MSG_msg_t& msg) {
    // While transfers run alone a shard stays RDB-ready until it feeds.
    if (mState == st_in_rdb)
        return;
    BaseSrcMngr::processMsgRdbFeeding(msg);
}

void PeerSrcMngr::processMsgFeedReady(MSG_msg_t& msg) {
    if (mState == st_destructing || mState == st_dst_draining)
        return;
    // An unexpected state is logged but the message is still handled, so the shard is not left
    // waiting for its ACTION_feed.
    if (mState != st_try_psync && mState != st_in_rdb && mState != st_gradual_fullsync)
        BLOG_ERROR("%s asked to process msg %s from %s while state is not one of: %s, %s, %s. state = %s\n", mName,
                   msg_type_to_name(msg.msg), msg.senderName(), "st_try_psync", "st_in_rdb", "st_gradual_fullsync",
                   syncer_state_to_name(mState));
    IShardSyncer* syncer = childSyncer(msg.sender);
    // A sender that is not one of this source's shards is ignored before it can enter a set.
    if (syncer == nullptr)
        return;
    mngr_move_sender(this, msg.sender, &mFeedReadySet);
    // Reached only if all shards were accepted for partial synchronisation; with a mix the state
    // stays as it was.
    if (mState == st_try_psync && mFeedReadySet.size() == noOfSubs())
        setState(st_feed_ready);
    // Each shard feeds as soon as its partial synchronisation is accepted.
    postMsg(msg.sender, ACTION_feed, this, nullptr);
}

void PeerSrcMngr::processMsgFeeding(MSG_msg_t& msg) {
    // The source was already reported as feeding, so a returning shard changes only its set and
    // the main manager is not told again.
    if (mState == st_in_sync) {
        mngr_move_sender(this, msg.sender, &mFeedingSet);  // back from a psync retry
        return;
    }
    if (mState != st_try_psync && mState != st_rdb_ready && mState != st_feed_ready && mState != st_in_rdb &&
        mState != st_gradual_fullsync) {
        BLOG_ERROR("%s asked to process msg %s from %s while state is neither %s nor %s nor %s nor %s. state = %s\n",
                   mName, msg_type_to_name(msg.msg), msg.senderName(), "st_feed_ready", "st_in_rdb",
                   "st_gradual_fullsync", "st_try_psync", syncer_state_to_name(mState));
        return;
    }
    mngr_move_sender(this, msg.sender, &mFeedingSet);
    // With 4 shards, the fourth one to feed completes the source. The single MSG_feeding sent
    // upwards is what PeerMainMngr::processMsgFeeding counts per source.
    if (mFeedingSet.size() == noOfSubs()) {
        setState(st_in_sync);
        postMsg(mReportTo, MSG_feeding, this, nullptr);
        return;
    }
    // Each shard that reaches feeding lets one more start.
    if (mState == st_gradual_fullsync)
        startNextGradualShard();
}

// The decision is left to the receiver of the report; nothing changes here.
void PeerSrcMngr::processMsgDrainDstTimeout(MSG_msg_t&) {
    postMsg(mReportTo, MSG_drain_dst_timeout, this, nullptr);
}

void PeerSrcMngr::processMsgDrainDstCompleted(MSG_msg_t& msg) {
    if (mState == st_destructing)
        return;
    // When the whole source is draining, a finished shard must not be started again, so the
    // shutdown path takes over.
    if (mState == st_dst_draining) {
        drainCompletedInShutdown(msg);
        return;
    }
    // The sender drained alone (its shard's node changed, or its source connection recovers).
    IShardSyncer* syncer = childSyncer(msg.sender);
    if (syncer == nullptr)
        return;
    // The shard's drain is over, so its start time must not remain for a later time-out check.
    mDrainStartTimes.erase(syncer);
    // A shard that kept its position can resume from it and needs no new transfer.
    if (syncer->hasPsyncInfo()) {
        schedulePsyncRetry(syncer);
        return;
    }
    // Back to the connected set first, because startNextGradualShard picks its candidates from
    // there.
    moveToSet(msg.sender, &mConnectedSet);
    if (mGradual && noOfSubs() != 1) {
        // The drained shard does not necessarily start now: if the limit is reached it waits, and
        // if others are waiting too, one of them may be chosen.
        setState(st_gradual_fullsync);
        startNextGradualShard();
        return;
    }
    // The source leaves its former state until the shard feeds again. processMsgFeeding then finds
    // the set full, returns to st_in_sync and reports upwards once more.
    setState(st_in_rdb);
    postMsg(msg.sender, ACTION_try_full_sync, this, nullptr);
    moveToSet(msg.sender, &mFullSyncPendingSet);
}

// Which shard timed out does not matter: either all draining shards are told, or the source
// handles it as a lost connection.
void PeerSrcMngr::handleDrainTimeout(IShardSyncer*) {
    if (mState == st_destructing || mState == st_dst_draining)
        sendMsgToGroup(ACTION_drain_dst_timeout, &mDrainingSet);  // the draining shards give up
    else
        postMsg(this, MSG_src_disconnected, this, nullptr);  // one shard's drain failed: restart
}

bool PeerSrcMngr::canTolerateAlert(const SyncerAlert* alert) {
    // The version is 0 until the first connect message has been handled, so earlier alerts are
    // judged with 0.
    return peer_gc_mode_can_handle(alert, mFeaturesetVersion);
}

void PeerSrcMngr::processActionVerifyStaleReplica(MSG_msg_t& msg) {
    // The wrong state is only logged; the question is still answered, since the main manager is
    // waiting for a reply.
    if (mState != st_connected)
        BLOG_ERROR(NOT_IN_STATE, mName, msg_type_to_name(msg.msg), msg.senderName(), "st_connected",
                   syncer_state_to_name(mState));
    // The type is tested before the cast and the clock before its use. Without a clock there is
    // nothing to compare, so the source reports itself disconnected instead of giving an answer.
    if (msg.additionalInfo == nullptr || msg.additionalInfo->getType() != MSG_INFO_OVC ||
        static_cast<const OvcAdditionalInfo*>(msg.additionalInfo)->mOvc == nullptr) {
        BLOG_ERROR("%s verifyConsistencyWithSrc: expected info to be OvcAddtionalInfo\n", mName);
        postMsg(mReportTo, MSG_src_disconnected, this, nullptr);
        return;
    }
    const auto* dst = static_cast<const OvcAdditionalInfo*>(msg.additionalInfo);
    const bool causal = causalConsistency();
    int replicaId = (int)getSrcUid();
    // The causal setting selects both the command and its matching flag. No connection to the
    // source yields null, which is handled below just like a failed query.
    vc_t* srcOvc = mSrcCtx == nullptr ? nullptr
                                      : getOVCForConsistency(mSrcCtx, &replicaId, causal ? OVC_CMD_GETMAXOVC : OVC_CMD_GETOVC,
                                                             mProtocolVersion, causal ? 1 : 0,
                                                             mFeaturesetVersion != 0 ? 1 : 0, nullptr);
    if (srcOvc == nullptr) {
        postMsg(mReportTo, MSG_src_disconnected, this, nullptr);
        return;
    }
    // The mask limits the comparison to the destination's own replica. If the destination stands
    // at 50 there and the peer has seen 48, the result is greater and the answer CONSISTENT; with
    // 48 against 50 it is STALE.
    const unsigned cmp = vc_compare_with_mask(dst->mOvc, srcOvc, 0, peer_replica_bit(dst->mReplicaId));
    // Only the clock fetched here is released; the destination's clock belongs to the message.
    ovc_release(srcOvc);
    // The destination holds everything of its replica that the peer has seen.
    const bool consistent = cmp == VC_CMP_EQUAL || cmp == VC_CMP_GREATER;
    MSG_str answer(consistent ? "CONSISTENT" : "STALE");
    postMsg(mReportTo, MSG_consistent_answer, this, &answer);
}

bool PeerSrcMngr::ccsLoadPeerEffectsMask(redisContext* ccs, redisReply** reply) {
    // At most the first 127 characters of the row key are used; a shorter key is unchanged.
    const std::string key = mCcsTable.key.substr(0, 127);
    const char* argv[] = {"hget", key.c_str(), "peer_effects_mask"};
    *reply = ccs != nullptr ? static_cast<redisReply*>(redisCommandArgv(ccs, 3, argv, nullptr)) : nullptr;
    // Only a stored text is a mask: an error reply is none.
    if (ccs != nullptr && ccs->err == 0 && *reply != nullptr && (*reply)->type == REDIS_REPLY_STRING)
        return true;
    BLOG_INFO("%s no peer_effects_mask\n", mName);
    // An unusable reply is freed here and the pointer cleared, so the caller has something to free
    // only when the result is true.
    if (*reply != nullptr)
        freeReplyObject(*reply);
    *reply = nullptr;
    return false;
}

uint64_t PeerSrcMngr::expectedPeerEffectsMask() const {
    // Without a configuration only the source's own replica is expected; uid 3, for example,
    // stands for bit 2, a mask of 4.
    if (GlobalCTX::st_config == nullptr)
        return peer_replica_bit(mSrcAddrInfo.uid);
    return peer_expected_mask(*GlobalCTX::st_config, mSrcAddrInfo.uid);
}

bool PeerSrcMngr::ccsGetInitialData(redisContext* ccs) {
    if (!mConfig->ccsLog) {
        BLOG_ERROR("%s Flow should not get to ccsValidate hence ccs flag is off\n", mName);
        return false;
    }
    ccsLoadIngressbytes(ccs);
    // Starting from 0 means that a missing or unreadable stored mask is compared as 0.
    mPeerEffectsMask = 0;
    redisReply* reply = nullptr;
    if (ccsLoadPeerEffectsMask(ccs, &reply)) {
        if (!mngr_parse_decimal_reply(reply, mPeerEffectsMask)) {
            BLOG_ERROR("%s error while parsing peer_effects_mask\n", mName);
            mPeerEffectsMask = 0;
        }
        freeReplyObject(reply);
    }
    const uint64_t expected = expectedPeerEffectsMask();
    const bool maskHeld = expected == mPeerEffectsMask;
    const uint32_t n = noOfSubs();
    // Begins as if no shard had a position, which is the right count when the mask differs and the
    // loop is skipped.
    uint32_t missing = n;
    if (!maskHeld) {
        // The set of replicas changed: positions taken under the old set could lose writes.
        mPeerEffectsMask = expected;
    } else {
        missing = 0;
        for (size_t i = 0; i < n && i < mChildren.size(); ++i) {
            IShardSyncer* syncer = static_cast<IShardSyncer*>(mChildren[i]);
            redisReply* r = nullptr;
            if (!ccsLoadChildPsyncInfo(ccs, syncer, &r)) {
                // This text leaves the shard without a position, so processActionTryPsync will
                // give it a full synchronisation.
                syncer->setPsyncInfo("? 0", 3);
                ++missing;
                continue;
            }
            // Three outcomes: unreadable text is replaced by the no-position text and counted,
            // readable text without a position is counted, and a real position is kept.
            if (!syncer->setPsyncInfo(r->str, r->len)) {
                BLOG_ERROR("%s error while parsing psync_info of shard %s\n", mName, syncer->mName);
                syncer->setPsyncInfo("? 0", 3);
                ++missing;
            } else if (!syncer->hasPsyncInfo()) {
                BLOG_INFO("%s no psync_info for shard %s\n", mName, syncer->mName);
                ++missing;
            }
            freeReplyObject(r);
        }
    }
    // With 4 shards, 1 missing gives true and the other 3 can resume; 4 missing, or a changed
    // mask, give false.
    mHavePsyncInfo = maskHeld && missing < n;
    return mHavePsyncInfo;
}
