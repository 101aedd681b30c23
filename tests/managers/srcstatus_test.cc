// The replica-of source manager over fake shard syncers: psync retries of a shard that drained
// alone (driven by the injected clock), drains and their time-outs, the status rules and the
// source row, the collection of the store writes with one metrics batch, the detailed report, the
// store loads against a real store (unix socket, requirepass) and a scripted one answering nils
// and errors, and the replica-of start of a source (psync, full and gradual synchronisation).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "infra/dogstatsd.h"
#include "managers/ReplicaSrcMngr.h"
#include "servers/SyncerAlert.h"
#include "servers/ccs_access.h"
#include "tests/managers/srcmngr_fixture.h"
#include "tests/servers/store_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/udp_listener.h"

using namespace testsupport;

namespace {

class SrcStatus : public SrcMngrTestT<ReplicaSrcMngr> {
protected:
    // `n` shards, all established and connected, the source in sync with every shard feeding.
    void buildInSync(size_t n) {
        // Established and connected go through the manager's own barriers; the state and the
        // feeding set are then forced, without playing a psync or a full synchronisation. The
        // ReplicaSrcFlows tests below take the real path.
        buildShards(n);
        for (size_t i = 0; i < n; ++i) report(i, MSG_established);
        for (size_t i = 0; i < n; ++i) report(i, MSG_connected);
        mngr->setState(st_in_sync);
        for (FakeShardSyncer* x : f) RecipientsMngr::moveToSet(x, &mngr->mFeedingSet);
    }
    IShardSyncer* s(size_t i) { return f[i]; }
    // The fake `i` reports these ingress counts (and zero for the rest).
    void setIngress(size_t i, uint64_t bytes, uint64_t decompressed) {
        SyncerStat st;
        st.srcStats.ingress_bytes = bytes;
        st.srcStats.ingress_bytes_decompressed = decompressed;
        f[i]->setStats(st);
    }
    // Ticks once at `at` and delivers what the tick posted.
    void tickAt(int64_t at) {
        // The manager's time is g_fakeNow, so two calls with the same value are two ticks within
        // one second. Tests rely on this where one tick handles one late drain.
        g_fakeNow = at;
        mngr->onTimer();
        pumpQueued(main);
    }
    // How many messages `msg` the fake `i` has handled, once everything posted has been.
    size_t got(size_t i, uint32_t msg) {
        // The count is taken after settle(), because a fake may handle a message later than it was
        // posted; a zero read earlier would prove nothing.
        settle();
        return f[i]->count(msg);
    }
    // Looking up with [] adds a missing field as empty text, so a field that was not written reads
    // as "". Where presence matters, a test has to ask fields.count() before it calls row().
    const std::string& row(const char* field) { return mngr->mCcsTable.fields[field]; }
};

// ---- Psync retries ----

TEST_F(SrcStatus, PsyncRetriesGrowTheirIntervalAndEndByKind) {
    struct Case {
        const char* name;
        bool unbounded;  // a peer source's configuration
    };
    for (const Case& c : {Case{"replica-of", false}, Case{"unbounded", true}}) {
        SCOPED_TRACE(c.name);
        buildInSync(2);
        mngr->mConfig->unboundedPsyncRetries = c.unbounded;
        // Shard 1 drains alone and completes at T: its retry is scheduled with interval 5.
        report(0, MSG_src_disconnect_recovering);
        EXPECT_EQ(f[0]->mGroup, &mngr->mDrainingSet);
        const int64_t T = g_fakeNow;
        // A shard that finishes its own drain moves to mPsyncRetrySet, loses its drain clock and
        // gets a record with one attempt, timed from now.
        report(0, MSG_drain_dst_completed);
        EXPECT_EQ(f[0]->mGroup, &mngr->mPsyncRetrySet);
        EXPECT_EQ(mngr->mDrainStartTimes.count(s(0)), 0u);
        EXPECT_EQ(mngr->mPsyncRetries.at(s(0)).attempts, 1u);
        // The interval must have passed completely: with 5 seconds, T + 5 is not due and T + 6 is.
        // After that order the shard is left alone until it reports a failure, so T + 7 adds
        // nothing.
        tickAt(T + 5);
        EXPECT_EQ(got(0, ACTION_try_psync_recover), 0u) << "not at T + 5";
        tickAt(T + 6);
        ASSERT_TRUE(fakeGot(0, ACTION_try_psync_recover, 1));
        tickAt(T + 7);
        EXPECT_EQ(got(0, ACTION_try_psync_recover), 1u) << "one retry per attempt";

        // Each failure counts one attempt; every fifth grows the interval by 5 up to 30.
        size_t retries = 1;
        for (uint32_t attempts = 2; attempts <= 31; ++attempts) {
            SCOPED_TRACE(attempts);
            CapturedLog log(LVL_INFO);
            report(0, MSG_sync_failed);
            // Without unbounded retries the source gives up on the failure that would start
            // attempt 21: it reports MSG_src_disconnected and leaves the interval at 25, the value
            // set at attempt 20.
            if (!c.unbounded && attempts == 21) {
                EXPECT_EQ(parent.count(MSG_src_disconnected), 1u);
                EXPECT_EQ(mngr->mPsyncRetries.at(s(0)).interval, 25u);
                break;
            }
            // The interval is 5 * (attempts / 5 + 1) in whole numbers, cut at 30: attempt 4 gives
            // 5, attempt 5 gives 10, attempt 20 gives 25, and attempt 30 would give 35 but stays
            // at 30.
            const uint32_t expected = std::min<uint32_t>(30, 5 * (attempts / 5 + 1));
            const auto& rec = mngr->mPsyncRetries.at(s(0));
            EXPECT_EQ(rec.attempts, attempts);
            EXPECT_EQ(rec.interval, expected);
            // Growth is logged at attempts 5, 10, 15, 20 and 25. Attempt 30 is a multiple of 5
            // too, but the cap was already reached at 25, so no line is expected.
            const bool grew = attempts % 5 == 0 && attempts <= 25;
            EXPECT_EQ(log.contains("increasing retry psync interval. attempts interval: " + std::to_string(expected) +
                                   " second(s)"),
                      grew);
            EXPECT_TRUE(log.contains("scheduling another psync recover for: " + std::string(f[0]->mName)));
            // The clock moves at these two attempts only, so retries goes from 1 to 2 to 3 while
            // the other failures just raise the count. Attempt 21 gets here in the unbounded case
            // alone and waits 25 seconds.
            if (attempts == 2 || attempts == 21) {
                // Retried on the first tick after the interval has passed.
                const int64_t at = g_fakeNow;
                tickAt(at + expected);
                EXPECT_EQ(got(0, ACTION_try_psync_recover), retries);
                tickAt(at + expected + 1);
                ASSERT_TRUE(fakeGot(0, ACTION_try_psync_recover, ++retries));
            }
        }
        EXPECT_EQ(parent.count(MSG_src_disconnected), c.unbounded ? 0u : 1u);
        destroy();
        parent.got.clear();
    }
}

TEST_F(SrcStatus, NoRetryDuringTheShutdownDrain) {
    buildInSync(2);
    report(0, MSG_drain_dst_completed);  // drained alone: retry scheduled
    ASSERT_EQ(mngr->mPsyncRetryTimes.count(s(0)), 1u);
    // Shard 0 already waits for a retry when the whole source is told to drain, and it gets the
    // drain order all the same. From then on the source is in st_dst_draining, where no retry may
    // be sent.
    order(ACTION_drain_dst);  // SIGTERM: the whole source drains
    EXPECT_EQ(mngr->mState, (uint32_t)st_dst_draining);
    ASSERT_TRUE(fakeGot(0, ACTION_drain_dst, 1));
    ASSERT_TRUE(fakeGot(1, ACTION_drain_dst, 1));
    // Ten seconds is beyond the first retry interval of 5, so in sync this tick would have sent
    // the retry.
    tickAt(g_fakeNow + 10);
    EXPECT_EQ(got(0, ACTION_try_psync_recover), 0u);
    report(0, MSG_drain_dst_completed);
    EXPECT_EQ(parent.count(MSG_drain_dst_completed), 0u);
    // One completion is not enough to go up; the second one fills mDrainedSet with both shards,
    // and the report is sent once.
    report(1, MSG_drain_dst_completed);
    EXPECT_EQ(parent.count(MSG_drain_dst_completed), 1u);
    EXPECT_EQ(mngr->mDrainedSet.size(), 2u);
    EXPECT_TRUE(mngr->mDrainStartTimes.empty());
}

TEST_F(SrcStatus, SyncFailureOutsideSyncForgetsEveryPositionAndGoesUp) {
    buildShards(3);
    for (size_t i = 0; i < 3; ++i) report(i, MSG_established);
    parent.got.clear();
    mngr->setState(st_try_psync);
    report(1, MSG_sync_failed);
    EXPECT_EQ(parent.count(MSG_sync_failed), 1u);
    // One shard failed, yet all three positions are reset: outside sync the source starts again as
    // a whole, so no shard may continue from an old position.
    for (FakeShardSyncer* x : f) EXPECT_EQ(x->resetPsyncCalls(), 1u);
    // In sync, a failure of a shard without a retry record restarts the tree.
    mngr->setState(st_in_sync);
    report(2, MSG_sync_failed);
    EXPECT_EQ(parent.count(MSG_src_disconnected), 1u);
    // While tearing down it is ignored.
    mngr->setState(st_destructing);
    report(2, MSG_sync_failed);
    EXPECT_EQ(parent.ids().size(), 2u);
    mngr->setState(st_in_sync);
}

// ---- Drains ----

TEST_F(SrcStatus, DrainOrderOnlyInSync) {
    buildShards(2);
    for (size_t i = 0; i < 2; ++i) report(i, MSG_established);
    // In st_connected the order has no effect at all: no new state, no clock, no regrouping and no
    // message to a shard. A clock started here would later time out with no drain running.
    mngr->setState(st_connected);
    order(ACTION_drain_dst);
    EXPECT_EQ(mngr->mState, (uint32_t)st_connected);
    EXPECT_TRUE(mngr->mDrainStartTimes.empty());
    EXPECT_TRUE(mngr->mDrainingSet.empty());
    EXPECT_EQ(got(0, ACTION_drain_dst) + got(1, ACTION_drain_dst), 0u);
}

TEST_F(SrcStatus, DrainTimeOutsByState) {
    struct Case {
        const char* name;
        bool shutdownDrain;  // ACTION_drain_dst, else two shards drain alone
        uint32_t up;         // what the main manager gets per time-out
    };
    for (const Case& c : {Case{"shutdown drain", true, MSG_drain_dst_timeout},
                          Case{"single shard drains", false, MSG_src_disconnected}}) {
        SCOPED_TRACE(c.name);
        buildInSync(3);
        const int64_t start = g_fakeNow;
        if (c.shutdownDrain) {
            order(ACTION_drain_dst);
        } else {
            report(0, MSG_src_disconnect_recovering);
            report(2, MSG_src_disconnect_recovering);
            EXPECT_EQ(mngr->mState, (uint32_t)st_in_sync);
        }
        // Both cases arrive at two running clocks: the shutdown drain starts three and one
        // completes, the other case starts just two. The rest of the test can then be common.
        if (c.shutdownDrain) report(1, MSG_drain_dst_completed);  // one shard finishes in time
        ASSERT_EQ(mngr->mDrainStartTimes.size(), 2u);
        tickAt(start + 22);
        EXPECT_EQ(parent.count(c.up), 0u);
        tickAt(start + 23);  // both are late in the same second: one per tick
        pumpQueued(main);
        EXPECT_EQ(parent.count(c.up), 1u);
        // Same second, next tick: the second late drain is handled now. A late shutdown drain
        // reports MSG_drain_dst_timeout, while a late shard that drained alone makes the source
        // report MSG_src_disconnected.
        tickAt(start + 23);
        pumpQueued(main);
        EXPECT_EQ(parent.count(c.up), 2u);
        EXPECT_TRUE(mngr->mDrainStartTimes.empty());
        destroy();
        parent.got.clear();
    }
}

// ---- Status rules and the source row ----

TEST_F(SrcStatus, StatusRulesOfTheRowAndTheRefresh) {
    struct Case {
        const char* name;
        std::vector<int> sets;  // per shard: 0 feeding, 1 draining, 2 connected, 3 RDB-ready, 4 RDB-feeding
        bool gradual;
        const char* refreshed;
        const char* updated;
    };
    // Feeding and draining shards together count as in sync. A connected shard makes the source
    // out-of-sync, unless the source is gradual and another shard already feeds, which is
    // "syncing". With an RDB-ready shard the two methods differ: the refresh says out-of-sync, the
    // row update says syncing.
    const std::vector<Case> cases = {
        {"feeding, draining, connected", {0, 1, 2}, false, "out-of-sync", "out-of-sync"},
        {"the same, gradual", {0, 1, 2}, true, "syncing", "syncing"},
        {"all connected, gradual", {2, 2, 2}, true, "out-of-sync", "out-of-sync"},
        {"feeding and draining", {0, 1, 1}, false, "in-sync", "in-sync"},
        {"an RDB-ready shard counts only in the row", {3, 0, 4}, false, "out-of-sync", "syncing"},
        {"RDB feeding and feeding", {4, 0, 4}, false, "syncing", "syncing"},
    };
    buildShards(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The positions in this array are the numbers used in Case::sets, so both must change
        // together.
        RecipientSet* sets[] = {&mngr->mFeedingSet, &mngr->mDrainingSet, &mngr->mConnectedSet, &mngr->mRdbReadySet,
                                &mngr->mRdbFeedingSet};
        for (size_t i = 0; i < 3; ++i) RecipientsMngr::moveToSet(f[i], sets[c.sets[i]]);
        mngr->setState(c.gradual ? st_gradual_fullsync : st_in_rdb);
        mngr->refreshReflectedState("1700000000");
        EXPECT_EQ(row("status"), c.refreshed);
        EXPECT_EQ(row("last_update"), "1700000000");
        EXPECT_EQ(row("total_shards"), "3");
        // The refresh above was checked on the source's row; updateCCSTable() also stamps the
        // shard rows, which is why a shard's last_update carries the second time.
        mngr->updateCCSTable("1700000001", false);
        EXPECT_EQ(row("status"), c.updated);
        EXPECT_EQ(f[0]->mCcsTable.fields["last_update"], "1700000001");
    }
}

TEST_F(SrcStatus, RowSumsTheShardsAndShowsTheWorstError) {
    buildShards(3);
    EXPECT_EQ(mngr->mCcsTable.key, "replica_src:5:1");
    // The fields are combined in different ways: transferred bytes are added (10 + 20 + 30 = 60),
    // while the lag is the largest of 7, 30 and 2. The sizes of 0 belong to shards whose transfer
    // has not begun.
    const uint64_t sizes[] = {100, 0, 0}, lags[] = {7, 30, 2};
    for (size_t i = 0; i < 3; ++i) {
        SyncerStat st;
        st.srcStats.rdb_size = sizes[i];
        st.srcStats.rdb_transferred = 10 * (i + 1);
        st.srcStats.ingress_bytes = 1000 * (i + 1);
        st.srcStats.ingress_bytes_decompressed = 2000 * (i + 1);
        st.dstStats.dst_lag = lags[i];
        f[i]->setStats(st);
    }
    mngr->mIngressBytesBase = 5;
    mngr->mIngressBytesDecompressedBase = 6;

    // No error anywhere: both error fields are there, empty.
    mngr->updateCCSTable("1", false);
    ASSERT_EQ(mngr->mCcsTable.fields.count("last_error"), 1u);
    ASSERT_EQ(mngr->mCcsTable.fields.count("internal_error"), 1u);
    EXPECT_EQ(row("last_error"), "");
    EXPECT_EQ(row("internal_error"), "");
    EXPECT_EQ(row("rdb_size"), "100");
    EXPECT_EQ(row("rdb_transferred"), "60");
    EXPECT_EQ(row("lag_dst"), "30");
    EXPECT_EQ(row("lag"), "30");
    EXPECT_EQ(row("lag_src"), "0");
    // The row adds the base to the sum of the shards: 1000 + 2000 + 3000 + 5 = 6005, and likewise
    // 12000 + 6 for the decompressed count.
    EXPECT_EQ(row("ingress_bytes"), "6005");
    EXPECT_EQ(row("ingress_bytes_decompressed"), "12006");
    EXPECT_EQ(row("url"), "127.0.0.1:" + std::to_string(source.srv.port()));
    // The summed statistics leave the bases to the row.
    EXPECT_EQ(mngr->mSyncerStat.srcStats.ingress_bytes, 6000u);
    EXPECT_EQ(mngr->mSyncerStat.srcStats.ingress_bytes_decompressed, 12000u);
    EXPECT_EQ(mngr->mSyncerStat.dstStats.dst_lag, 30u);
    EXPECT_EQ(std::string(mngr->mSyncerStat.srcStats.psync_run_id), "?");

    // Gradual: shards whose transfer has not started count with the first one's size.
    mngr->setState(st_gradual_fullsync);
    // Shard 0 reports a size of 100 and the two others 0, so each of those is taken as 100 as well
    // and the estimate is 300. The total is computed afresh on this update; adding to the old
    // value would give 400.
    mngr->updateCCSTable("2", false);
    EXPECT_EQ(row("rdb_size"), "300");
    EXPECT_EQ(mngr->mSyncerStat.srcStats.rdb_size, 300u);

    // The most severe shard error shows, whatever its place in the child order.
    f[0]->setTopError(SyncerErrors::Entry(11, 1, "general-error", "first shard"));
    // The first argument is the priority, and the greater one wins: 11 from the first shard beats
    // 10 from the third, although the third comes later. Further down the manager's own 49 beats
    // both.
    f[2]->setTopError(SyncerErrors::Entry(10, 2, "connection-error", "third shard"));
    mngr->updateCCSTable("3", false);
    EXPECT_EQ(row("last_error"), "general-error");
    EXPECT_EQ(row("internal_error"), "first shard");
    // The manager's own worse error wins.
    mngr->mErrors.add(SyncerErrors::Entry(49, 256, "encryption-error", "own"));
    mngr->updateCCSTable("4", false);
    EXPECT_EQ(row("last_error"), "encryption-error");
}

TEST_F(SrcStatus, ASourceRowKeepsItsCountersAcrossARestart) {
    buildShards(2);
    setIngress(0, 100, 250);
    setIngress(1, 100, 250);
    mngr->updateCCSTable("1", false);
    EXPECT_EQ(row("ingress_bytes"), "200");
    order(ACTION_destruct);
    ASSERT_TRUE(waitParent(MSG_destruct_performed));
    // The new syncers count from 0, so the 2 * 100 bytes and 2 * 250 decompressed bytes of the old
    // ones have to live on in the bases. Without that the row would fall back to 0 after a
    // restart.
    mngr->reInit(mngr->mConfig);
    ASSERT_EQ(fakes().size(), 2u);  // new shard syncers, counting from 0
    mngr->updateCCSTable("2", false);
    EXPECT_EQ(row("ingress_bytes"), "200");
    EXPECT_EQ(row("ingress_bytes_decompressed"), "500");
}

TEST_F(SrcStatus, CollectionListsTheRowsAndScriptsWithOneMetricsBatch) {
    UdpListener statsd;
    ASSERT_TRUE(statsd.start());
    DogstatsdContext metrics((uint16_t)statsd.port());
    buildShards(2);
    f[1]->setScriptArgs({"EVALSHA", "abc", "0", "replica_src", "5:1:2"});
    mngr->updateCCSTable("9", true);
    std::vector<std::vector<std::string>> lists;
    mngr->collectCCSUpdates(lists, &metrics);
    // Four lists: the source row, two shard rows, and the script of fake 1, the one shard that was
    // given a script here. The rows come first and the script last.
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0][0], "hmset");
    EXPECT_EQ(lists[0][1], "replica_src:5:1");
    EXPECT_EQ(lists[1][1], "replica_src:5:1:1");
    EXPECT_EQ(lists[2][1], "replica_src:5:1:2");
    EXPECT_EQ(lists[3][0], "EVALSHA");
    // The shard rows carry the psync text when asked for.
    const auto& shardRow = lists[1];
    bool psync = false;
    // A list is the command, the key, then fields and values in turn, so the search starts at 2
    // and steps by 2; the bound i + 1 keeps the value's index inside the list.
    for (size_t i = 2; i + 1 < shardRow.size(); i += 2) psync |= shardRow[i] == "psync_info" && shardRow[i + 1] == "? 0";
    EXPECT_TRUE(psync);
    // Both shards' gauges left in one datagram, when the batch closed.
    ASSERT_TRUE(statsd.waitForDatagrams(1, std::chrono::seconds(5)));
    ASSERT_EQ(statsd.count(), 1u);
    EXPECT_EQ(statsd.lines().size(), 2u);
    EXPECT_NE(statsd.datagrams()[0].find(FakeShardSyncer::GAUGE), std::string::npos);
    // Without a metrics context the same lists come.
    lists.clear();
    mngr->collectCCSUpdates(lists, nullptr);
    EXPECT_EQ(lists.size(), 4u);
    EXPECT_EQ(f[0]->metricsCalls(), 2u);
    // Without a store the rows go to the log.
    CapturedLog log;
    mngr->logCCSlikeUpdate();
    EXPECT_TRUE(log.contains(std::string(mngr->mName) + " ccs-like status: replica_src:5:1: "));
    EXPECT_TRUE(log.contains(std::string(f[1]->mName) + " ccs-like status: replica_src:5:1:2: "));
}

