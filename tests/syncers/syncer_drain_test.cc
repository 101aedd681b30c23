// Drains and teardown against a destination whose replies a relay holds back: plain and
// recovering drains with requests in flight, the repeated drain action, the drain that needs
// nothing, the refusal rules, the stop at a request boundary inside the source connection's own
// read callback, and the end of the thread's loop at ACTION_destruct. One case reads the syncer
// from the main thread while it drains (label threads).
#include <gtest/gtest.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <json/json.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "servers/SyncerAlert.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/syncers/pipeline_rig.h"
#include "tests/syncers/stream_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeRespServer;
using testsupport::ReceivedMsg;
using testsupport::RedisServer;
using testsyncers::makeConfig;
using testsyncers::onSyncer;
using testsyncers::passRequests;
using testsyncers::PipeHarness;
using testsyncers::pipeFactory;
using testsyncers::PipeSyncer;
using testsyncers::ProcessConfig;
using testsyncers::RecordingDestination;
using testsyncers::SourcePair;
using testsyncers::startStream;
using testsyncers::stats;

uint32_t stateOf(PipeHarness& h) { return h.syncer().getReflectedState()->getState(); }

TEST(SyncerDrain, PlainDrainWaitsForEveryReplyAndIsAnsweredAgainOnceDone) {
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.relay.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    int conn = testsyncers::dstConnectionOn(h, dst.relay);
    ASSERT_NE(conn, 0);
    dst.relay.stall(conn);
    SourcePair src;
    ASSERT_TRUE(h.run([&] { testsyncers::attachSource(h.syncer(), src); }));
    uint64_t end = passRequests(h, {{"SET", "a", "1"}, {"SET", "b", "2"}});

    h.send(ACTION_drain_dst);
    h.send(ACTION_drain_dst);  // ignored while draining
    ASSERT_TRUE(testsupport::waitFor([&] { return stateOf(h) == st_dst_draining; }, 10s));
    // Reading stopped at once: the source connection is gone.
    EXPECT_EQ(onSyncer<io_conn*>(h, [](PipeSyncer& s) { return s.srcConn; }), nullptr);
    EXPECT_EQ(h.parent().count(MSG_drain_dst_completed), 0u);

    dst.relay.stall(conn, false);
    ASSERT_TRUE(h.waitFor(MSG_drain_dst_completed, 10s));
    // The message is posted just before the state changes, on the syncer's thread.
    EXPECT_TRUE(testsupport::waitFor([&] { return stateOf(h) == st_dst_drain_done; }, 10s));
    EXPECT_EQ(stats(h).dstStats.dst_repl_offset, end);
    EXPECT_EQ(onSyncer<io_conn*>(h, [](PipeSyncer& s) { return s.dstConn; }), nullptr);
    EXPECT_EQ(dst.real.command({"GET", "b"}).str, "2");
    EXPECT_EQ(h.parent().count(MSG_drain_dst_completed), 1u);

    h.send(ACTION_drain_dst);
    ASSERT_TRUE(h.waitFor(MSG_drain_dst_completed, 10s));
    EXPECT_EQ(h.parent().count(MSG_drain_dst_completed), 2u);
}

TEST(SyncerDrain, DrainWithNothingInFlightCompletesInTheSameHandler) {
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100, true, st_feed_ready));
    int r = -1;
    ASSERT_TRUE(h.run([&] { r = h.syncer().startDraining(false); }));
    EXPECT_EQ(r, 1);
    // Done before the handler returned.
    EXPECT_EQ(stateOf(h), (uint32_t)st_dst_drain_done);
    ASSERT_TRUE(h.waitFor(MSG_drain_dst_completed, 10s));
}

