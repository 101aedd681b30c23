// Source managers over fake shard syncers: shard maps read from real sources (a single server with
// and without a password, a three-master cluster) and from a scripted "info shard_list" source,
// the refused password with its alert and entries, the resent shard-map command, the barriers
// that report to the main manager, teardown with joined threads, drain clocks that do not outlive
// their syncer, the shard-map watch, and the two ends that stop the process.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "managers/BaseSrcMngr.h"
#include "servers/SyncerAlert.h"
#include "servers/ccs_access.h"
#include "tests/managers/srcmngr_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_cluster.h"
#include "tests/support/redis_server.h"

using namespace testsupport;

namespace {

// A "cluster slots" answer: one [start, end, [host, port]] entry per shard.
std::string clusterSlots(const std::vector<std::tuple<int, int, int>>& shards) {
    std::string r = "*" + std::to_string(shards.size()) + "\r\n";
    for (const auto& [from, to, port] : shards)
        r += "*3\r\n:" + std::to_string(from) + "\r\n:" + std::to_string(to) +
             "\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + std::to_string(port) + "\r\n";
    return r;
}

class SrcMngrShardMaps : public SrcMngrTest {};

// ---- Shard maps and the shard syncers made from them ----

TEST_F(SrcMngrShardMaps, SingleSourceWithoutUserOrClusterOptionIsOneShard) {
    struct Case {
        const char* name;
        std::string password;
        bool clusterOption;  // "cluster slots" asked of a server that is no cluster
    };
    for (const Case& c : {Case{"plain", "", false}, Case{"requirepass", "s3cret-pw", false},
                          Case{"cluster slots on a non-cluster", "", true}}) {
        SCOPED_TRACE(c.name);
        RedisServer::Options o;
        o.password = c.password;
        RedisServer src(o);
        ASSERT_TRUE(src.start());
        // The option travels in cfg and not in the URL, so it has to be set before build(). A
        // server without cluster support answers "cluster slots" with an error, and the test
        // expects the same single shard as without the option.
        cfg.support_oss_cluster = c.clusterOption;
        CapturedLog log;
        build(url(src, c.password));
        ASSERT_TRUE(waitParent(MSG_established));
        ASSERT_EQ(fakes().size(), 1u);
        FakeShardSyncer* f = fakes()[0];
        EXPECT_EQ(f->shardIndex, 1u);
        EXPECT_EQ(std::string(f->srcAddr.domain), "127.0.0.1");
        EXPECT_EQ(f->srcAddr.port, src.port());
        EXPECT_EQ(f->getHslotRange(), "");
        EXPECT_EQ(mngr->noOfSubs(), 1u);
        EXPECT_TRUE(f->isOnlySource);
        EXPECT_FALSE(f->isFullSyncAllowedWhenPsync);  // "auto" with compression 0
        EXPECT_EQ(mngr->mState, (uint32_t)st_clean);
        EXPECT_EQ(parent.count(MSG_establish_failed), 0u);
        RespReply clients = src.command({"CLIENT", "LIST"});
        EXPECT_NE(clients.str.find("name=replica_service_source_monitoring"), std::string::npos) << clients.str;
        if (!c.password.empty()) {
            EXPECT_FALSE(log.contains(c.password));
        }
        // The manager is destroyed while src, local to this pass, still runs. Emptying the
        // parent's record keeps this pass's MSG_established from satisfying the next pass's wait.
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcMngrShardMaps, ThreeMasterClusterGivesIndicesInByteOrderAndNoOnlySourceFlags) {
    RedisCluster cluster(3);
    ASSERT_TRUE(cluster.start());
    cfg.support_oss_cluster = true;
    // Gradual mode is enabled, yet both flags are expected false for all three shards; the next
    // test gets them true in the same mode from a source with one shard.
    cfg.gradul_full_sync_mode = GRADUAL_ENABLED;
    build("redis://127.0.0.1:" + std::to_string(cluster.node(0).port()), true);
    ASSERT_TRUE(waitParent(MSG_established));
    ASSERT_EQ(fakes().size(), 3u);
    // Byte order of "0-5460", "10923-16383", "5461-10922": nodes 0, 2, 1.
    const size_t nodeOfIndex[] = {0, 2, 1};
    // The manager numbers shards from 1 in the order of the mSyncersByHslot keys, which compare as
    // text: '0' < '1' < '5'. Index 2 is therefore the shard starting at slot 10923, served by node
    // 2, and index 3 the one at 5461, served by node 1.
    for (uint32_t i = 0; i < 3; ++i) {
        FakeShardSyncer* f = maker.find(mngr.get(), i + 1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->srcAddr.port, cluster.node(nodeOfIndex[i]).port()) << i;
        EXPECT_EQ(f->getHslotRange(), "") << i;
        EXPECT_FALSE(f->isOnlySource);
        EXPECT_FALSE(f->isFullSyncAllowedWhenPsync);
    }
    EXPECT_EQ(mngr->mSyncersByHslot.size(), 3u);
    EXPECT_EQ(mngr->mSyncersByHslot.begin()->first, cluster.slotRange(0));
    EXPECT_EQ(mngr->noOfSubs(), 3u);
}

TEST_F(SrcMngrShardMaps, GradualModeDecidesTheFullSyncFlag) {
    RedisServer src;
    ASSERT_TRUE(src.start());
    struct Case {
        uint32_t mode;
        uint32_t compression;
        bool gradual;
    };
    // The explicit modes ignore compression: enabled is gradual at 0 and disabled is not gradual
    // at 6. GRADUAL_AUTO looks at it, giving false for 0 and true for 6. With one shard the
    // syncer's full-sync flag follows the result.
    for (const Case& c : {Case{GRADUAL_ENABLED, 0, true}, Case{GRADUAL_AUTO, 0, false}, Case{GRADUAL_AUTO, 6, true},
                          Case{GRADUAL_DISABLED, 6, false}}) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.compression));
        cfg.gradul_full_sync_mode = c.mode;
        build(url(src), true, c.compression);
        ASSERT_TRUE(waitParent(MSG_established));
        EXPECT_EQ(mngr->mGradual, c.gradual);
        ASSERT_EQ(fakes().size(), 1u);
        EXPECT_TRUE(fakes()[0]->isOnlySource);
        EXPECT_EQ(fakes()[0]->isFullSyncAllowedWhenPsync, c.gradual);
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcMngrShardMaps, ShardListGivesOneSyncerPerShardBoundToItsSlots) {
    ScriptedSource s;
    // The rule must be in place before build(), since the manager asks for the map as it starts.
    // The reply lists shard 2 first, but the indices below still follow the slot keys: "0-8191" is
    // index 1 and "8192-16383" is index 2.
    s.srv.onExact({"info", "shard_list"}, shardList({{2, "8192-16383"}, {1, "0-8191"}}));
    build(s.url(true), true);
    ASSERT_TRUE(waitParent(MSG_established));
    ASSERT_EQ(fakes().size(), 2u);
    EXPECT_EQ(maker.find(mngr.get(), 1)->getHslotRange(), "0-8191");
    EXPECT_EQ(maker.find(mngr.get(), 2)->getHslotRange(), "8192-16383");
    EXPECT_EQ(maker.find(mngr.get(), 1)->srcAddr.port, s.srv.port());
    EXPECT_FALSE(maker.find(mngr.get(), 1)->isOnlySource);
}

