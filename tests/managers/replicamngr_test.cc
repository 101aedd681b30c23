// The replica-of main manager on a thread of its own, over real replica-of source managers whose
// shard syncers are scripted fakes, with real redis-server sources and destination (a scripted
// source for a two-shard map, a relaying proxy where the destination must refuse "flushall"): the
// psync attempt of the whole tree and its fallback, the full synchronisation with its flush,
// gradual source mode, and the restart that forgets the psync decision.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_globals.h"
#include "tests/managers/srcmngr_fixture.h"
#include "runtime/msg_int.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/server_info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_replica_main_mngr.h"
#include "tests/support/wait.h"

using namespace testsupport;

namespace {

// The managers' clock as these tests set it, read by the manager's thread.
std::atomic<int64_t> s_now{1000000};
int64_t testNow() { return s_now.load(); }
// Moves the test clock instead of blocking, so a pause the manager takes through this hook costs
// no real time. The counter is atomic because the test thread moves it too.
void testSleep(uint32_t secs) { s_now += secs; }

// A fake shard syncer that goes through every step when asked; `psync` is its answer to
// ACTION_try_psync (MSG_NONE: none).
FakeShardSyncer::Script flowScript(uint32_t psync) {
    FakeShardSyncer::Script s;
    s.answers[ACTION_connect] = {MSG_connected};
    // With MSG_NONE the map gets no entry for ACTION_try_psync, so the fake stays silent until the
    // test reports an answer by hand.
    if (psync != MSG_NONE) s.answers[ACTION_try_psync] = {psync};
    s.answers[ACTION_try_full_sync] = {MSG_rdb_ready};
    // One order yields two reports, first the transfer and then live feeding, so a source reaches
    // its final state without a second order.
    s.answers[ACTION_rdb_feed] = {MSG_rdb_feeding, MSG_feeding};
    s.answers[ACTION_feed] = {MSG_feeding};
    return s;
}

// Call order matters here: tests change cfg and add their sources first, then call start(), which
// launches the manager and fills `children`. Only after that can firstFrom() and fakeOf() be used.
// The tests rely on children[k] being the source with uid k + 1.
class ReplicaMngrFlows : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        // The 5 is the second part of the store keys read further down, such as replica_src:5:1:1
        // for source 1, shard 1.
        ccs_uid_init(&cfg.bdb_uid, 5);
        s_now = 1000000;
        // The clock is replaced before the manager's thread exists, so that thread runs on test
        // time from its first reading.
        mngr_set_clock(testNow, testSleep);
        ASSERT_TRUE(dst.start());
        ASSERT_EQ(cfg.setDestination(url(dst).c_str()), 1);
    }
    void TearDown() override {
        // The manager goes first: its thread uses the hook, the clock and cfg, which are taken
        // away below. `mngr` is null here when a test never started a manager or has already
        // stopped it.
        TestReplicaMainMngr::stop(mngr, &thread);
        TestReplicaMainMngr::beforeLoop = nullptr;
        mngr_set_clock(nullptr, nullptr);
        GlobalCTX::st_config = mSavedConfig;
    }

    // Source `uid` on its own redis-server (one shard) whose fakes follow `script`.
    void addSource(uint32_t uid, const FakeShardSyncer::Script& script) {
        servers.push_back(std::make_unique<RedisServer>());
        ASSERT_TRUE(servers.back()->start());
        addSourceUrl(uid, url(*servers.back()), script);
    }
    // Source `uid` with a map of `n` shards from a scripted source.
    void addShardedSource(uint32_t uid, size_t n, const FakeShardSyncer::Script& script) {
        scripted.push_back(std::make_unique<ScriptedSource>());
        std::vector<std::pair<int, std::string>> shards;
        // Multiplying before dividing keeps the ranges adjoining and ends the last one at slot
        // 16383. For n = 2 the texts are "0-8191" and "8192-16383"; for n = 3 they are "0-5460",
        // "5461-10921" and "10922-16383".
        for (size_t i = 0; i < n; ++i)
            shards.emplace_back((int)i + 1, std::to_string(i * 16384 / n) + "-" + std::to_string((i + 1) * 16384 / n - 1));
        scripted.back()->srv.onExact({"info", "shard_list"}, shardList(shards));
        // The URL form with a user name is needed, because that is the one for which the shard map
        // comes from the answer scripted above.
        addSourceUrl(uid, scripted.back()->url(true), script);
    }
    void addSourceUrl(uint32_t uid, const std::string& u, const FakeShardSyncer::Script& script) {
        auto a = std::make_unique<ServerAddrInfo>();
        ASSERT_EQ(a->parseUrl(u.c_str()), 1) << u;
        // The scripted source's URL carries "-" as its password; cutting it to an empty string
        // keeps the user name and configures no password.
        if (std::string(a->psw) == "-") a->psw[0] = '\0';
        a->uid = uid;
        // Ownership passes to cfg here, so the uid and password have to be settled before this
        // line.
        cfg.sources[uid] = std::move(a);
        // The script is filed under the uid and has to be there before start(), when the manager
        // begins building shard syncers.
        maker.setSourceScript(uid, script);
    }
    // Starts the manager; `positions`: as if psync positions had been loaded.
    void start(bool positions) {
        // The hook is stored in a static and outlives this call, so `positions` is captured by
        // value. It must be set before launch() to take effect before the manager's loop runs.
        TestReplicaMainMngr::beforeLoop = [positions](TestReplicaMainMngr* m) { m->mHavePsyncInfo = positions; };
        mngr = TestReplicaMainMngr::launch(&thread);
        ASSERT_NE(mngr, nullptr);
        // The list belongs to the manager's side, so it is copied through call() and not read
        // directly. Later lookups use this copy.
        mngr->call([&] { children = mngr->mChildren; });
    }
    // Everything the manager posted to itself before now has been handled.
    void settle() {
        // The count is taken before the marker is posted, so the wait ends on this marker and not
        // on an earlier one. Messages that handlers post after the marker was queued are not
        // covered; a caller that needs those settles twice.
        const size_t before = mngr->count(MSG_consistent_answer);
        MSGRecipient::postMsg(mngr, MSG_consistent_answer, mngr, nullptr);
        ASSERT_TRUE(waitFor([&] { return mngr->count(MSG_consistent_answer) > before; }, std::chrono::seconds(10)));
    }
    // Position of the first record of `msg` from source manager `child` (index in children).
    size_t firstFrom(uint32_t msg, size_t child) {
        // Works on the manager's record of handled messages. The result is a position in that
        // record, so two results compare as "earlier" and "later". SIZE_MAX for "not found" makes
        // a less-than check fail when its left side never happened.
        auto s = mngr->seen();
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i].msg == msg && s[i].sender == children[child]) return i;
        return SIZE_MAX;
    }
    FakeShardSyncer* fakeOf(size_t child, uint32_t shard = 1) { return maker.find(children[child], shard); }

    GlobalConfig cfg;
    RedisServer dst;
    std::vector<std::unique_ptr<RedisServer>> servers;
    std::vector<std::unique_ptr<ScriptedSource>> scripted;
    FakeSyncerMaker maker;
    // Set by start() and given up through stop(). A test that stops the manager itself must null
    // this, or TearDown would stop it again.
    TestReplicaMainMngr* mngr = nullptr;
    std::thread thread;
    std::vector<MSGRecipient*> children;