// What a drain does outside the states that allow one.
TEST(SyncerDrain, RefusedAndIgnoredDrains) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    struct Case {
        const char* name;
        uint32_t state;
        uint32_t psyncStatus;
        bool recover;
        int result;
        uint32_t stateAfter;
        uint32_t message;  // 0: none
        bool psyncReset;
    } cases[] = {
        {"connected, no attempt", st_connected, PSYNC_RESPONSE_NONE, false, 1, st_connected, 0, false},
        {"connected, psync under way", st_connected, PSYNC_RESPONSE_STILL_PENDING, false, 0, st_src_disconnected,
         MSG_src_disconnected, false},
        {"refused, plain", st_rdb_ready, PSYNC_RESPONSE_UNDEF, false, 0, st_src_disconnected, 0, false},
        {"refused, recovering", st_in_rdb, PSYNC_RESPONSE_UNDEF, true, 0, st_src_disconnected, MSG_src_disconnected,
         false},
        {"already drained", st_dst_drain_done, PSYNC_RESPONSE_UNDEF, true, 1, st_dst_drain_done, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeHarness h(pipeFactory(cfg.get()));
        ASSERT_TRUE(h.waitFor(MSG_established));
        int r = -1;
        ASSERT_TRUE(h.run([&] {
            PipeSyncer& s = h.syncer();
            std::string text = testsyncers::psyncText(100);
            s.setPsyncInfo(text.c_str(), text.size());
            s.setState(c.state);
            s.mPsyncStatus = c.psyncStatus;
            r = s.startDraining(c.recover);
        }));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(stateOf(h), c.stateAfter);
        if (c.message != 0) {
            ReceivedMsg m;
            ASSERT_TRUE(h.waitFor(c.message, 10s, &m));
            auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
        }
        EXPECT_TRUE(h.syncer().hasPsyncInfo());
        std::vector<uint32_t> types = h.parent().types();
        EXPECT_EQ(types.size(), c.message != 0 ? 2u : 1u);
    }
}

// A source that fails while requests are in flight: a recovering drain; the destination ends
// holding exactly the requests passed, acknowledged up to the last of them.
TEST(SyncerDrain, SourceFailureInSyncDrainsToTheAcknowledgedPrefix) {
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.relay.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    int conn = testsyncers::dstConnectionOn(h, dst.relay);
    ASSERT_NE(conn, 0);
    dst.relay.stall(conn);
    uint64_t end = passRequests(h, {{"SET", "a", "1"}, {"INCR", "n"}, {"INCR", "n"}});
    ASSERT_TRUE(h.run([&] { h.syncer().srcConnError("close/reset", false); }));
    ReceivedMsg m;
    ASSERT_TRUE(h.waitFor(MSG_src_disconnect_recovering, 10s, &m));
    auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
    EXPECT_EQ(stateOf(h), (uint32_t)st_dst_draining);

    dst.relay.stall(conn, false);
    ASSERT_TRUE(h.waitFor(MSG_drain_dst_completed, 10s));
    // The message is posted just before the state changes, on the syncer's thread.
    EXPECT_TRUE(testsupport::waitFor([&] { return stateOf(h) == st_dst_drain_done; }, 10s));
    EXPECT_EQ(stats(h).dstStats.dst_repl_offset, end);
    EXPECT_EQ(dst.real.command({"GET", "n"}).str, "2");
    // The position to resume from is the acknowledged one.
    EXPECT_EQ(h.syncer().getReflectedState()->psyncInfoText(), testsyncers::psyncText(end));
}

// The request that ends while draining closes and frees the source connection from inside that
// connection's own read callback; the io layer releases the record once the callback returns.
struct BoundaryProbe {
    static std::atomic<int> lastResult;
    static void onRead(io_conn* c, uint32_t) {
        auto* s = static_cast<PipeSyncer*>(c->ctx);
        evbuffer* in = io_get_read_buf(c);
        evbuffer_drain(in, evbuffer_get_length(in));
        std::string ping = testsupport::encodeCommand({"PING"});
        io_write(s->dstConn, ping.data(), ping.size());
        lastResult = s->onFinRequestSrc();
        // Nothing of the record is touched after the call.
    }
};
std::atomic<int> BoundaryProbe::lastResult{0};

