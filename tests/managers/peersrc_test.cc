// The peer source manager over fake shard syncers: the expected replica mask, the store loads of
// the mask and the positions (a real store on a unix socket with requirepass), the per-shard start
// of a peer source (partial synchronisation fed at once, full synchronisation transferred at once,
// gradual transfers of at most G shards), drains alone and their time-outs, the consistency answer
// about a stale destination against a scripted peer, and the alert garbage-collection mode takes.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "managers/PeerSrcMngr.h"
#include "managers/peer_mngr_common.h"
#include "runtime/msg_protocols_info.h"
#include "runtime/msg_str.h"
#include "runtime/ovc_additional_info.h"
#include "servers/SyncerAlert.h"
#include "servers/ccs_access.h"
#include "tests/managers/srcmngr_fixture.h"
#include "tests/servers/store_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/temp_dir.h"
#include "vclock/tallyclock.h"

using namespace testsupport;

namespace {

// The tests play the shards by hand: report() speaks for a shard and order() for the parent, while
// the recorded messages of the fakes and of the parent show the reaction.
class PeerSrc : public SrcMngrTestT<PeerSrcMngr> {
protected:
    void SetUp() override {
        SrcMngrTestT<PeerSrcMngr>::SetUp();
        cfg.peerReplication = true;
        // The scheme decides that the built source is a peer one, which connected() checks through
        // isPeer.
        source.scheme = "peer";
    }
    // `n` shards established and connected; the source in st_connected. `withPsync` lists the
    // shard indexes (from 0) that hold a position.
    void connected(size_t n, std::vector<size_t> withPsync = {}, uint32_t gradual = GRADUAL_DISABLED,
                   uint32_t g = 1) {
        cfg.gradual_sync_max_shards_per_source = g;
        buildShards(n, gradual);
        ASSERT_TRUE(mngr->mConfig->isPeer);
        for (size_t i = 0; i < n; ++i) report(i, MSG_established);
        for (size_t i = 0; i < n; ++i) report(i, MSG_connected);
        ASSERT_EQ(mngr->mState, (uint32_t)st_connected);
        for (size_t i : withPsync) f[i]->setPsyncText("run" + std::to_string(i) + " 100");
        parent.got.clear();
    }
    // Orders travel through queues, so settle() has to run before the count; otherwise an order on
    // its way would be missed. The count covers the whole life of the fake and isn't reset between
    // steps.
    size_t got(size_t i, uint32_t msg) {
        settle();
        return f[i]->count(msg);
    }
    size_t sent(uint32_t msg) {
        settle();
        size_t n = 0;
        for (FakeShardSyncer* x : f) n += x->count(msg);
        return n;
    }
    // A shard occupies a transfer slot from its order until it feeds: waiting for its RDB, RDB
    // ready, or transferring. Shards in mFeedingSet have given their slot back and are not
    // counted.
    size_t transfers() {
        return mngr->mFullSyncPendingSet.size() + mngr->mRdbReadySet.size() + mngr->mRdbFeedingSet.size();
    }
    // The entry has a uid and no address, which is enough for the mask and can't be used to
    // connect.
    void addSourceUid(uint32_t uid) {
        auto a = std::make_unique<ServerAddrInfo>();
        a->uid = uid;
        cfg.sources[uid] = std::move(a);
    }
};

// ---- Masks ----

TEST_F(PeerSrc, ExpectedMasks) {
    struct Case {
        const char* name;
        bool causal;
        std::vector<uint32_t> sources;
        uint32_t dstUid;
        std::vector<uint32_t> ghosts;
        uint32_t src;
        uint64_t mask;
    };
    // A replica's bit is (uid - 1) modulo 32. Without causal consistency only the source itself
    // counts: uid 3 gives bit 2, so 4. With it, sources 1 and 3 and ghost 5 give 1 + 4 + 16 = 21,
    // destination 2 being left out. Uid 33 wraps to 32 mod 32 = 0, and ghost 40 to 39 mod 32 = 7.
    const std::vector<Case> cases = {
        {"own bit only", false, {1, 2, 3}, 2, {5}, 3, 4},
        {"causal: other sources but the destination, and ghosts", true, {1, 2, 3}, 2, {5}, 3, 21},
        {"uid 32 is bit 31", false, {32}, 0, {}, 32, 1ull << 31},
        {"uid 33 wraps to bit 0", false, {33}, 0, {}, 33, 1},
        {"causal ghost 40 wraps to bit 7", true, {1}, 0, {40}, 1, 1 | (1ull << 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalConfig g;
        g.crdt_causal_consistency = c.causal;
        g.dstAddrInfo.uid = c.dstUid;
        for (uint32_t uid : c.sources) {
            auto a = std::make_unique<ServerAddrInfo>();
            a->uid = uid;
            g.sources[uid] = std::move(a);
        }
        g.crdt_ghost_replica_ids = c.ghosts;
        EXPECT_EQ(peer_expected_mask(g, c.src), c.mask);
    }
    // The manager computes it over the process configuration.
    buildShards(1);
    // Source 1 alone gives 1. With causal consistency, source 4 adds bit 3 (8) and ghost 6 adds
    // bit 5 (32). The changes are made after the manager was built, so the mask has to be computed
    // anew at each call.
    EXPECT_EQ(mngr->expectedPeerEffectsMask(), 1u);
    cfg.crdt_causal_consistency = true;
    addSourceUid(4);
    cfg.crdt_ghost_replica_ids = {6};
    EXPECT_EQ(mngr->expectedPeerEffectsMask(), 1u | 8u | 32u);
}

TEST_F(PeerSrc, MakerKindTextsAndUnboundedRetries) {
    buildShards(1);
    EXPECT_STREQ(mngr->srcOffsetKey(), "master_offset=");
    EXPECT_STREQ(mngr->srcInfoCommand(), "info crdt");
    // Peer sources retry a partial synchronisation without limit; the drain test below shows the
    // effect.
    EXPECT_TRUE(mngr->mConfig->unboundedPsyncRetries);
    EXPECT_EQ(mngr->mCcsTable.key, "crdt_src:5:1");
    destroy();
    // Builds a second manager through the public factory to check that the peer flag leads to a
    // PeerSrcMngr. The first one is destroyed before that.
    BaseSrcMngr* m = createSrcMngr(sourceConfig(source.url(true)), &main, &parent, true);
    EXPECT_NE(dynamic_cast<PeerSrcMngr*>(m), nullptr);
    // The parent may already hold such messages from earlier, so the wait is for one more than
    // now. The object is deleted after that report, when its destruct is complete.
    const size_t before = parent.count(MSG_destruct_performed);
    MSGRecipient::postMsg(m, ACTION_destruct, &parent, nullptr);
    EXPECT_TRUE(waitParent(MSG_destruct_performed, before + 1));
    delete m;
}

// ---- Store loads ----

using PeerSrcStore = WithStoreT<PeerSrc>;

TEST_F(PeerSrcStore, MaskAndPositionsFromTheStore) {
    struct Case {
        const char* name;
        const char* mask;  // null: not stored
        const char* psync[3];
        bool result;
        const char* line;
        const char* after[3];
    };
    // The stored mask is checked before any position. If it is missing, unparsable or different
    // from the expected 1, the positions stay unread, because they belong to another set of
    // replicas. "1x" fails as a whole and isn't taken as 1. With the right mask, one usable
    // position is enough for success, and the shards without one keep "? 0".
    const std::vector<Case> cases = {
        {"two of three usable", "1", {"a 1", "b 2", nullptr}, true, "no psync_info for shard", {"a 1", "b 2", "? 0"}},
        {"a differing mask reads no position", "4", {"a 1", "b 2", "c 3"}, false, nullptr, {"? 0", "? 0", "? 0"}},
        {"no mask stored", nullptr, {"a 1", "b 2", "c 3"}, false, "no peer_effects_mask", {"? 0", "? 0", "? 0"}},
        {"unparsable mask", "1x", {"a 1", "b 2", "c 3"}, false, "error while parsing peer_effects_mask",
         {"? 0", "? 0", "? 0"}},
        {"no usable position", "1", {"garbage", "? 0", nullptr}, false, "error while parsing psync_info of shard",
         {"? 0", "? 0", "? 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys are the same in each case, so whatever an earlier case stored would otherwise be
        // read again.
        store->command({"FLUSHALL"});
        CapturedLog log;  // before the shard syncers' threads, which log too
        buildShards(3);
        // Written after buildShards(), since the keys come from the objects just built.
        if (c.mask != nullptr) put(mngr->mCcsTable.key, "peer_effects_mask", c.mask);
        for (size_t i = 0; i < 3; ++i)
            if (c.psync[i] != nullptr) put(f[i]->mCcsTable.key, "psync_info", c.psync[i]);
        EXPECT_EQ(mngr->ccsGetInitialData(ccs), c.result);
        // The flag must agree with the returned value, as the later choice between a partial and a
        // full start rests on it.
        EXPECT_EQ(mngr->mHavePsyncInfo, c.result);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.contents();
        }
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f[i]->psyncText(), c.after[i]) << i;
        // The expected mask is kept for the next write that carries positions.
        EXPECT_EQ(mngr->mPeerEffectsMask, 1u);
        // The mask goes into the table together with positions and is left out without them, since
        // it says which replicas those positions are valid for.
        mngr->updateCCSTable("1700000000", false);
        EXPECT_EQ(mngr->mCcsTable.fields.count("peer_effects_mask"), 0u);
        mngr->updateCCSTable("1700000000", true);
        EXPECT_EQ(mngr->mCcsTable.fields["peer_effects_mask"], "1");
        destroy();
    }
    // With the store off nothing is read.
    cfg.ccsLog = false;
    // Opened before buildShards() and outlived by no shard thread, because destroy() joins them
    // first.
    CapturedLog log;
    buildShards(1);
    EXPECT_FALSE(mngr->ccsGetInitialData(ccs));
    EXPECT_TRUE(log.contains("Flow should not get to ccsValidate hence ccs flag is off"));
    destroy();
}

// ---- The start of a peer source ----

TEST_F(PeerSrc, ShardsWithPositionsFeedAndTheOthersTransferAtOnce) {
    // Shards 0 and 1 hold a position, shard 2 has none. A single order splits the source into both
    // kinds of synchronisation at the same time.
    connected(3, {0, 1});
    order(ACTION_try_psync);
    EXPECT_EQ(mngr->mState, (uint32_t)st_in_rdb);
    EXPECT_EQ(got(0, ACTION_try_psync) + got(1, ACTION_try_psync), 2u);
    EXPECT_EQ(got(2, ACTION_try_psync), 0u);
    EXPECT_EQ(got(2, ACTION_try_full_sync), 1u);
    // The group pointer tells which stage a shard is in, and the manager acts on it. Each shard is
    // in exactly one set here.
    EXPECT_EQ(f[0]->mGroup, &mngr->mPsyncPendingSet);
    EXPECT_EQ(f[2]->mGroup, &mngr->mFullSyncPendingSet);
    // One shard's psync accepted: that shard alone is fed.
    report(0, MSG_feed_ready);
    EXPECT_EQ(got(0, ACTION_feed), 1u);
    EXPECT_EQ(got(1, ACTION_feed) + got(2, ACTION_feed), 0u);
    // The shard without a position gets its transfer order as soon as its RDB is ready, without
    // waiting for shard 1, whose partial synchronisation is still open.
    report(2, MSG_rdb_ready);
    EXPECT_EQ(got(2, ACTION_rdb_feed), 1u);
    report(2, MSG_rdb_feeding);  // ignored in st_in_rdb: stays RDB-ready until it feeds
    EXPECT_EQ(f[2]->mGroup, &mngr->mRdbReadySet);
    report(1, MSG_feed_ready);
    EXPECT_EQ(got(1, ACTION_feed), 1u);
    for (size_t i = 0; i < 3; ++i) report(i, MSG_feeding);
    EXPECT_EQ(mngr->mState, (uint32_t)st_in_sync);
    // Three shards feeding become a single message to the parent, sent when the last one has
    // reported.
    EXPECT_EQ(parent.ids(), std::vector<uint32_t>{MSG_feeding});
}

TEST_F(PeerSrc, FeedReadyOfAllShardsMakesTheSourceFeedReady) {
    connected(2, {0, 1});
    order(ACTION_try_psync);
    // No shard without a position: the source still starts the (empty) full part.
    report(0, MSG_feed_ready);
    EXPECT_EQ(got(0, ACTION_feed), 1u);
    report(1, MSG_feed_ready);
    EXPECT_EQ(got(1, ACTION_feed), 1u);
    // Both shards stay in the feed-ready set after their order to feed. They leave it when they
    // report that they are feeding.
    EXPECT_EQ(mngr->mFeedReadySet.size(), 2u);
    report(0, MSG_feeding);
    report(1, MSG_feeding);
    EXPECT_EQ(mngr->mState, (uint32_t)st_in_sync);

    // In st_try_psync (gradual keeps that state only when there is a single shard).
    destroy();
    parent.got.clear();
    connected(1, {0}, GRADUAL_ENABLED);
    // The state is set by hand to reach the branch in which the last shard's report makes the
    // whole source feed-ready.
    mngr->setState(st_try_psync);
    report(0, MSG_feed_ready);
    EXPECT_EQ(mngr->mState, (uint32_t)st_feed_ready);
}

TEST_F(PeerSrc, TwoShardsReadyInTheTransferBothAreFed) {
    connected(2);
    order(ACTION_try_psync);  // no positions at all
    EXPECT_EQ(mngr->mState, (uint32_t)st_in_rdb);
    EXPECT_EQ(sent(ACTION_try_full_sync), 2u);
    report(0, MSG_rdb_ready);
    EXPECT_EQ(got(0, ACTION_rdb_feed), 1u);
    report(1, MSG_rdb_ready);
    // A ready report sends the transfer order to all shards that are ready and not yet
    // transferring. Shard 0 has not reported its transfer yet, so it gets the order a second time
    // along with shard 1; a shard has to cope with the repeat.
    EXPECT_EQ(got(0, ACTION_rdb_feed), 2u);
    EXPECT_EQ(got(1, ACTION_rdb_feed), 1u);
}

TEST_F(PeerSrc, FullSyncWithoutGradualTransfersEachShardAtOnce) {
    connected(2);
    order(ACTION_try_full_sync);
    EXPECT_EQ(mngr->mState, (uint32_t)st_try_full_sync);
    EXPECT_EQ(sent(ACTION_try_full_sync), 2u);
    EXPECT_EQ(mngr->mFullSyncPendingSet.size(), 2u);
    report(1, MSG_rdb_ready);
    // The first ready shard moves the whole source to st_rdb_ready although shard 0 is still
    // pending. Only the ready one is told to transfer, and the parent hears nothing at this point.
    EXPECT_EQ(mngr->mState, (uint32_t)st_rdb_ready);
    EXPECT_EQ(got(1, ACTION_rdb_feed), 1u);
    EXPECT_EQ(got(0, ACTION_rdb_feed), 0u);
    EXPECT_TRUE(parent.got.empty());
}

TEST_F(PeerSrc, GradualTransfersNeverExceedG) {
    struct Case {
        const char* name;
        uint32_t g;
        size_t limit;
    };
    // G limits how many shards of a source transfer at the same time. Zero can't mean none, or the
    // source would never start, so it counts as 1.
    for (const Case& c : {Case{"G = 2", 2, 2}, Case{"G = 0 counts as 1", 0, 1}}) {
        SCOPED_TRACE(c.name);
        connected(5, {}, GRADUAL_ENABLED, c.g);
        order(ACTION_try_full_sync);
        // The order to the source starts as many shards as there are slots, and the other shards
        // wait.
        EXPECT_EQ(sent(ACTION_try_full_sync), c.limit);
        size_t fed = 0;
        while (fed < 5) {
            ASSERT_LE(transfers(), c.limit);
            // Every shard that got its order reports ready, transfers, then feeds.
            bool progressed = false;
            for (size_t i = 0; i < 5; ++i) {
                if (f[i]->mGroup != &mngr->mFullSyncPendingSet) continue;
                report(i, MSG_rdb_ready);
                ASSERT_LE(transfers(), c.limit);
                // Reporting the transfer keeps the slot occupied; it is the feeding report on the
                // next line that frees it and lets the manager start another shard.
                report(i, MSG_rdb_feeding);
                report(i, MSG_feeding);
                ++fed;
                progressed = true;
                ASSERT_LE(transfers(), c.limit);
                // Leaves the scan after one shard, because its feeding changed the sets. The next
                // round looks again from the first shard.
                break;
            }
            ASSERT_TRUE(progressed) << "no shard was started; fed " << fed;
            settle();
        }
        // Five orders for five shards: all were started, and none twice.
        EXPECT_EQ(sent(ACTION_try_full_sync), 5u);
        EXPECT_EQ(mngr->mState, (uint32_t)st_in_sync);
        EXPECT_EQ(parent.count(MSG_feeding), 1u);
        destroy();
        parent.got.clear();
    }
}

TEST_F(PeerSrc, GradualAfterPositionsStartsAtMostGWithout) {
    // Of four shards one has a position, which leaves three for a full transfer, and G = 2 lets
    // two of them start. The partial synchronisation of shard 0 takes no slot.
    connected(4, {0}, GRADUAL_ENABLED, 2);
    order(ACTION_try_psync);
    EXPECT_EQ(mngr->mState, (uint32_t)st_gradual_fullsync);
    EXPECT_EQ(got(0, ACTION_try_psync), 1u);
    EXPECT_EQ(sent(ACTION_try_full_sync), 2u);
    EXPECT_EQ(got(0, ACTION_try_full_sync), 0u);
}

// ---- Drains ----

TEST_F(PeerSrc, AShardThatDrainedAloneRetriesOrStartsOver) {
    for (bool gradual : {false, true}) {
        SCOPED_TRACE(gradual ? "gradual" : "plain");
        connected(3, {0}, gradual ? GRADUAL_ENABLED : GRADUAL_DISABLED, 1);
        mngr->setState(st_in_sync);
        // Puts all shards in the feeding set by hand, matching the state set above, so the test
        // needs no complete synchronisation first.
        for (FakeShardSyncer* x : f) RecipientsMngr::moveToSet(x, &mngr->mFeedingSet);
        report(0, MSG_src_disconnect_recovering);
        report(0, MSG_drain_dst_completed);
        // Shard 0 still has its position, so after the drain it is queued for another partial
        // attempt. The start time of its drain is removed, or it would later count as timed out.
        EXPECT_EQ(f[0]->mGroup, &mngr->mPsyncRetrySet);
        EXPECT_TRUE(mngr->mDrainStartTimes.empty());
        report(1, MSG_src_disconnect_recovering);
        report(1, MSG_drain_dst_completed);
        // Shard 1 has no position to resume from, so it starts over with a full transfer. That
        // moves the source to st_gradual_fullsync or st_in_rdb, depending on the mode, while the
        // parent is not told.
        EXPECT_EQ(got(1, ACTION_try_full_sync), 1u);
        EXPECT_EQ(f[1]->mGroup, &mngr->mFullSyncPendingSet);
        EXPECT_EQ(mngr->mState, gradual ? (uint32_t)st_gradual_fullsync : (uint32_t)st_in_rdb);
        EXPECT_TRUE(parent.got.empty());
        // A psync retry of a peer shard never gives up.
        mngr->setState(st_in_sync);
        // After thirty failures in a row the retry interval stands at 30 and the parent has still
        // heard of no disconnect.
        for (int i = 0; i < 30; ++i) report(0, MSG_sync_failed);
        EXPECT_EQ(parent.count(MSG_src_disconnected), 0u);
        EXPECT_EQ(mngr->mPsyncRetries.at(f[0]).interval, 30u);
        destroy();
        parent.got.clear();
    }
}

TEST_F(PeerSrc, DrainTimeOutsByState) {
    connected(2);
    mngr->setState(st_in_sync);
    for (FakeShardSyncer* x : f) RecipientsMngr::moveToSet(x, &mngr->mFeedingSet);
    order(ACTION_drain_dst);
    ASSERT_EQ(mngr->mState, (uint32_t)st_dst_draining);
    // In a drain of the whole source, the time-out of one shard is passed on to all, so shard 1
    // gets the order too.
    mngr->handleDrainTimeout(f[0]);
    EXPECT_EQ(got(0, ACTION_drain_dst_timeout), 1u);
    EXPECT_EQ(got(1, ACTION_drain_dst_timeout), 1u);
    // One shard's confirmation is enough for the parent to be told, without waiting for the second
    // shard.
    report(0, MSG_drain_dst_timeout);
    EXPECT_EQ(parent.ids(), std::vector<uint32_t>{MSG_drain_dst_timeout});
    // Outside a drain of the whole source: the tree restarts.
    mngr->setState(st_in_sync);
    // The same call in st_in_sync takes the other branch and gives the source up as disconnected.
    // The report is queued, so the loop has to run before it can be counted.
    mngr->handleDrainTimeout(f[0]);
    pumpQueued(main);
    EXPECT_EQ(parent.count(MSG_src_disconnected), 1u);
}

TEST_F(PeerSrc, OutOfPlaceReports) {
    CapturedLog log;
    connected(2);
    // The source is in st_connected, where none of these reports is expected. They are logged, and
    // the parent is not bothered with them.
    report(0, MSG_partial_sync_failed);
    EXPECT_TRUE(log.contains("STRANGE got MSG_partial_sync_failed"));
    report(0, MSG_rdb_ready);
    EXPECT_TRUE(log.contains("while state is not one of: st_in_rdb, st_try_full_sync, st_try_psync, st_gradual_fullsync"));
    report(0, MSG_feeding);
    EXPECT_TRUE(log.contains("while state is neither st_feed_ready nor st_in_rdb nor st_gradual_fullsync nor st_try_psync"));
    // The report was refused, so the shard must not have been moved to the feeding set.
    EXPECT_EQ(mngr->mFeedingSet.size(), 0u);
    report(1, MSG_feed_ready);  // logged, and still fed
    EXPECT_TRUE(log.contains("while state is not one of: st_try_psync, st_in_rdb, st_gradual_fullsync"));
    EXPECT_EQ(got(1, ACTION_feed), 1u);
    EXPECT_TRUE(parent.got.empty());
    mngr->setState(st_dst_draining);
    report(0, MSG_feed_ready);
    // During a drain a shard that becomes ready is held back, unlike shard 1 above, because
    // feeding it would add data to a destination being drained.
    EXPECT_EQ(got(0, ACTION_feed), 0u);
    destroy();
}

// ---- Alerts and protocol versions ----

TEST_F(PeerSrc, ProtocolVersionsAndTheAlertGarbageCollectionTakes) {
    connected(1);
    EXPECT_EQ(mngr->mFeaturesetVersion, 0u);
    // Goes back to st_clean so that the connect order is taken as a new start, this time with the
    // versions attached.
    mngr->setState(st_clean);
    MSG_protocolsInfo info({1, 2}, 2, 3);
    order(ACTION_connect, &info);
    EXPECT_EQ(mngr->mProtocolVersion, 2u);
    EXPECT_EQ(mngr->mFeaturesetVersion, 3u);
    // The shard has to receive the connect order as well, not just the source.
    ASSERT_TRUE(fakeGot(0, ACTION_connect, 1));

    SyncerAlert* oom = syncer_alert_control::factory::oom_error();
    SyncerAlert* general = syncer_alert_control::factory::general_error("BDB", cfg.bdb_uid);
    struct Case {
        uint32_t featureset;
        bool unlatch;
        const SyncerAlert* alert;
        bool tolerated;
    };
    // Three conditions must hold together: the alert is the out-of-memory one, the featureset
    // version is at least 3 (3 and 4 pass, 2 fails), and the switch is on. A general alert is not
    // tolerated even when the other two hold.
    for (const Case& c : {Case{3, true, oom, true}, Case{4, true, oom, true}, Case{2, true, oom, false},
                          Case{3, false, oom, false}, Case{3, true, general, false}}) {
        mngr->mFeaturesetVersion = c.featureset;
        cfg.crdt_syncer_auto_oom_unlatch = c.unlatch;
        EXPECT_EQ(mngr->canTolerateAlert(c.alert), c.tolerated) << c.featureset << " " << c.unlatch;
    }
    delete oom;
    delete general;
}

// ---- The consistency answer ----

TEST_F(PeerSrc, ConsistencyAnswerComparesTheDestinationsReplica) {
    struct Case {
        const char* name;
        const char* dst;  // the destination's clock (replica 2 is the destination)
        const char* src;  // the peer's answer
        const char* answer;
    };
    // The number before the colon counts the entries that follow. The destination is consistent if
    // none of the compared entries is behind the peer's. In the concurrent case it leads at 1000
    // (5 against 4) but trails at 1001 (1 against 2), so the answer is STALE. In the last case the
    // peer's additional entry 800,9 is left out of the comparison.
    const std::vector<Case> cases = {
        {"equal", "1:1000,5", "1:1000,5", "CONSISTENT"},
        {"destination greater", "1:1000,6", "1:1000,5", "CONSISTENT"},
        {"destination smaller", "1:1000,4", "1:1000,5", "STALE"},
        {"concurrent", "2:1000,5;1001,1", "2:1000,4;1001,2", "STALE"},
        {"other replicas do not count", "1:1000,5", "2:800,9;1000,5", "CONSISTENT"},
    };
    CapturedLog log;  // before the shard syncers' threads, which log too
    buildShards(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parent.got.clear();
        source.srv.onPrefix({"crdt.getovc"}, ovcElement(OvcAnswer(1, 0, c.src)));
        // Set again for each case, so that every question is asked from the same state.
        mngr->setState(st_connected);
        vc_t* ovc = ovc_alloc();
        ASSERT_EQ(ovc_from_str(ovc, c.dst, strlen(c.dst)), 0);
        OvcAdditionalInfo info(2, ovc);
        order(ACTION_verify_stale_replica, &info);
        // Exactly one message, with the verdict as text. The peer main manager compares that text
        // literally, so its spelling is part of the protocol between the two.
        ASSERT_EQ(parent.ids(), std::vector<uint32_t>{MSG_consistent_answer});
        EXPECT_EQ(parent.got[0].attachmentType, (uint32_t)MSG_INFO_STR);
        EXPECT_EQ(parent.got[0].text, c.answer);
    }
    // Without the destination's clock, or without the peer's, the question cannot be answered.
    parent.got.clear();
    order(ACTION_verify_stale_replica);
    EXPECT_TRUE(log.contains("verifyConsistencyWithSrc: expected info to be OvcAddtionalInfo"));
    source.srv.onPrefix({"crdt.getovc"}, "-ERR unknown command\r\n");
    OvcAdditionalInfo info(2, ovc_alloc());
    order(ACTION_verify_stale_replica, &info);
    // Neither failure produces an answer, since a guess could count as a vote. Each reports the
    // source as disconnected instead, hence two messages.
    EXPECT_EQ(parent.ids(), (std::vector<uint32_t>{MSG_src_disconnected, MSG_src_disconnected}));
    destroy();
}

}  // namespace