private:
    // The configuration pointer found at SetUp, put back at the end because cfg dies with the
    // fixture.
    GlobalConfig* mSavedConfig = nullptr;
};

// Source 1 could continue from its position and source 2 could not. One source that cannot
// continue sends both through the full synchronisation.
TEST_F(ReplicaMngrFlows, FeedReadyAndRdbReadyMakeOneFullSynchronisationOfBoth) {
    addSource(1, flowScript(MSG_feed_ready));
    addShardedSource(2, 2, flowScript(MSG_rdb_ready));
    start(true);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    EXPECT_EQ(mngr->count(ACTION_try_psync), 1u);
    EXPECT_EQ(mngr->count(ACTION_feed), 0u);
    EXPECT_EQ(mngr->count(ACTION_try_full_sync), 1u);
    EXPECT_EQ(commandCalls(dst, "flushall"), 1);
    // This includes the shard that answered MSG_feed_ready: it too gets the transfer order and
    // never the plain feed order.
    for (FakeShardSyncer* f : maker.live()) {
        EXPECT_EQ(f->count(ACTION_feed), 0u);
        EXPECT_EQ(f->count(ACTION_rdb_feed), 1u);
    }
    // One shard from source 1 and two from source 2. The check also keeps the loop above from
    // passing on an empty list.
    EXPECT_EQ(maker.live().size(), 3u);
}