TEST(SyncerDrain, DrainStopsAtARequestBoundaryInsideTheSourceReadCallback) {
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.relay.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    int conn = testsyncers::dstConnectionOn(h, dst.relay);
    ASSERT_NE(conn, 0);
    dst.relay.stall(conn);
    static const io_conn_callbacks kProbe = {nullptr, &testsyncers::sourceLost, &testsyncers::sourceLost,
                                             &BoundaryProbe::onRead, nullptr, nullptr};
    SourcePair src;
    ASSERT_TRUE(h.run([&] { testsyncers::attachSource(h.syncer(), src, &kProbe); }));
    passRequests(h, {{"SET", "a", "1"}});
    // A recovering drain keeps the source connection until the next request boundary.
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        s.setState(st_dst_draining);
    }));
    ASSERT_EQ(send(src.peer, "x", 1, 0), 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return onSyncer<io_conn*>(h, [](PipeSyncer& s) { return s.srcConn; }) == nullptr; }, 10s));
    EXPECT_EQ(BoundaryProbe::lastResult.load(), -2);
    dst.relay.stall(conn, false);
    ASSERT_TRUE(h.waitFor(MSG_drain_dst_completed, 10s));
    // The entry of the request that ended while draining was answered too.
    EXPECT_EQ(onSyncer<uint64_t>(h, [](PipeSyncer& s) { return s.total_responses; }), 2u);
}

TEST(SyncerDrain, DestructEndsTheThreadLoop) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    SyncerThread parentThread;
    SyncerThread syncerThread;
    parentThread.run_thread();
    testsupport::RecordingParent parent(&parentThread);
    auto* s = new PipeSyncer(cfg.get(), 0, &syncerThread, &parent);
    syncerThread.run_thread();
    MSGRecipient::postMsg(s, ACTION_destruct, &parent, nullptr);
    ASSERT_TRUE(parent.waitForNext(MSG_destruct_performed, 10s));
    // The loop ended (join returns); no tick ran after the teardown.
    EXPECT_EQ(syncerThread.join(), 0);
    EXPECT_EQ(s->mState, (uint32_t)st_ready_for_destrcruction);
    EXPECT_TRUE(s->mEntryBlocks.empty());
    EXPECT_EQ(s->mShardInfoAsyncConn, nullptr);
    delete s;
    testsupport::runOn(parentThread, [&] { event_base_loopbreak(parentThread.getEventBase()); });
    parentThread.join();
}

// The main thread reads the status, report and statistics while the syncer drains.
TEST(SyncerPipelineThreads, ReadersWhileTheSyncerPassesRequestsAndDrains) {
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            SyncerStat st;
            h.syncer().getSyncerStat(st);
            Json::Value report;
            h.syncer().fillDetailedReport(report);
            h.syncer().updateCCSTable("now", true);
            h.syncer().checkShardHeartbeatStatus();
            h.syncer().isNotSyncing();
            SyncerErrors::Entry e;
            h.syncer().getTopError(e);
        }
    });
    for (int round = 0; round < 20; ++round) {
        std::vector<std::vector<std::string>> cmds;
        for (int i = 0; i < 50; ++i)
            cmds.push_back({"INCR", "n"});
        passRequests(h, cmds);
        h.run([&] { h.syncer().addMRO(stats(h).srcStats.src_repl_offset); });
    }
    h.send(ACTION_drain_dst);
    ASSERT_TRUE(h.waitFor(MSG_drain_dst_completed, 30s));
    stop = true;
    reader.join();
    EXPECT_EQ(dst.command({"GET", "n"}).str, "1000");
    EXPECT_EQ(stats(h).dstStats.dst_repl_offset, stats(h).srcStats.src_repl_offset);
}

}  // namespace
