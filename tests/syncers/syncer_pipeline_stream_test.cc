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
#include "tests/support/redis_server.h"
#include "tests/support/resp_client.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/support/wait.h"
#include "tests/syncers/core_syncer.h"
#include "tests/syncers/stream_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeRespServer;
using testsupport::RedisServer;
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
    // The syncer's stream connection `conn`, once it has sent `n` requests after the hand-shake.
    // Only that connection counts: a stray client of another test that reached this port (the
    // kernel reuses ports) must not look like a request the syncer forwarded.
    bool waitForStream(int conn, size_t n) {
        return testsupport::waitFor([&] { return streamRequests(conn) >= n; }, 10s);
    }
    size_t streamRequests(int conn) const {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.conn == conn && r.command() != "CLIENT";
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
    int dconn = testsyncers::dstConnectionOn(*h, dst.server);
    ASSERT_NE(dconn, 0);

    Cmds cmds;
    for (int i = 0; i < 250; ++i)
        cmds.push_back({"SET", "k" + std::to_string(i), "v"});
    const std::string bytes = encode(cmds);
    ASSERT_TRUE(source.server.push(conn, bytes));

    // The 200th request end holds reading: exactly 200 requests reached the destination.
    ASSERT_TRUE(dst.waitForStream(dconn, 200));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).held; }, 10s));
    Flow f = flowOf(*h);
    EXPECT_EQ(f.inFlight, 200u);
    EXPECT_EQ(f.requests, 200u);
    EXPECT_EQ(dst.streamRequests(dconn), 200u);

    // Down to 150 in flight: still held.
    ASSERT_TRUE(dst.reply(dconn, 50));
    ASSERT_TRUE(testsupport::waitFor([&] { return flowOf(*h).inFlight == 150; }, 10s));
    f = flowOf(*h);
    EXPECT_TRUE(f.held);
    EXPECT_EQ(f.requests, 200u);

    // The reply that leaves 149 resumes: the other 50 requests are read.
    ASSERT_TRUE(dst.reply(dconn, 1));
    ASSERT_TRUE(dst.waitForStream(dconn, 250));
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
    int dconn = testsyncers::dstConnectionOn(*h, dst.server);
    ASSERT_NE(dconn, 0);
    const std::string head = encode({{"MULTI"}, {"SET", "a", "1"}, {"SET", "b", "2"}});
    const std::string exec = encode({{"EXEC"}});
    ASSERT_TRUE(source.server.push(conn, head + exec));
    ASSERT_TRUE(dst.waitForStream(dconn, 4));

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
    int dconn = testsyncers::dstConnectionOn(*h, dst.relay);
    ASSERT_NE(dconn, 0);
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

// --- a long run between real servers ---

// "field:value" of an INFO text; empty when absent.
std::string infoField(const std::string& info, const std::string& field) {
    size_t at = info.find(field + ":");
    if (at == std::string::npos)
        return "";
    at += field.size() + 1;
    return info.substr(at, info.find_first_of("\r\n", at) - at);
}

// Writes `cmds` pipelined in one go and reads every reply; false on a failure or an error reply.
bool pipelined(testsupport::RespClient& client, const Cmds& cmds) {
    if (!client.sendRaw(encode(cmds)))
        return false;
    for (size_t i = 0; i < cmds.size(); ++i) {
        testsupport::RespReply r = client.readReply();
        if (r.type == testsupport::RespReply::Type::Error || r.type == testsupport::RespReply::Type::IoError)
            return false;
    }
    return true;
}

// 1,000,000 SETs and 10,000 MULTI/EXEC blocks written to a real source reach a real destination
// through one syncer that resumed the source's stream by PSYNC; both data sets end equal and the
// source hears the last offset acknowledged.
TEST(SyncerPipelineLongRun, MillionSetsAndTenThousandTransactions) {
    RedisServer::Options so;
    so.enableDebugCommand = true;
    so.extraConfig = {"client-output-buffer-limit replica 0 0 0", "repl-backlog-size 64mb"};
    RedisServer src(so);
    ASSERT_TRUE(src.start());
    {
        // A first replica makes the source keep a backlog, so that a PSYNC at its offset continues.
        RedisServer::Options ro;
        ro.extraConfig = {"replicaof 127.0.0.1 " + std::to_string(src.port())};
        RedisServer first(ro);
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return infoField(src.command({"INFO", "replication"}).str, "repl_backlog_active") == "1"; }, 30s));
        first.stop();
    }
    RedisServer::Options dso;
    dso.enableDebugCommand = true;
    RedisServer dst(dso);
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port(), "", src.port());
    cfg->mSrcAddrInfo.hslot_str[0] = '\0';
    cfg->m.last_req_delta_timeout = 600;
    Harness h([&](SyncerThread* t, MSGRecipient* p) { return new ClockedSyncer(cfg.get(), 0, t, p, true, true, nullptr); });

    std::string info = src.command({"INFO", "replication"}).str;
    std::string position = infoField(info, "master_replid") + " " + infoField(info, "master_repl_offset");
    ASSERT_TRUE(h.syncer().setPsyncInfo(position.c_str(), position.size()));
    h.send(ACTION_connect);
    ASSERT_TRUE(h.waitFor(MSG_connected, 20s));
    h.send(ACTION_try_psync);
    ASSERT_TRUE(h.waitFor(MSG_feed_ready, 20s));
    h.send(ACTION_feed);
    ASSERT_TRUE(h.waitFor(MSG_feeding, 20s));

    testsupport::RespClient writer;
    ASSERT_TRUE(writer.connectTcp(src.host(), src.port()));
    writer.setTimeout(60s);
    for (int round = 0; round < 100; ++round) {
        for (int batch = 0; batch < 2; ++batch) {
            Cmds sets;
            for (int i = 0; i < 5000; ++i) {
                int k = round * 10000 + batch * 5000 + i;
                sets.push_back({"SET", "key:" + std::to_string(k), std::to_string(k * 7)});
            }
            ASSERT_TRUE(pipelined(writer, sets));
        }
        Cmds txns;
        for (int t = 0; t < 100; ++t) {
            int n = round * 100 + t;
            txns.push_back({"MULTI"});
            txns.push_back({"INCR", "txn:count"});
            txns.push_back({"SET", "txn:" + std::to_string(n), std::to_string(n)});
            txns.push_back({"EXEC"});
        }
        ASSERT_TRUE(pipelined(writer, txns));
    }

    // Caught up: the acknowledged offset is the source's (its pings included).
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            uint64_t master = std::stoull(infoField(src.command({"INFO", "replication"}).str, "master_repl_offset"));
            return statOf(h).dstStats.dst_repl_offset == master;
        },
        600s, 50ms));
    EXPECT_EQ(dst.command({"DBSIZE"}).integer, 1000000 + 10000 + 1);
    EXPECT_EQ(dst.command({"GET", "txn:count"}).str, "10000");
    EXPECT_EQ(dst.command({"DEBUG", "DIGEST"}).str, src.command({"DEBUG", "DIGEST"}).str);
    EXPECT_EQ(h.syncer().getReflectedState()->getState(), (uint32_t)st_in_sync);
    // The source's view of this replica shows the acknowledged offset.
    std::string acked = std::to_string(statOf(h).dstStats.dst_repl_offset);
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return src.command({"INFO", "replication"}).str.find("offset=" + acked + ",") != std::string::npos; },
        30s));
}

}  // namespace