TEST_F(ReplicaMngrFlows, WithoutPositionsTheFullSynchronisationFollowsTheLastConnect) {
    addSource(1, flowScript(MSG_feed_ready));
    addSource(2, flowScript(MSG_feed_ready));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    auto s = mngr->seen();
    size_t connected = 0, i = 0;
    // The loop stops one past the second MSG_connected. If the connects are records 3 and 5, i
    // ends at 6: s[5] is the last connect and s[6] is whatever the manager handled next.
    for (; i < s.size() && connected < 2; ++i) connected += s[i].msg == MSG_connected;
    // Guards the s[i] below, which would otherwise read past the end if nothing followed the last
    // connect.
    ASSERT_LT(i, s.size());
    EXPECT_EQ(s[i - 1].state, (uint32_t)st_connected);
    EXPECT_EQ(s[i].msg, (uint32_t)ACTION_try_full_sync);
    EXPECT_EQ(mngr->count(ACTION_try_psync), 0u);
    EXPECT_EQ(commandCalls(dst, "flushall"), 1);
}

TEST_F(ReplicaMngrFlows, NoFlushWhenTheConfigurationSaysSo) {
    cfg.perform_flushdb_on_full_sync = false;
    addSource(1, flowScript(MSG_NONE));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    EXPECT_EQ(commandCalls(dst, "flushall"), 0);
}

// The proxy passes commands on to the real destination except "flushall", which it refuses itself.
// The connection therefore works and the flush alone fails.
TEST_F(ReplicaMngrFlows, AFlushallRefusedTenTimesRestartsTheTree) {
    FakeRespServer proxy;
    ASSERT_TRUE(proxy.startTcp());
    proxy.relayTo(dst.host(), dst.port());
    proxy.onExact({"flushall"}, "-ERR refused\r\n");
    // Replaces the destination that SetUp configured; this has to happen before start().
    ASSERT_EQ(cfg.setDestination(("redis://127.0.0.1:" + std::to_string(proxy.port())).c_str()), 1);
    addSource(1, flowScript(MSG_NONE));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_timer_wait));
    EXPECT_EQ(proxy.requestsMatching({"flushall"}).size(), (size_t)ReplicaMainMngr::FLUSHALL_STEPS);
    // The ten refusals lead to a single MSG_dst_disconnected, which takes the tree to its timer
    // wait.
    EXPECT_EQ(mngr->count(MSG_dst_disconnected), 1u);
    EXPECT_EQ(mngr->count(MSG_rdb_feeding), 0u);  // no source was asked to transfer
    std::string internal;
    // `internal` stays empty when there is no current error, so the comparison below fails in that
    // case too.
    mngr->call([&] {
        SyncerErrors::Entry e;
        if (mngr->mErrors.getCurrent(e)) internal = e.mInternalMSG;
    });
    EXPECT_EQ(internal, "FLUSHALL failed");
}

TEST_F(ReplicaMngrFlows, GradualSourcesStartOneAfterTheOtherWithOneFlush) {
    cfg.gradual_src_mode = 1;
    for (uint32_t uid : {1u, 2u, 3u}) addSource(uid, flowScript(MSG_NONE));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    EXPECT_EQ(commandCalls(dst, "flushall"), 1);
    EXPECT_EQ(mngr->count(ACTION_try_full_sync), 1u);
    // Starts at 1 because each source is compared with the one before it: source k may report
    // MSG_rdb_ready only after source k - 1 has reached MSG_feeding.
    for (size_t k = 1; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(firstFrom(MSG_feeding, k - 1), firstFrom(MSG_rdb_ready, k));
        EXPECT_EQ(fakeOf(k)->count(ACTION_try_full_sync), 1u);
    }
}