TEST_F(SrcMngrShardMaps, ADroppedShardMapCommandIsResentOnceThenFails) {
    for (int drops : {1, 2}) {
        SCOPED_TRACE(drops);
        ScriptedSource s;
        FakeRespServer* srv = &s.srv;
        int left = drops;
        s.srv.onExact({"info", "shard_list"}, [srv, &left](const FakeRespServer::Request& r) -> std::string {
            // With one drop, the first request finds left at 1 and is cut, and the second finds 0
            // and is answered. With two drops both are cut and the initialisation fails.
            if (left-- > 0) {
                srv->close(r.conn);
                return "";
            }
            return shardList({{1, "0-16383"}});
        });
        CapturedLog log;
        build(s.url(true), true);
        if (drops == 1) {
            ASSERT_TRUE(waitParent(MSG_established));
            EXPECT_EQ(fakes().size(), 1u);
        } else {
            ASSERT_TRUE(waitParent(MSG_establish_failed));
            EXPECT_TRUE(fakes().empty());
            EXPECT_TRUE(log.contains("in failed to getSrcShardsInfo"));
        }
        // Two requests in either case: the command is sent again once, and after a second loss
        // there is no third attempt.
        EXPECT_EQ(s.srv.requestsMatching({"info", "shard_list"}).size(), 2u);
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcMngrShardMaps, UnexpectedShardMapRepliesFailTheInitialisationWithoutAssertion) {
    // In turn an integer, an empty array, an array with a single two-element entry, and an error.
    // All four are well-formed RESP, so the refusal has to come from the check of the reply's type
    // and content, not from the protocol parser.
    for (const char* reply : {":5\r\n", "*0\r\n", "*1\r\n*2\r\n$1\r\nx\r\n:1\r\n", "-ERR unknown\r\n"}) {
        SCOPED_TRACE(reply);
        ScriptedSource s;
        s.srv.onExact({"info", "shard_list"}, reply);
        CapturedLog log;
        build(s.url(true), true);
        ASSERT_TRUE(waitParent(MSG_establish_failed));
        EXPECT_TRUE(log.contains("in failed to getSrcShardsInfo"));
        EXPECT_EQ(mngr->noOfSubs(), 1u);  // the default map
        EXPECT_TRUE(fakes().empty());
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcMngrShardMaps, ANullShardSyncerFailsTheInitialisation) {
    ScriptedSource s;
    s.srv.onExact({"info", "shard_list"}, shardList({{1, "0-8191"}, {2, "8192-16383"}}));
    maker.failAt(2);
    build(s.url(true), true);
    ASSERT_TRUE(waitParent(MSG_establish_failed));
    pumpQueued(main);  // the first syncer's MSG_established does not go up
    EXPECT_EQ(parent.count(MSG_established), 0u);
    EXPECT_EQ(fakes().size(), 1u);
    // A failed initialisation still needs a normal teardown: the first syncer lives until
    // ACTION_destruct, and MSG_destruct_performed comes once it is gone.
    order(ACTION_destruct);
    EXPECT_TRUE(waitParent(MSG_destruct_performed));
    EXPECT_TRUE(fakes().empty());
}

// ---- A refused source password ----

TEST_F(SrcMngrShardMaps, RefusedPasswordRaisesTheEventAndTwoFatalEntries) {
    RedisServer::Options so;
    so.password = "right-password";
    RedisServer src(so);
    ASSERT_TRUE(src.start());
    RedisServer::Options co;
    co.tcp = false;
    co.unixSocket = true;
    RedisServer store(co);
    ASSERT_TRUE(store.start());
    TempDir cfgDir;
    cfg.config_path = cfgDir.path();  // no ccs-auth.conf: the store has no password
    redisContext* ccs = nullptr;
    ASSERT_EQ(ccsConnect(true, store.unixPath().c_str(), &ccs), 1);
    mngr_publish_ccs_connection(ccs);

    CapturedLog log;
    build(url(src, "wrong-password"));
    ASSERT_TRUE(waitParent(MSG_establish_failed));
    EXPECT_TRUE(fakes().empty());
    size_t fatal = 0;
    // The comparison yields 0 or 1, so this counts the entries of priority 99. Two are expected,
    // while the store's event_queue below must hold exactly one event for the same refusal.
    for (const SyncerErrors::Entry& e : mngr->mErrors.list) fatal += e.mPriority == 99;
    EXPECT_EQ(fatal, 2u);
    SyncerErrors::Entry top;
    ASSERT_TRUE(mngr->getTopError(top));
    EXPECT_EQ(top.mPriority, 99u);
    RespReply queued = store.command({"LLEN", "event_queue"});
    EXPECT_EQ(queued.integer, 1) << queued.describe();
    EXPECT_FALSE(log.contains("wrong-password"));
    EXPECT_TRUE(log.contains(std::to_string(src.port())));
    // The published pointer is withdrawn before the context is freed; in the other order it would
    // dangle for whoever reads it next.
    mngr_publish_ccs_connection(nullptr);
    redisFree(ccs);
}

// ---- Barriers towards the main manager ----

class SrcMngrBarriers : public SrcMngrTest {
protected:
    // Three shards whose fake syncers report nothing by themselves.
    void buildThree(uint32_t gradualMode = GRADUAL_DISABLED) { buildShards(3, gradualMode); }
    void allEstablished() {
        for (int i = 0; i < 3; ++i) report(i, MSG_established);
        ASSERT_EQ(parent.count(MSG_established), 1u);
    }
};

TEST_F(SrcMngrBarriers, EstablishmentGoesUpOnceWhenEveryShardReported) {
    struct Case {
        const char* name;
        std::vector<uint32_t> reports;  // from shards 1, 2, 3 in turn
        uint32_t expected;
    };
    for (const Case& c : {Case{"E E E", {MSG_established, MSG_established, MSG_established}, MSG_established},
                          Case{"E F E", {MSG_established, MSG_establish_failed, MSG_established}, MSG_establish_failed},
                          Case{"F F F", {MSG_establish_failed, MSG_establish_failed, MSG_establish_failed},
                               MSG_establish_failed}}) {
        SCOPED_TRACE(c.name);
        buildThree();
        // The barrier waits for an answer from each shard, good or bad. In "E F E" the failure in
        // second place sends nothing yet; the third report completes the count, and the one
        // failure turns the result into MSG_establish_failed.
        for (size_t i = 0; i < 3; ++i) {
            report((int)i, c.reports[i]);
            size_t up = parent.count(MSG_established) + parent.count(MSG_establish_failed);
            EXPECT_EQ(up, i == 2 ? 1u : 0u) << "after report " << i + 1;
        }
        EXPECT_EQ(parent.count(c.expected), 1u);
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcMngrBarriers, ConnectedCountsEachShardOnce) {
    buildThree();
    allEstablished();
    order(ACTION_connect);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fakeGot(i, ACTION_connect, 1));
    report(0, MSG_connected);
    // A repeated report changes nothing because the shard is already in mConnectedSet: two reports
    // of fake 0 and one of fake 1 leave a size of 2. Counting messages instead would open the
    // barrier here with fake 2 still missing.
    report(0, MSG_connected);
    report(1, MSG_connected);
    // Reports without sender or from an actor that is no child move nothing.
    MSGRecipient::postMsg(mngr.get(), MSG_connected, nullptr, nullptr);
    order(MSG_connected);
    EXPECT_EQ(parent.count(MSG_connected), 0u);
    EXPECT_EQ(mngr->mConnectedSet.size(), 2u);
    EXPECT_EQ(parent.mGroup, nullptr);
    report(2, MSG_connected);
    EXPECT_EQ(parent.count(MSG_connected), 1u);
    EXPECT_EQ(mngr->mState, (uint32_t)st_connected);
}

TEST_F(SrcMngrBarriers, GradualFullSyncStartsOneShardOnlyOnceAllAreConnected) {
    buildThree(GRADUAL_ENABLED);
    ASSERT_TRUE(mngr->mGradual);
    allEstablished();
    report(0, MSG_connected);
    report(1, MSG_connected);
    // With two of three shards connected the manager still takes the state st_try_full_sync, but
    // sends no shard an order. The order has to be repeated once the third shard is in the set.
    order(ACTION_try_full_sync);
    EXPECT_EQ(mngr->mState, (uint32_t)st_try_full_sync);
    RecipientsMngr::moveToSet(f[2], &mngr->mConnectedSet);  // the third connects late
    order(ACTION_try_full_sync);
    ASSERT_TRUE(fakeGot(0, ACTION_try_full_sync, 1));
    pumpQueued(main);
    EXPECT_EQ(f[0]->count(ACTION_try_full_sync), 1u);
    EXPECT_EQ(f[1]->count(ACTION_try_full_sync) + f[2]->count(ACTION_try_full_sync), 0u);
    EXPECT_EQ(f[0]->mGroup, &mngr->mConnectedSet);
    // The first order found two connected and sent nothing: one order reached one shard.
    size_t total = 0;
    for (auto* x : f) total += x->count(ACTION_try_full_sync);
    EXPECT_EQ(total, 1u);
}

TEST_F(SrcMngrBarriers, GradualRdbFeedWithTwoReadyShardsSendsNothing) {
    buildThree(GRADUAL_ENABLED);
    allEstablished();
    report(0, MSG_rdb_ready);
    report(1, MSG_rdb_ready);
    mngr->setState(st_rdb_ready);
    CapturedLog log;
    order(ACTION_rdb_feed);
    EXPECT_TRUE(log.contains("HOWEVER mRdbReadySet.size() = 2 (should be 1)"));
    // Taking fake 1 out leaves fake 0 alone in mRdbReadySet, so the same order now passes, reaches
    // that shard only and moves the source to st_gradual_fullsync.
    RecipientsMngr::moveToSet(f[1], &mngr->mConnectedSet);
    order(ACTION_rdb_feed);  // now exactly one is ready
    ASSERT_TRUE(fakeGot(0, ACTION_rdb_feed, 1));
    EXPECT_EQ(mngr->mState, (uint32_t)st_gradual_fullsync);
    EXPECT_EQ(f[1]->count(ACTION_rdb_feed) + f[2]->count(ACTION_rdb_feed), 0u);
}

TEST_F(SrcMngrBarriers, DisconnectionsGoUpAtOnceWithoutAttachment) {
    buildThree();
    allEstablished();
    // Unlike the established and connected reports, a disconnection is not held until the other
    // shards speak: the first one goes up at once and puts its shard into mInErrorSet. The
    // attachment type ~0u stands for no attachment.
    report(1, MSG_src_disconnected);
    EXPECT_EQ(parent.count(MSG_src_disconnected), 1u);
    EXPECT_EQ(f[1]->mGroup, &mngr->mInErrorSet);
    EXPECT_EQ(parent.got.back().attachmentType, ~0u);
}

// ---- Teardown, drain clocks, retry records ----

class SrcMngrTeardown : public SrcMngrBarriers {};

TEST_F(SrcMngrTeardown, ThreeSyncersAreDestroyedJoinedAndReportedOnce) {
    buildThree();
    allEstablished();
    order(ACTION_destruct);
    ASSERT_TRUE(waitParent(MSG_destruct_performed));
    EXPECT_TRUE(fakes().empty());
    EXPECT_TRUE(mngr->mChildren.empty());
    EXPECT_TRUE(mngr->mSyncersByHslot.empty());
    EXPECT_EQ(mngr->mState, (uint32_t)st_ready_for_destrcruction);
    EXPECT_EQ(parent.count(MSG_destruct_performed), 1u);
    // A late report is only logged.
    CapturedLog log;
    order(MSG_destruct_performed);
    EXPECT_TRUE(log.contains("while not in st_destructing"));
    EXPECT_EQ(parent.count(MSG_destruct_performed), 1u);
}

TEST_F(SrcMngrTeardown, ADrainCutByTeardownNeverTimesOutLater) {
    buildThree();
    allEstablished();
    order(ACTION_drain_dst);  // the test manager starts a drain clock per shard syncer
    ASSERT_EQ(mngr->mDrainStartTimes.size(), 3u);
    // The records are keyed by IShardSyncer pointer, hence the casts. They must go with the
    // syncer: a key left behind would point to a destroyed object, and a later tick could act on
    // it.
    mngr->mPsyncRetries[static_cast<IShardSyncer*>(f[0])] = {3, 10};
    mngr->mPsyncRetryTimes[static_cast<IShardSyncer*>(f[0])] = g_fakeNow;
    order(ACTION_destruct);
    ASSERT_TRUE(waitParent(MSG_destruct_performed));
    EXPECT_TRUE(mngr->mDrainStartTimes.empty());
    EXPECT_TRUE(mngr->mPsyncRetries.empty());
    EXPECT_TRUE(mngr->mPsyncRetryTimes.empty());
    // 30 seconds is past the drain limit of 22. Three ticks follow because one tick handles at
    // most one late drain, so three leftover clocks would need three.
    g_fakeNow += 30;
    for (int tick = 0; tick < 3; ++tick) mngr->onTimer();
    EXPECT_TRUE(mngr->timedOut.empty());
    // The next tree starts with no record either.
    mngr->mPsyncRetries[nullptr] = {1, 5};
    mngr->reInit(mngr->mConfig);
    EXPECT_TRUE(mngr->mPsyncRetries.empty());
    EXPECT_TRUE(mngr->mDrainStartTimes.empty());
}

TEST_F(SrcMngrTeardown, DrainsThatTimeOutTogetherAreHandledOnConsecutiveTicks) {
    buildThree();
    allEstablished();
    order(ACTION_drain_dst);
    mngr->mDrainStartTimes.erase(static_cast<IShardSyncer*>(f[2]));
    // The limit is strict: at 22 seconds nothing is late, at 23 both remaining drains are. The
    // first late tick handles one of them, the next tick the other, although the clock has not
    // moved.
    g_fakeNow += 22;
    mngr->onTimer();
    EXPECT_TRUE(mngr->timedOut.empty());  // 22 s is not yet past the time-out
    g_fakeNow += 1;
    mngr->onTimer();
    EXPECT_EQ(mngr->timedOut.size(), 1u);
    mngr->onTimer();
    EXPECT_EQ(mngr->timedOut.size(), 2u);
    EXPECT_NE(mngr->timedOut[0], mngr->timedOut[1]);
    EXPECT_EQ(mngr->retryTicks.size(), 3u);
}

// ---- The shard-map watch ----

class SrcMngrWatch : public SrcMngrBarriers {
protected:
    // Ticks until the watch connection is ready and one shard-map request went out and came back.
    void tickUntilChecked() {
        // The condition asks for at least two requests beyond this count, so a single request from
        // setting up the connection does not pass for a check. With 5 before, 7 or more are
        // needed, and the last one must be the shard-map request.
        size_t before = source.srv.requestCount();
        ASSERT_TRUE(pumpUntil(main, [&] {
            mngr->fetchSrcsInfo();
            return source.srv.requestCount() > before + 1 && main.queueCount() == 0 && replied();
        }));
        pumpQueued(main);
    }
    bool replied() {
        auto reqs = source.srv.requests();
        return !reqs.empty() && (reqs.back().command() == "INFO" || reqs.back().command() == "CLUSTER");
    }
};

TEST_F(SrcMngrWatch, ShardListNodeChangeDrainsThatSyncerOnly) {
    buildThree();
    allEstablished();
    mngr->setState(st_in_sync);
    // The slot ranges stay as they were and only the id for "5461-10922" becomes 7: same slots,
    // new node. Such a change can be handled by draining that one shard, without restarting the
    // source.
    source.srv.onExact({"info", "shard_list"}, shardList({{1, "0-5460"}, {7, "5461-10922"}, {3, "10923-16383"}}));
    tickUntilChecked();
    // Byte order of the keys: "0-5460", "10923-16383", "5461-10922" are shards 1, 2, 3.
    ASSERT_EQ(mngr->mSyncersByHslot.at("5461-10922"), static_cast<IShardSyncer*>(f[2]));
    ASSERT_TRUE(fakeGot(2, ACTION_drain_dst, 1));
    pumpQueued(main);
    EXPECT_EQ(f[0]->count(ACTION_drain_dst) + f[1]->count(ACTION_drain_dst), 0u);
    EXPECT_EQ(parent.count(MSG_shard_info_changed), 0u);
    EXPECT_EQ(mngr->mShardsInfo->shards.at("5461-10922").id, 7u);
}

TEST_F(SrcMngrWatch, ClusterSlotsChangesAndShardCountChangesRestartTheTree) {
    struct Case {
        const char* name;
        bool shardList;
    };
    for (const Case& c : {Case{"cluster slots node moved", false}, Case{"shard list lost a shard", true}}) {
        SCOPED_TRACE(c.name);
        ScriptedSource s;
        cfg.support_oss_cluster = !c.shardList;
        // The first pass moves the second range from port 7002 to 7003; the second pass merges two
        // shards into one. Nothing has to listen on these ports, as the shard syncers are fakes. A
        // moved cluster node restarts the tree, where a shard list would drain one shard.
        if (c.shardList)
            s.srv.onExact({"info", "shard_list"}, shardList({{1, "0-8191"}, {2, "8192-16383"}}));
        else
            s.srv.onExact({"cluster", "slots"}, clusterSlots({{0, 8191, 7001}, {8192, 16383, 7002}}));
        build(s.url(c.shardList), false);
        ASSERT_TRUE(waitParent(MSG_established));
        mngr->setState(st_in_sync);
        if (c.shardList)
            s.srv.onExact({"info", "shard_list"}, shardList({{1, "0-16383"}}));
        else
            s.srv.onExact({"cluster", "slots"}, clusterSlots({{0, 8191, 7001}, {8192, 16383, 7003}}));
        ASSERT_TRUE(pumpUntil(main, [&] {
            mngr->fetchSrcsInfo();
            return parent.count(MSG_shard_info_changed) > 0;
        }));
        for (auto* x : fakes()) EXPECT_EQ(x->count(ACTION_drain_dst), 0u);
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcMngrWatch, NoWatchWhileCleanOrForTheDefaultMap) {
    RedisServer src;
    ASSERT_TRUE(src.start());
    build(url(src));
    ASSERT_TRUE(waitParent(MSG_established));
    // Here the state would allow a watch but the map is the default one; further down the map has
    // three shards but the state is still st_clean. Either reason alone keeps the connection from
    // being opened.
    mngr->setState(st_in_sync);
    mngr->fetchSrcsInfo();
    EXPECT_EQ(mngr->mSrcAsyncConn, nullptr);  // a single default shard is never compared
    destroy();
    buildThree();
    mngr->fetchSrcsInfo();  // st_clean
    EXPECT_EQ(mngr->mSrcAsyncConn, nullptr);
}

// ---- Alerts and the two ends of the process ----

TEST_F(SrcMngrBarriers, AnAlertIsHeldAndATolerableUnrecoverableOneRequestsGCMode) {
    buildThree();
    allEstablished();
    int writes = 0;
    // The writer is a lambda without captures, so it reaches the local counter through a static
    // pointer. That pointer is valid just for this test, which is why the writer is removed at the
    // end.
    static int* s_writes = nullptr;
    s_writes = &writes;
    mngr_set_status_writer([](BaseMainMngr*) { ++*s_writes; });
    g_mainMngr = reinterpret_cast<BaseMainMngr*>(&parent);  // only compared with null here
    SyncerAlert* conn = syncer_alert_control::factory::connection_error("replica_src", f[0]->srcAddr, mngr->mCcsUid);
    f[0]->report(MSG_alert, conn);
    delete conn;
    ASSERT_TRUE(pumpUntil(main, [&] { return writes == 1; }));
    EXPECT_NE(getAlert(mngr->mAlerts, SYNCER_ALERT_CONNECTION), nullptr);
    // tolerate makes the manager live with an unrecoverable alert: it writes the status once more
    // and requests GC mode. Without it the process exits with status 4, as a death test below
    // shows.
    mngr->tolerate = true;
    g_gcModeRequested = false;
    SyncerAlert* oom = syncer_alert_control::factory::oom_error();
    f[0]->report(MSG_alert, oom);
    delete oom;
    ASSERT_TRUE(pumpUntil(main, [&] { return writes == 2; }));
    EXPECT_TRUE(g_gcModeRequested);
    g_gcModeRequested = false;
    g_mainMngr = nullptr;
    mngr_set_status_writer(nullptr);
}

class SrcMngrDeathTest : public SrcMngrBarriers {};

TEST_F(SrcMngrDeathTest, AFailedHeartbeatCheckEndsTheProcessWithStatusOne) {
    // The "threadsafe" style runs the test binary again for the death statement instead of
    // continuing in a plain fork of a threaded process. The setup of this test therefore runs a
    // second time in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    buildThree();
    allEstablished();
    f[1]->setHeartbeat(false);
    // The number in the expected text counts children from 0: fake 1, the second shard, is "child
    // = 1".
    EXPECT_EXIT(mngr->fetchSrcsInfo(), ::testing::ExitedWithCode(1),
                "checkShardHeartbeatStatus failed \\(of child = 1\\)");
}

TEST_F(SrcMngrDeathTest, AnIntolerableUnrecoverableAlertEndsTheProcessWithStatusFour) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    buildThree();
    allEstablished();
    SyncerAlert* alert = syncer_alert_control::factory::cross_slot_error("set", "k", f[0]->srcAddr, mngr->mCcsUid);
    // The alert is acted on while the main loop is pumped, so the statement has to pump for the
    // exit to happen. The condition is never true, and the 10 seconds bound the child's run if no
    // exit comes.
    EXPECT_EXIT(
        {
            f[0]->report(MSG_alert, alert);
            pumpUntil(main, [] { return false; }, std::chrono::seconds(10));
        },
        ::testing::ExitedWithCode(4), "got alert");
    delete alert;
}

TEST_F(SrcMngrDeathTest, AStopOutsideSyncEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    buildThree();
    allEstablished();
    // After establishment the source is not yet in sync, so there is no position to keep for the
    // next run, and the shutdown ends the process with status 0.
    EXPECT_EXIT(order(ACTION_shutdown), ::testing::ExitedWithCode(0),
                "exiting due to shutdown, psync info is unavailable for next run");
}

}  // namespace
