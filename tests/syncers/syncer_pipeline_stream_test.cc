// The pipeline behind a live source stream: the hold at 200 requests in flight and the resume
// below 150 (a scripted destination whose replies the test sends one batch at a time),
// transaction offsets, and a source that fails in sync while replies are outstanding (recovering
// drain to the acknowledged prefix, a half-sent request discarded with the destination
// connection).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servers/SyncerAlert.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/support/wait.h"
#include "tests/syncers/core_syncer.h"
#include "tests/syncers/stream_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeRespServer;
using testsupport::ReceivedMsg;
using testsupport::respStatus;
using testsyncers::ClockedSyncer;
using testsyncers::encode;
using testsyncers::FakeSource;
using testsyncers::makeConfig;
using testsyncers::ProcessConfig;
using Harness = testsupport::ShardSyncerHarness<ClockedSyncer>;
using Cmds = std::vector<std::vector<std::string>>;

SyncerStat statOf(Harness& h) {
    SyncerStat st;
    h.syncer().getSyncerStat(st);
    return st;
}

struct Flow {
    size_t inFlight = 0;
    bool held = false;
    uint64_t requests = 0;
};

Flow flowOf(Harness& h) {
    Flow f;
    h.run([&] {
        MutexGuard g(&h.syncer().mMutex);
        f.inFlight = h.syncer().mPipeline.size();
        f.held = h.syncer().srcConn != nullptr && io_is_conn_hold_read(h.syncer().srcConn);
        f.requests = h.syncer().total_requests;
    });
    return f;
}

// A replica-of syncer fed by a scripted source after "+CONTINUE" from the position "abc 100".
class PipelineStream : public ::testing::Test {
protected:
    // `dstPort`: the destination the syncer writes to.
    void startInSync(int dstPort) {
        source.replyToPsync("+CONTINUE\r\n");
        ASSERT_TRUE(source.start());
        cfg = makeConfig(dstPort, "", source.server.port());
        cfg->m.last_req_delta_timeout = 600;
        h = std::make_unique<Harness>(
            [&](SyncerThread* t, MSGRecipient* p) { return new ClockedSyncer(cfg.get(), 0, t, p, true, true, nullptr); });
        ASSERT_TRUE(h->syncer().setPsyncInfo("abc 100", 7));
        h->send(ACTION_connect);
        ASSERT_TRUE(h->waitFor(MSG_connected, 20s));
        h->send(ACTION_try_psync);
        conn = source.streamConn();
        ASSERT_NE(conn, 0);
        ASSERT_TRUE(h->waitFor(MSG_feed_ready, 10s));
        h->send(ACTION_feed);
        ASSERT_TRUE(h->waitFor(MSG_feeding, 10s));
    }

    ProcessConfig pc;
    FakeSource source;
    std::unique_ptr<SyncerConfig> cfg;
    std::unique_ptr<Harness> h;
    int conn = 0;
};

// A destination that answers the hand-shake and sends no reply to anything else: the test sends
// the replies itself.
struct ScriptedDestination {
    ScriptedDestination() {
        server.onPrefix({"CLIENT", "SETNAME"}, respStatus("OK"));
        server.setDefault([](const FakeRespServer::Request&) { return std::string(); });
    }
    bool start() { return server.startTcp(); }
    // The syncer's stream connection, once it has sent `n` requests after the hand-shake.
    bool waitForStream(size_t n) {
        return testsupport::waitFor([&] { return streamRequests() >= n; }, 10s);
    }
    size_t streamRequests() const {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.command() != "CLIENT";
        return n;
    }
    bool reply(int conn, size_t n, const std::string& one = "+OK\r\n") {
        std::string bytes;
        for (size_t i = 0; i < n; ++i)
            bytes += one;
        return server.push(conn, bytes);
    }
    FakeRespServer server;
};