// Source 1 answers the psync attempt by itself while the other two stay silent, which holds the
// tree half-answered for as long as the test needs.
TEST_F(ReplicaMngrFlows, GradualAfterPositionsFlushesOnlyOnceEverySourceAnswered) {
    cfg.gradual_src_mode = 1;
    addSource(1, flowScript(MSG_rdb_ready));
    addSource(2, flowScript(MSG_NONE));
    addSource(3, flowScript(MSG_NONE));
    start(true);
    ASSERT_TRUE(waitFor([&] { return mngr->count(MSG_rdb_ready) == 1; }, std::chrono::seconds(20)));
    // The checks below are about things that must not have happened, so whatever the manager
    // posted to itself after the answer has to be handled first.
    settle();
    EXPECT_EQ(mngr->seen().back().state, (uint32_t)st_try_psync);
    EXPECT_EQ(mngr->count(ACTION_rdb_feed), 0u);
    EXPECT_EQ(commandCalls(dst, "flushall"), 0);
    // The other two can continue: a full synchronisation of all three follows, gradually.
    fakeOf(1)->report(MSG_feed_ready);
    fakeOf(2)->report(MSG_feed_ready);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    // Two of the three sources could have continued, yet no feed order goes out: source 1's
    // earlier answer still decides for the whole tree.
    EXPECT_EQ(mngr->count(ACTION_feed), 0u);
    EXPECT_EQ(commandCalls(dst, "flushall"), 1);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(fakeOf(k)->count(ACTION_rdb_feed), 1u) << k;
}

TEST_F(ReplicaMngrFlows, ARestartAfterInSyncMakesAFullSynchronisation) {
    addSource(1, flowScript(MSG_feed_ready));
    start(true);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    EXPECT_EQ(mngr->count(ACTION_feed), 1u);
    EXPECT_EQ(commandCalls(dst, "flushall"), 0);
    // The record keeps growing across the restart, so the search for the timer wait starts behind
    // what the first round left.
    size_t from = mngr->seen().size();
    MSGRecipient::postMsg(mngr, MSG_src_disconnected, mngr, nullptr);
    ASSERT_TRUE(mngr->waitState(st_timer_wait, from));
    // The restart wait is measured on the test clock, so the test moves it by hand to let the tree
    // start again.
    s_now += 10;
    ASSERT_TRUE(mngr->waitState(st_in_sync, mngr->seen().size()));
    // Counts cover both rounds. The one psync attempt belongs to the first round and the one full
    // synchronisation to the second, so the restart did not try psync again although start(true)
    // had claimed positions.
    EXPECT_EQ(mngr->count(ACTION_try_psync), 1u);
    EXPECT_EQ(mngr->count(ACTION_try_full_sync), 1u);
    EXPECT_EQ(commandCalls(dst, "flushall"), 1);
}

TEST_F(ReplicaMngrFlows, ADrainCompletionOutsideTheShutdownIsIgnored) {
    addSource(1, flowScript(MSG_NONE));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    MSGRecipient::postMsg(mngr, MSG_drain_dst_completed, children[0], nullptr);
    settle();
    EXPECT_EQ(mngr->count(MSG_drain_dst_completed), 1u);
    EXPECT_EQ(mngr->seen().back().state, (uint32_t)st_in_sync);
    // Starts at 1 so that the check below fails if the lambda never stored the real size.
    size_t drained = 1;
    mngr->call([&] { drained = mngr->mDrainedSet.size(); });
    EXPECT_EQ(drained, 0u);
}