TEST_F(SrcStatus, DetailedReportOfTheSource) {
    buildShards(2);
    // The two shards go into two different sets, so neither barrier is complete: the state remains
    // st_clean, and the report lists just the two sets that have members.
    report(0, MSG_established);
    report(1, MSG_connected);
    mngr->mErrors.add(SyncerErrors::Entry(10, 2, "connection-error", "own error"));
    f[1]->addHistoryError(SyncerErrors::Entry(11, 8, "general-error", "shard error"));
    Json::Value r;
    mngr->fillDetailedReport(r);
    EXPECT_FALSE(r["SSL"].asBool());  // no TLS, although the source has no password
    EXPECT_EQ(r["Compression"].asUInt(), 0u);
    EXPECT_EQ(r["Name"].asString(), mngr->mName);
    EXPECT_EQ(r["mState"].asString(), "st_clean");
    EXPECT_EQ(r["mChildren__size"].asUInt(), 2u);
    ASSERT_EQ(r["sets"].size(), 2u);
    EXPECT_EQ(r["sets"][0]["name"].asString(), "Established");
    EXPECT_EQ(r["sets"][1]["name"].asString(), "Connected");
    EXPECT_EQ(r["sets"][1]["count"].asUInt(), 1u);
    EXPECT_FALSE(r["mSrcCtx"].asString().empty());
    ASSERT_EQ(r["shardSyncers"].size(), 2u);
    EXPECT_EQ(r["shardSyncers"][0]["name"].asString(), f[0]->mName);
    EXPECT_TRUE(r["shardSyncers"][0]["LastHeartbeat"].isUInt64());
    EXPECT_EQ(r["shardSyncers"][0]["errors"].size(), 0u);
    ASSERT_EQ(r["shardSyncers"][1]["errors"].size(), 1u);
    EXPECT_EQ(r["shardSyncers"][1]["errors"][0]["mInternalMSG"].asString(), "shard error");
    EXPECT_EQ(r["shardSyncers"][1]["errors"][0]["mPriority"].asUInt(), 11u);
    // The size is checked first, because size() - 1 on an empty array would wrap around in
    // unsigned arithmetic. The entry added above is expected in the last place.
    ASSERT_GE(r["errors"].size(), 1u);
    EXPECT_EQ(r["errors"][r["errors"].size() - 1]["mExternalMSG"].asString(), "connection-error");
    // A source reached over TLS says so.
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    // The context is lent to the manager for this report only; the pointer is taken back before
    // SSL_CTX_free() so that the manager's own teardown does not meet a freed context.
    mngr->mSslCtx = tls;
    Json::Value t;
    mngr->fillDetailedReport(t);
    EXPECT_TRUE(t["SSL"].asBool());
    mngr->mSslCtx = nullptr;
    SSL_CTX_free(tls);
}