TEST_F(PipelineStream, HoldsAt200InFlightAndResumesOnlyBelow150) {
    ScriptedDestination dst;
    ASSERT_TRUE(dst.start());
    startInSync(dst.server.port());
    int dconn = dst.server.lastConnection();

    Cmds cmds;
    for (int i = 0; i < 250; ++i)
        cmds.push_back({"SET", "k" + std::to_string(i), "v"});
    const std::string bytes = encode(cmds);
    ASSERT_TRUE(source.server.push(conn, bytes));

    // The 200th request end holds reading: exactly 200 requests reached the destination.
    ASSERT_TRUE(dst.waitForStream(200));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).held; }, 10s));
    Flow f = flowOf(*h);
    EXPECT_EQ(f.inFlight, 200u);
    EXPECT_EQ(f.requests, 200u);
    EXPECT_EQ(dst.streamRequests(), 200u);

    // Down to 150 in flight: still held.
    ASSERT_TRUE(dst.reply(dconn, 50));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).inFlight == 150; }, 10s));
    f = flowOf(*h);
    EXPECT_TRUE(f.held);
    EXPECT_EQ(f.requests, 200u);

    // The reply that leaves 149 resumes: the other 50 requests are read.
    ASSERT_TRUE(dst.reply(dconn, 1));
    ASSERT_TRUE(dst.waitForStream(250));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).requests == 250; }, 10s));
    f = flowOf(*h);
    EXPECT_EQ(f.inFlight, 199u);
    EXPECT_FALSE(f.held);

    ASSERT_TRUE(dst.reply(dconn, 199));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).inFlight == 0; }, 10s));
    SyncerStat st = statOf(*h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, 100 + bytes.size());
    EXPECT_EQ(st.srcStats.src_repl_offset, 100 + bytes.size());
    // The source hears the acknowledged offset.
    std::string ackText = std::to_string(100 + bytes.size());
    EXPECT_TRUE(source.server.waitForRequest({"REPLCONF", "ACK", ackText}, 10s));
}

TEST_F(PipelineStream, TransactionMovesTheAcknowledgedOffsetOnlyAtItsExec) {
    ScriptedDestination dst;
    ASSERT_TRUE(dst.start());
    startInSync(dst.server.port());
    int dconn = dst.server.lastConnection();
    const std::string head = encode({{"MULTI"}, {"SET", "a", "1"}, {"SET", "b", "2"}});
    const std::string exec = encode({{"EXEC"}});
    ASSERT_TRUE(source.server.push(conn, head + exec));
    ASSERT_TRUE(dst.waitForStream(4));

    ASSERT_TRUE(dst.server.push(dconn, "+OK\r\n+QUEUED\r\n+QUEUED\r\n"));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).inFlight == 1; }, 10s));
    SyncerStat st = statOf(*h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, 100u);
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, 100 + head.size());

    ASSERT_TRUE(dst.server.push(dconn, "*2\r\n+OK\r\n+OK\r\n"));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).inFlight == 0; }, 10s));
    st = statOf(*h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, 100 + head.size() + exec.size());
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, 100 + head.size() + exec.size());
}

// The source connection drops in sync with replies outstanding and half a request sent: the
// destination ends with exactly the whole requests, and the acknowledged offset is their end.
TEST_F(PipelineStream, SourceLostInSyncDrainsToTheAcknowledgedPrefix) {
    testsyncers::RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    startInSync(dst.port());
    int dconn = dst.relay.lastConnection();
    dst.relay.stall(dconn);
    Cmds whole;
    for (int i = 0; i < 20; ++i)
        whole.push_back({"INCR", "n"});
    const std::string wholeBytes = encode(whole);
    const std::string half = testsupport::encodeCommand({"SET", "partial", "value"}).substr(0, 20);
    ASSERT_TRUE(source.server.push(conn, wholeBytes + half));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).requests == 20; }, 10s));
    // The source connection is closed once the half request has been read as far as it goes.
    ASSERT_TRUE(testsupport::waitFor([&] { return statOf(*h).srcStats.src_repl_offset == 100 + wholeBytes.size() + half.size(); },
                                     10s));
    source.server.close(conn);

    ReceivedMsg m;
    ASSERT_TRUE(h->waitFor(MSG_src_disconnect_recovering, 10s, &m));
    auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
    dst.relay.stall(dconn, false);
    ASSERT_TRUE(h->waitFor(MSG_drain_dst_completed, 10s));
    EXPECT_EQ(h->syncer().getReflectedState()->getState(), (uint32_t)st_dst_drain_done);
    EXPECT_EQ(statOf(*h).dstStats.dst_repl_offset, 100 + wholeBytes.size());
    EXPECT_EQ(dst.real.command({"GET", "n"}).str, "20");
    EXPECT_EQ(dst.real.command({"EXISTS", "partial"}).integer, 0);
    EXPECT_EQ(h->syncer().getReflectedState()->psyncInfoText(), "abc " + std::to_string(100 + wholeBytes.size()));
}

}  // namespace