TEST_F(ReplicaMngrFlows, SignalNumbersOnTheMainLoop) {
    CapturedLog log(LVL_INFO);
    TempDir dir;
    const std::string report = dir.file("malloc_report.txt");
    // The file is filled with a letter the report is expected not to contain, so a single 'j' left
    // afterwards would show that the old text was not cut off.
    ASSERT_TRUE(dir.write("malloc_report.txt", std::string(10000, 'j')));
    const char* savedPath = BaseMainMngr::s_mallocReportPath;
    // The static points into the local `report`, so it has to be restored before this function
    // returns.
    BaseMainMngr::s_mallocReportPath = report.c_str();
    addSource(1, flowScript(MSG_NONE));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    // Posts one signal message and returns the ids of everything handled from then on, leaving out
    // the markers settle() adds. A signal that triggers nothing gives a list holding just
    // ACTION_handle_signal.
    auto signal = [&](const MSG_addintionalInfo* info) {
        const size_t from = mngr->seen().size();
        MSGRecipient::postMsg(mngr, ACTION_handle_signal, mngr, info);
        settle();
        settle();  // what the handler posted is handled too
        std::vector<uint32_t> ids;
        auto s = mngr->seen();
        for (size_t i = from; i < s.size(); ++i)
            if (s[i].msg != MSG_consistent_answer) ids.push_back(s[i].msg);
        return ids;
    };
    // A signal message without a number is handled and leads to no further action.
    EXPECT_EQ(signal(nullptr), std::vector<uint32_t>{ACTION_handle_signal});
    MSG_int sigint(SIGINT);
    EXPECT_EQ(signal(&sigint), std::vector<uint32_t>{ACTION_handle_signal});
    EXPECT_TRUE(log.contains("unexpected signal got here."));
    MSG_int sigusr1(SIGUSR1);
    EXPECT_EQ(signal(&sigusr1), (std::vector<uint32_t>{ACTION_handle_signal, ACTION_detail_report}));
    std::string text;
    ASSERT_TRUE(readFile(report, &text));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('j'), std::string::npos);
    // Started without a file: nothing to compare, the process runs on.
    MSG_int sighup(SIGHUP);
    EXPECT_EQ(signal(&sighup), (std::vector<uint32_t>{ACTION_handle_signal, ACTION_reconfigure}));
    EXPECT_TRUE(log.contains("failed to reconfig"));
    EXPECT_EQ(mngr->seen().back().state, (uint32_t)st_in_sync);
    // The log is captured only while the manager's threads run.
    TestReplicaMainMngr::stop(mngr, &thread);
    mngr = nullptr;
    // Restored only after the manager has stopped, so a running handler cannot see the path
    // change.
    BaseMainMngr::s_mallocReportPath = savedPath;
}

TEST_F(ReplicaMngrFlows, StoredPositionsAreRemovedOnceAndRetriedWhileTheStoreIsDown) {
    RedisServer::Options o;
    o.tcp = false;
    o.unixSocket = true;
    o.name = "store";
    RedisServer store(o);
    ASSERT_TRUE(store.start());
    TempDir cfgDir;
    cfg.config_path = cfgDir.path();  // no ccs-auth.conf: the store has no password
    cfg.ccsLog = true;
    cfg.ccs_unix_sock_path = store.unixPath();
    addSource(1, flowScript(MSG_NONE));
    start(false);
    ASSERT_TRUE(mngr->waitState(st_in_sync));
    struct After {
        bool result, removed, consumed, havePositions;
    };
    // Runs one removal as if positions had been loaded. mHavePsyncInfo is set to true first, so a
    // false afterwards shows that the removal cleared it.
    auto drop = [&] {
        After a{};
        mngr->call([&] {
            mngr->mHavePsyncInfo = true;
            std::vector<std::string> keys;
            a.result = mngr->dropCcsPsyncInfo(keys);
            a.removed = mngr->mPsyncInfoRemoved;
            a.consumed = mngr->mPsyncInfoConsumed;
            a.havePositions = mngr->mHavePsyncInfo;
        });
        return a;
    };
    bool removedAtConnect = false, consumedAtConnect = false;
    mngr->call([&] {
        removedAtConnect = mngr->mPsyncInfoRemoved;
        consumedAtConnect = mngr->mPsyncInfoConsumed;
        // The connect during start has already removed the positions; clearing this flag makes the
        // next drop() try the store again.
        mngr->mPsyncInfoRemoved = false;  // as after a first removal that failed
    });
    EXPECT_TRUE(removedAtConnect);
    EXPECT_TRUE(consumedAtConnect);
    store.stop();
    After down = drop();
    // A store that is down does not make the call fail. The failure shows only in
    // mPsyncInfoRemoved staying false, which is what lets a later call retry.
    EXPECT_TRUE(down.result);
    EXPECT_FALSE(down.removed);
    EXPECT_TRUE(down.consumed);
    EXPECT_FALSE(down.havePositions) << "positions that could not be removed must not be used";

    ASSERT_TRUE(store.start());
    // HSET returns 1 only for a field that did not exist, so this also proves the row held no
    // position beforehand.
    ASSERT_EQ(store.command({"hset", "replica_src:5:1:1", "psync_info", "old 1"}).integer, 1);
    After up = drop();
    EXPECT_TRUE(up.removed);
    EXPECT_EQ(store.command({"hexists", "replica_src:5:1:1", "psync_info"}).integer, 0);

    // Removed once: later connects leave the store alone.
    ASSERT_EQ(store.command({"hset", "replica_src:5:1:1", "psync_info", "new 1"}).integer, 1);
    // mPsyncInfoRemoved is now true, so this call must not touch the store, and the new field
    // survives.
    drop();
    EXPECT_EQ(store.command({"hexists", "replica_src:5:1:1", "psync_info"}).integer, 1);
}

}  // namespace