// ---- Store loads ----

using SrcStatusStore = WithStoreT<SrcStatus>;

TEST_F(SrcStatusStore, InitialDataFromTheStore) {
    struct Case {
        const char* name;
        const char* counters[2];  // null: not stored
        const char* psync[2];
        bool result;
        const char* line;  // expected in the log
        const char* after[2];
    };
    // The result is true only when both shards have a position that parses. A failing shard does
    // not undo the other: in the last two cases "run1 100" stays loaded for the first shard while
    // the second remains at "? 0".
    const std::vector<Case> cases = {
        {"nothing stored", {nullptr, nullptr}, {nullptr, nullptr}, false, "no ingress_bytes data", {"? 0", "? 0"}},
        {"both positions", {"111", "222"}, {"run1 100", "run2 200"}, true, nullptr, {"run1 100", "run2 200"}},
        {"second missing", {"111", "222"}, {"run1 100", nullptr}, false, "no psync_info for shard",
         {"run1 100", "? 0"}},
        {"unparsable text", {"111", "222"}, {"run1 100", "garbage"}, false,
         "error while parsing psync_info of shard", {"run1 100", "? 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The passes reuse the same keys, so values from the previous one must go.
        store->command({"FLUSHALL"});
        buildShards(2);
        const std::string src = mngr->mCcsTable.key;
        if (c.counters[0] != nullptr) put(src, "ingress_bytes", c.counters[0]);
        if (c.counters[1] != nullptr) put(src, "ingress_bytes_decompressed", c.counters[1]);
        for (size_t i = 0; i < 2; ++i)
            if (c.psync[i] != nullptr) put(f[i]->mCcsTable.key, "psync_info", c.psync[i]);
        // The values 7 and 8 show that a counter absent from the store leaves its base untouched
        // instead of zeroing it.
        mngr->mIngressBytesBase = 7;
        mngr->mIngressBytesDecompressedBase = 8;
        CapturedLog log;
        EXPECT_EQ(mngr->ccsGetInitialData(ccs), c.result);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.contents();
        }
        EXPECT_TRUE(log.contains("Reading psync for : " + f[0]->mCcsTable.key));
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(f[i]->psyncText(), c.after[i]) << i;
        EXPECT_EQ(mngr->mIngressBytesBase, c.counters[0] != nullptr ? 111u : 7u);
        EXPECT_EQ(mngr->mIngressBytesDecompressedBase, c.counters[1] != nullptr ? 222u : 8u);
        destroy();
    }
}

TEST_F(SrcStatusStore, WrittenRowsAreAcceptedAndTheCountersLoadBack) {
    buildShards(2);
    setIngress(0, 40, 90);
    f[1]->setPsyncText("run-b 77");
    mngr->mIngressBytesBase = 2;
    mngr->updateCCSTable("1700000005", true);
    std::vector<std::vector<std::string>> lists;
    mngr->collectCCSUpdates(lists, nullptr);
    ASSERT_EQ(lists.size(), 3u);
    for (const auto& l : lists) {
        // The lengths are passed along so that a value with a space, such as "run-b 77", stays a
        // single argument. The pointers refer to the strings in l, which must stay unchanged until
        // the call returns.
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const std::string& a : l) {
            argv.push_back(a.c_str());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(redisCommandArgv(ccs, (int)argv.size(), argv.data(), lens.data()));
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
        freeReplyObject(r);
    }
    const std::string src = mngr->mCcsTable.key;
    EXPECT_TRUE(store->command({"HGET", src, "url"}).is("127.0.0.1:" + std::to_string(source.srv.port())));
    EXPECT_TRUE(store->command({"HGET", src, "ingress_bytes"}).is("42"));
    EXPECT_TRUE(store->command({"HGET", f[1]->mCcsTable.key, "psync_info"}).is("run-b 77"));
    // The next run starts from what was stored.
    mngr->mIngressBytesBase = 0;
    // With both bases at zero, the 42 and 90 read afterwards can only come from the store.
    mngr->mIngressBytesDecompressedBase = 0;
    EXPECT_TRUE(mngr->ccsLoadIngressbytes(ccs));
    EXPECT_EQ(mngr->mIngressBytesBase, 42u);
    EXPECT_EQ(mngr->mIngressBytesDecompressedBase, 90u);
}

TEST_F(SrcStatusStore, NothingIsLoadedWithTheStoreOff) {
    cfg.ccsLog = false;
    buildShards(1);
    // Both values are in the store, so the false result and the untouched fields come from the
    // switch and not from missing data.
    put(mngr->mCcsTable.key, "ingress_bytes", "5");
    put(f[0]->mCcsTable.key, "psync_info", "run 1");
    CapturedLog log;
    EXPECT_FALSE(mngr->ccsGetInitialData(ccs));
    EXPECT_TRUE(log.contains("Flow should not get to ccsValidate hence ccs flag is off"));
    EXPECT_EQ(f[0]->psyncText(), "? 0");
    EXPECT_EQ(mngr->mIngressBytesBase, 0u);
}

TEST_F(SrcStatus, StoreLoadsRefuseNilsErrorsAndNonNumbers) {
    FakeRespServer storeSrv;
    ASSERT_TRUE(storeSrv.startUnix());
    redisContext* ccs = redisConnectUnix(storeSrv.unixPath().c_str());
    ASSERT_TRUE(ccs != nullptr && ccs->err == 0);
    cfg.ccsLog = true;
    buildShards(1);
    const std::string src = mngr->mCcsTable.key, shard = f[0]->mCcsTable.key;
    struct Case {
        const char* name;
        std::string counters;  // the hmget reply
        std::string psync;     // the hget reply
        bool countersLoaded;
        bool psyncLoaded;
    };
    // Counters are refused as nils, as an error, as an array of one element, and as the texts
    // "abc" and "-1". The position is judged separately: "run 9" is accepted even where the
    // counters beside it are refused.
    const std::vector<Case> cases = {
        {"two nils", "*2\r\n$-1\r\n$-1\r\n", "$-1\r\n", false, false},
        {"error replies", "-ERR no\r\n", "-ERR 5\r\n", false, false},
        {"one element", "*1\r\n$2\r\n12\r\n", "$-1\r\n", false, false},
        {"not numbers", "*2\r\n$3\r\nabc\r\n$2\r\n-1\r\n", "$5\r\nrun 9\r\n", false, true},
        {"numbers", "*2\r\n$2\r\n12\r\n$2\r\n34\r\n", "$5\r\nrun 9\r\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeSrv.clearRules();
        storeSrv.onExact({"hmget", src, "ingress_bytes", "ingress_bytes_decompressed"}, c.counters);
        storeSrv.onExact({"hget", shard, "psync_info"}, c.psync);
        mngr->mIngressBytesBase = 1;
        mngr->mIngressBytesDecompressedBase = 2;
        f[0]->resetPsyncInfo();
        CapturedLog log;
        EXPECT_EQ(mngr->ccsLoadIngressbytes(ccs), c.countersLoaded);
        EXPECT_EQ(mngr->mIngressBytesBase, c.countersLoaded ? 12u : 1u);
        EXPECT_EQ(mngr->mIngressBytesDecompressedBase, c.countersLoaded ? 34u : 2u);
        EXPECT_EQ(log.contains(std::string(mngr->mName) + " no ingress_bytes data"), !c.countersLoaded);
        // A non-null value that must not be followed: a null afterwards shows that the method sets
        // the output pointer itself when it loads nothing. On success the caller owns the reply
        // and frees it.
        redisReply* reply = reinterpret_cast<redisReply*>(1);
        EXPECT_EQ(mngr->ccsLoadChildPsyncInfo(ccs, f[0], &reply), c.psyncLoaded);
        if (c.psyncLoaded) {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(std::string(reply->str, reply->len), "run 9");
            freeReplyObject(reply);
        } else {
            EXPECT_EQ(reply, nullptr);
            EXPECT_TRUE(log.contains("no psync_info for shard " + std::string(f[0]->mName)));
        }
        // The overall result follows the position alone: with "not numbers" it is true although
        // the counters were refused.
        EXPECT_EQ(mngr->ccsGetInitialData(ccs), c.psyncLoaded);
        EXPECT_EQ(f[0]->psyncText(), c.psyncLoaded ? "run 9" : "? 0");
    }
    // A lost store connection loads nothing either.
    storeSrv.stop();
    mngr->mIngressBytesBase = 1;
    // With the server gone hiredis returns a null reply, which has to count as nothing loaded,
    // with the base kept.
    EXPECT_FALSE(mngr->ccsLoadIngressbytes(ccs));
    EXPECT_EQ(mngr->mIngressBytesBase, 1u);
    redisFree(ccs);
}

// ---- The replica-of start of a source ----

class ReplicaSrcFlows : public SrcStatus {
protected:
    // `n` shards established and connected; the source in st_connected.
    void connected(size_t n, uint32_t gradual = GRADUAL_DISABLED) {
        buildShards(n, gradual);
        for (size_t i = 0; i < n; ++i) report(i, MSG_established);
        for (size_t i = 0; i < n; ++i) report(i, MSG_connected);
        ASSERT_EQ(mngr->mState, (uint32_t)st_connected);
        // Emptied so that the tests below can compare ids() with the complete list of what went up
        // after the connection.
        parent.got.clear();
    }
    size_t sent(uint32_t msg) {
        settle();
        size_t n = 0;
        for (FakeShardSyncer* x : f) n += x->count(msg);
        return n;
    }
};

TEST_F(ReplicaSrcFlows, MakerAndKindTexts) {
    RedisServer src;
    ASSERT_TRUE(src.start());
    BaseSrcMngr* m = createSrcMngr(sourceConfig(url(src)), &main, &parent, true);
    ASSERT_NE(dynamic_cast<ReplicaSrcMngr*>(m), nullptr);
    EXPECT_STREQ(m->srcOffsetKey(), "master_repl_offset:");
    EXPECT_STREQ(m->srcInfoCommand(), "info replication");
    ASSERT_TRUE(waitParent(MSG_established));
    // The manager is made by hand here, so the test owns it. The delete waits for
    // MSG_destruct_performed, because until then the teardown of the shard syncers may still be
    // under way.
    MSGRecipient::postMsg(m, ACTION_destruct, &parent, nullptr);
    ASSERT_TRUE(waitParent(MSG_destruct_performed));
    delete m;
}

TEST_F(ReplicaSrcFlows, PsyncAnswersOfTwoShards) {
    struct Case {
        const char* name;
        uint32_t first, second;
        uint32_t up;
        uint32_t state;
    };
    // One shard that needs an RDB is enough to send the whole source to a full synchronisation,
    // whichever shard answers first. It takes two MSG_feed_ready to reach st_feed_ready; with a
    // mix the state stays st_try_psync until the next order.
    for (const Case& c : {Case{"FR FR", MSG_feed_ready, MSG_feed_ready, MSG_feed_ready, st_feed_ready},
                          Case{"FR RR", MSG_feed_ready, MSG_rdb_ready, MSG_rdb_ready, st_try_psync},
                          Case{"RR FR", MSG_rdb_ready, MSG_feed_ready, MSG_rdb_ready, st_try_psync}}) {
        SCOPED_TRACE(c.name);
        connected(2);
        order(ACTION_try_psync);
        EXPECT_EQ(mngr->mState, (uint32_t)st_try_psync);
        EXPECT_EQ(sent(ACTION_try_psync), 2u);
        order(c.first);  // from an actor that is no shard syncer: counts nothing
        EXPECT_EQ(mngr->mFeedReadySet.size() + mngr->mRdbReadySet.size(), 0u);
        report(0, c.first);
        EXPECT_TRUE(parent.got.empty());
        report(1, c.second);
        EXPECT_EQ(parent.ids(), std::vector<uint32_t>{c.up});
        EXPECT_EQ(mngr->mState, c.state);
        if (c.up == MSG_rdb_ready) {
            // The full synchronisation that follows waits for both shards again.
            order(ACTION_try_full_sync);
            EXPECT_EQ(sent(ACTION_try_full_sync), 2u);
            // The answers of the psync attempt are void now: both shards are back in
            // mConnectedSet, including the one that was ready to feed, so the ready set can serve
            // as a barrier again.
            EXPECT_EQ(mngr->mConnectedSet.size(), 2u);
            report(0, MSG_rdb_ready);
            // This 1 is still the report of the psync attempt; the count reaches 2 when the second
            // shard is ready.
            EXPECT_EQ(parent.count(MSG_rdb_ready), 1u);
            EXPECT_EQ(mngr->mState, (uint32_t)st_try_full_sync);
            report(1, MSG_rdb_ready);
            EXPECT_EQ(parent.count(MSG_rdb_ready), 2u);
            EXPECT_EQ(mngr->mState, (uint32_t)st_rdb_ready);
            order(ACTION_rdb_feed);
            EXPECT_EQ(sent(ACTION_rdb_feed), 2u);
            EXPECT_EQ(mngr->mState, (uint32_t)st_in_rdb);
        } else {
            order(ACTION_feed);
            EXPECT_EQ(sent(ACTION_feed), 2u);
        }
        report(0, MSG_feeding);
        EXPECT_EQ(parent.count(MSG_feeding), 0u);
        report(1, MSG_feeding);
        EXPECT_EQ(parent.count(MSG_feeding), 1u);
        EXPECT_EQ(mngr->mState, (uint32_t)st_in_sync);
        destroy();
        parent.got.clear();
    }
}

TEST_F(ReplicaSrcFlows, GradualShardsStartOneAfterTheOtherEvenAfterAPsyncAttempt) {
    for (bool psyncFirst : {false, true}) {
        SCOPED_TRACE(psyncFirst ? "after a psync attempt" : "full synchronisation at once");
        connected(3, GRADUAL_ENABLED);
        // After a psync attempt the shards sit in the ready sets, not in mConnectedSet. A gradual
        // start needs them all connected, so the full-sync order has to put them back first;
        // otherwise nothing would be sent.
        if (psyncFirst) {
            order(ACTION_try_psync);
            report(0, MSG_feed_ready);
            report(1, MSG_rdb_ready);
            report(2, MSG_feed_ready);
            EXPECT_EQ(parent.ids(), std::vector<uint32_t>{MSG_rdb_ready});
            parent.got.clear();
        }
        order(ACTION_try_full_sync);
        EXPECT_EQ(sent(ACTION_try_full_sync), 1u);
        ASSERT_EQ(f[0]->count(ACTION_try_full_sync), 1u);
        report(0, MSG_rdb_ready);
        EXPECT_EQ(mngr->mState, (uint32_t)st_rdb_ready);
        EXPECT_EQ(parent.ids(), std::vector<uint32_t>{MSG_rdb_ready});
        // This is the last order from the parent. From here the manager drives the shards itself:
        // the previous shard's MSG_feeding starts the next one, and that shard's MSG_rdb_ready
        // brings its feed order.
        order(ACTION_rdb_feed);
        EXPECT_EQ(mngr->mState, (uint32_t)st_gradual_fullsync);
        ASSERT_TRUE(fakeGot(0, ACTION_rdb_feed, 1));
        report(0, MSG_rdb_feeding);
        EXPECT_EQ(parent.count(MSG_rdb_feeding), 1u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (i > 0) {
                // Started only once the previous shard feeds; its RDB feed follows at once.
                ASSERT_TRUE(fakeGot(i, ACTION_try_full_sync, 1));
                report(i, MSG_rdb_ready);
                ASSERT_TRUE(fakeGot(i, ACTION_rdb_feed, 1));
                report(i, MSG_rdb_feeding);
            }
            if (i + 1 < 3) {
                EXPECT_EQ(got(i + 1, ACTION_try_full_sync), 0u);
            }
            report(i, MSG_feeding);
        }
        EXPECT_EQ(sent(ACTION_try_full_sync), 3u);
        // The later shards go through the same stages, but their reports stay inside the manager:
        // the parent sees one sequence for the whole source, with MSG_feeding sent after the last
        // shard feeds.
        EXPECT_EQ(parent.count(MSG_rdb_ready), 1u);
        EXPECT_EQ(parent.count(MSG_rdb_feeding), 1u);
        EXPECT_EQ(parent.count(MSG_feeding), 1u);
        EXPECT_EQ(mngr->mState, (uint32_t)st_in_sync);
        destroy();
        parent.got.clear();
    }
}

TEST_F(ReplicaSrcFlows, AFullResyncInSyncOrAfterARetryRestartsTheTree) {
    for (bool fromRetry : {false, true}) {
        SCOPED_TRACE(fromRetry ? "retried shard" : "in sync");
        buildInSync(2);
        if (fromRetry) {
            report(1, MSG_drain_dst_completed);  // drained alone: waits for its retry
            // In this state MSG_rdb_ready would otherwise be normal progress, so the restart must
            // come from the shard's place in the retry set.
            mngr->setState(st_try_full_sync);    // whatever the state
        }
        report(1, MSG_rdb_ready);
        EXPECT_EQ(parent.count(MSG_src_disconnected), 1u);
        EXPECT_EQ(mngr->mRdbReadySet.size(), 0u);
        mngr->setState(st_in_sync);
        destroy();
        parent.got.clear();
    }
}

TEST_F(ReplicaSrcFlows, ReportsOutOfPlaceAreLoggedAndSimpleOnesGoUp) {
    connected(2);
    CapturedLog log;
    report(0, MSG_feeding);
    EXPECT_TRUE(log.contains("while state is neither st_feed_ready nor st_in_rdb nor st_gradual_fullsync"));
    EXPECT_EQ(mngr->mFeedingSet.size(), 0u);
    // The misplaced reports are treated differently: MSG_feeding above left the sets unchanged,
    // while MSG_feed_ready is logged but still moves its shard to mFeedReadySet.
    report(0, MSG_feed_ready);
    EXPECT_TRUE(log.contains("while state is not st_try_psync"));
    EXPECT_EQ(f[0]->mGroup, &mngr->mFeedReadySet);
    report(1, MSG_rdb_ready);
    EXPECT_TRUE(log.contains("while state is neither st_try_full_sync nor st_try_psync nor st_gradual_fullsync"));
    report(1, MSG_partial_sync_failed);
    report(1, MSG_drain_dst_timeout);
    // The list is complete, so the three logged reports sent nothing upward; the other two went up
    // one by one, without waiting for shard 0.
    EXPECT_EQ(parent.ids(), (std::vector<uint32_t>{MSG_partial_sync_failed, MSG_drain_dst_timeout}));
}

}  // namespace