namespace {

// The shutdown drain of a tree in sync, in a forked child of the test (the servers are the
// parent's and outlive it): the process ends inside the manager with the code the drain decides.
// The log goes to standard error, where the death test reads it.
class ReplicaMngrShutdown : public ReplicaMngrFlows {
protected:
    void SetUp() override {
        // The "fast" style forks without running the program again, so the child inherits the
        // sources, servers and cfg prepared by the parent. Threads do not survive a fork, which is
        // why the manager is started inside the child.
        GTEST_FLAG_SET(death_test_style, "fast");
        ReplicaMngrFlows::SetUp();
    }
    // Two sources whose fakes drain only when the test says so; psync texts "run<uid> <uid>00".
    void twoSources() {
        addSource(1, flowScript(MSG_NONE));
        addSource(2, flowScript(MSG_NONE));
    }
    // In the child: the tree in sync, SIGTERM raised, every shard syncer asked to drain.
    void inSyncThenSigterm() {
        mStderr.level = LVL_DEBUG;
        // Set before start(), so the manager's threads log to standard error from the beginning.
        // It happens in the child, so the parent's g_log is untouched.
        g_log = &mStderr;
        start(false);
        // Printed and not asserted: an assertion failing in the child is not counted by the
        // parent, while this text appears in the death test's output.
        if (!mngr->waitState(st_in_sync)) fprintf(stderr, "never in sync\n");
        // The texts must be in place before the signal, since the drain writes them out. For k = 0
        // the text is "run1 100".
        for (size_t k = 0; k < 2; ++k) {
            fakeOf(k)->setPsyncText("run" + std::to_string(k + 1) + " " + std::to_string(k + 1) + "00");
        }
        kill(getpid(), SIGTERM);
        // Waiting for both requests ensures that what a test reports next falls inside the drain
        // and not before it.
        if (!waitFor([&] { return fakeOf(0)->count(ACTION_drain_dst) == 1 && fakeOf(1)->count(ACTION_drain_dst) == 1; },
                     std::chrono::seconds(20)))
            fprintf(stderr, "no drain requested\n");
    }
    // Keeps the child's main thread busy while the manager ends the process. If that does not
    // happen within 30 seconds the statement returns, and the death test fails because nothing
    // exited.
    static void parkForever() { waitFor([] { return false; }, std::chrono::seconds(30)); }
    static RedisServer::Options storeOptions() {
        RedisServer::Options o;
        o.tcp = false;
        o.unixSocket = true;
        o.name = "store";
        return o;
    }
    // The store on a unix socket, without a password.
    void useStore(RedisServer& store) {
        ASSERT_TRUE(store.start());
        cfg.config_path = cfgDir.path();  // no ccs-auth.conf
        cfg.ccsLog = true;
        cfg.ccs_unix_sock_path = store.unixPath();
    }

    TempDir cfgDir;

    brontel_log mStderr;
};

TEST_F(ReplicaMngrShutdown, SigtermInSyncExitsOnlyAfterEveryDrainWithThePositionsWritten) {
    twoSources();
    // The expression fixes the order of the output: the mark printed after the first drain must
    // come before the status writing and the exit. The [^\n]* parts keep a row's key and its
    // position on the same log line.
    EXPECT_EXIT(
        {
            inSyncThenSigterm();
            fakeOf(0)->report(MSG_drain_dst_completed);
            if (waitFor([&] { return mngr->count(MSG_drain_dst_completed) == 1; }, std::chrono::seconds(20)))
                fprintf(stderr, "MARK one source drained, still running\n");
            fakeOf(1)->report(MSG_drain_dst_completed);
            parkForever();
        },
        ::testing::ExitedWithCode(0),
        "MARK one source drained, still running(.|\n)*got MSG_drain_dst_completed now performing updateStatus"
        "(.|\n)*replica_src:5:1:1: [^\n]*psync_info run1 100(.|\n)*replica_src:5:2:1: [^\n]*psync_info run2 200"
        "(.|\n)*TEMP: done writing status to ccs(.|\n)*Sending EXIT event status = 0 data = 'drain dst complete'");
}

TEST_F(ReplicaMngrShutdown, ADrainTimeOutExitsOne) {
    twoSources();
    // Neither fake reports anything. The clock jumps five seconds past the drain limit, and the
    // exit code is 1, unlike the failure case below, which ends with 0.
    EXPECT_EXIT(
        {
            inSyncThenSigterm();
            s_now += RecipientsMngr::DEFAULT_DRAIN_TIMEOUT_SECS + 5;
            parkForever();
        },
        ::testing::ExitedWithCode(1),
        "Sending EXIT event status = 1 data = 'exiting due to shutdown, psync info is unavailable for next run'");
}

TEST_F(ReplicaMngrShutdown, AFailureDuringTheDrainExitsZeroWithoutPositions) {
    twoSources();
    // Source 1 has drained but source 2 disconnects. One source's loss ends the drain for the
    // whole tree, and the exit text says there are no positions for the next run.
    EXPECT_EXIT(
        {
            inSyncThenSigterm();
            fakeOf(0)->report(MSG_drain_dst_completed);
            fakeOf(1)->report(MSG_src_disconnected);
            parkForever();
        },
        ::testing::ExitedWithCode(0),
        "got MSG_src_disconnected from BaseSrcMngr:2 during the shutdown drain(.|\n)*"
        "Sending EXIT event status = 0 data = 'exiting due to shutdown, psync info is unavailable for next run'");
}

TEST_F(ReplicaMngrShutdown, WithAStoreTheDrainLeavesThePositionsForTheNextRun) {
    RedisServer store(storeOptions());
    useStore(store);
    twoSources();
    EXPECT_EXIT(
        {
            inSyncThenSigterm();
            fakeOf(0)->report(MSG_drain_dst_completed);
            fakeOf(1)->report(MSG_drain_dst_completed);
            parkForever();
        },
        ::testing::ExitedWithCode(0),
        "now performing updateStatus(.|\n)*ccsWriteRedis successfully(.|\n)*TEMP: done writing status to ccs(.|\n)*"
        "Sending EXIT event status = 0 data = 'drain dst complete'");
    // Read by the parent after the child has ended, so the positions really outlived the process
    // that wrote them.
    EXPECT_TRUE(store.command({"hget", "replica_src:5:1:1", "psync_info"}).is("run1 100"));
    EXPECT_TRUE(store.command({"hget", "replica_src:5:2:1", "psync_info"}).is("run2 200"));
}

TEST_F(ReplicaMngrShutdown, Sigusr2DuringTheDrainRemovesThePositionsAfterWritingThem) {
    RedisServer store(storeOptions());
    useStore(store);
    // A source row is no shard row: its field stays.
    ASSERT_EQ(store.command({"hset", "replica_src:5:1", "psync_info", "not a shard row"}).integer, 1);
    twoSources();
    // The first ACTION_shutdown comes from SIGTERM and the second from SIGUSR2. The child waits
    // for the second before reporting the drains, since otherwise the process could exit before
    // SIGUSR2 had been handled.
    EXPECT_EXIT(
        {
            inSyncThenSigterm();
            kill(getpid(), SIGUSR2);
            waitFor([&] { return mngr->count(ACTION_shutdown) == 2; }, std::chrono::seconds(20));
            fakeOf(0)->report(MSG_drain_dst_completed);
            fakeOf(1)->report(MSG_drain_dst_completed);
            parkForever();
        },
        ::testing::ExitedWithCode(0),
        "now performing updateStatus(.|\n)*ccsWriteRedis successfully(.|\n)*TEMP: done writing status to ccs(.|\n)*"
        "Sending EXIT event status = 0 data = 'drain dst complete'");
    // Written with the final status (its "last_update"), then removed again.
    for (const char* row : {"replica_src:5:1:1", "replica_src:5:2:1"}) {
        // "last_update" shows that the row was written at all; without it, a missing psync_info
        // could just mean that nothing was ever stored.
        EXPECT_EQ(store.command({"hexists", row, "last_update"}).integer, 1) << row;
        EXPECT_EQ(store.command({"hexists", row, "psync_info"}).integer, 0) << row;
    }
    // One HDEL for each of the two shard rows, and none for the source row planted above.
    EXPECT_EQ(commandCalls(store, "hdel"), 2);
    EXPECT_EQ(store.command({"hexists", "replica_src:5:1", "psync_info"}).integer, 1);
}

}  // namespace
