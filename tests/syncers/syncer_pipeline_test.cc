// Shard syncer pipeline against a real destination: the offsets replies move (plain requests,
// transactions, no psync position), destination error replies (top-level and inside an EXEC
// array), the acknowledgement bytes, the peer merge completion, and the select argument.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "servers/SyncerAlert.h"
#include "syncers/BaseSyncer.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/syncers/pipeline_rig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReceivedMsg;
using testsupport::RedisServer;
using testsyncers::makeConfig;
using testsyncers::onSyncer;
using testsyncers::psyncText;
using testsyncers::passRequests;
using testsyncers::PipeHarness;
using testsyncers::pipeFactory;
using testsyncers::PipeSyncer;
using testsyncers::ProcessConfig;
using testsyncers::SourcePair;
using testsyncers::startStream;
using testsyncers::stats;
using testsyncers::waitResponses;
using Cmds = std::vector<std::vector<std::string>>;

std::string ack(const char* cmd, const std::string& offset) {
    return "*3\r\n$" + std::to_string(strlen(cmd)) + "\r\n" + cmd + "\r\n$3\r\nACK\r\n$" +
           std::to_string(offset.size()) + "\r\n" + offset + "\r\n";
}

// True when `bytes` is one or more copies of `unit` and nothing else.
bool onlyCopiesOf(const std::string& bytes, const std::string& unit) {
    if (bytes.empty() || bytes.size() % unit.size() != 0)
        return false;
    for (size_t at = 0; at < bytes.size(); at += unit.size())
        if (bytes.compare(at, unit.size(), unit) != 0)
            return false;
    return true;
}

TEST(SyncerPipeline, RepliesMoveTheAcknowledgedAndAppliedOffsets) {
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));

    uint64_t afterSets = passRequests(h, {{"SET", "a", "1"}, {"SET", "b", "2"}});
    ASSERT_TRUE(waitResponses(h, 2));
    SyncerStat st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, afterSets);
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, afterSets);

    // Inside a transaction only the applied offset moves; both jump at the exec's reply.
    uint64_t inside = passRequests(h, {{"MULTI"}, {"SET", "c", "3"}, {"SET", "d", "4"}});
    ASSERT_TRUE(waitResponses(h, 5));
    st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, afterSets);
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, inside);
    uint64_t afterExec = passRequests(h, {{"EXEC"}});
    ASSERT_TRUE(waitResponses(h, 6));
    st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, afterExec);
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, afterExec);
    EXPECT_EQ(dst.command({"GET", "d"}).str, "4");

    // A transaction that ends with DISCARD is jumped over the same way.
    uint64_t afterDiscard = passRequests(h, {{"MULTI"}, {"SET", "e", "5"}, {"DISCARD"}});
    ASSERT_TRUE(waitResponses(h, 9));
    st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, afterDiscard);
    EXPECT_EQ(h.syncer().getReflectedState()->getState(), (uint32_t)st_in_sync);
    EXPECT_EQ(onSyncer<size_t>(h, [](PipeSyncer& s) { return s.mPipeline.size(); }), 0u);
}

TEST(SyncerPipeline, WithoutAPsyncPositionRepliesMoveNoOffset) {
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100, false));
    passRequests(h, {{"SET", "a", "1"}, {"MULTI"}, {"SET", "b", "2"}, {"EXEC"}});
    ASSERT_TRUE(waitResponses(h, 4));
    SyncerStat st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, 0u);
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, 0u);
    EXPECT_STREQ(st.srcStats.psync_run_id, "?");
    EXPECT_EQ(dst.command({"GET", "b"}).str, "2");
}

// A destination error reply ends the stream: st_fatal, an error entry with code 8 and the class's
// priority, MSG_dst_disconnected with the alert the text stands for; nothing of the failed request
// (or of a reply read after it) is acknowledged.
TEST(SyncerPipeline, DestinationErrorRepliesAreFatalAndNeverAcknowledged) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;  // run on the destination first
        Cmds requests;
        uint32_t alertCode;
        uint32_t priority;
        const char* errorWord;
    } cases[] = {
        {"wrong type", {{"RPUSH", "k", "x"}}, {{"GET", "k"}, {"SET", "after", "1"}}, SYNCER_ALERT_GENERAL, 10,
         "WRONGTYPE"},
        {"failed element of an exec",
         {{"RPUSH", "k", "x"}},
         {{"MULTI"}, {"SET", "t", "1"}, {"INCR", "k"}, {"EXEC"}, {"SET", "after", "1"}},
         SYNCER_ALERT_GENERAL,
         10,
         "WRONGTYPE"},
        {"out of memory", {{"CONFIG", "SET", "maxmemory", "1"}}, {{"SET", "big", "1"}}, SYNCER_ALERT_OOM, 11, "OOM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer dst;
        ASSERT_TRUE(dst.start());
        ProcessConfig pc;
        auto cfg = makeConfig(dst.port());
        PipeHarness h(pipeFactory(cfg.get()));
        ASSERT_TRUE(startStream(h, 100));
        for (const auto& cmd : c.setup)
            ASSERT_NE(dst.command(cmd).type, testsupport::RespReply::Type::Error);
        passRequests(h, c.requests);

        ReceivedMsg m;
        ASSERT_TRUE(h.waitFor(MSG_dst_disconnected, 10s, &m));
        auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->mAlertCode, c.alertCode);
        EXPECT_EQ(h.syncer().getReflectedState()->getState(), (uint32_t)st_fatal);
        SyncerErrors::Entry e;
        ASSERT_TRUE(h.syncer().getTopError(e));
        EXPECT_EQ(e.mErrorCode, 8u);
        EXPECT_EQ(e.mPriority, c.priority);
        EXPECT_EQ(e.mExternalMSG, alert->name());
        EXPECT_EQ(e.mInternalMSG.rfind("dst replied with error: ", 0), 0u) << e.mInternalMSG;
        EXPECT_NE(e.mInternalMSG.find(c.errorWord), std::string::npos) << e.mInternalMSG;
        // The request after the failed one was applied by the destination, yet its reply (read
        // in the same pass as an out-of-state reply, or discarded later) moves no offset.
        if (c.requests.back()[1] == "after") {
            ASSERT_TRUE(testsupport::waitFor([&] { return dst.command({"GET", "after"}).str == "1"; }, 10s));
        }
        SyncerStat st = stats(h);
        EXPECT_EQ(st.dstStats.dst_repl_offset, 100u);
    }
}

TEST(SyncerPipeline, AcknowledgementBytes) {
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    struct Case {
        bool rdbViaThread;
        const char* cmd;
    } cases[] = {{true, "REPLCONF"}, {false, "CRDT.REPLCONF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        PipeHarness h(pipeFactory(cfg.get(), c.rdbViaThread));
        ASSERT_TRUE(startStream(h, 0));
        SourcePair src;
        int r = -9;
        ASSERT_TRUE(h.run([&] {
            testsyncers::attachSource(h.syncer(), src);
            r = h.syncer().writeReplconf();
        }));
        EXPECT_EQ(r, 1);
        // The timer may acknowledge the same offset meanwhile.
        std::string zero = ack(c.cmd, "0");
        std::string got = src.read(zero.size());
        EXPECT_TRUE(onlyCopiesOf(got, zero)) << got;

        // The all-ones offset is "not set": nothing is sent, neither here nor by the timer.
        ASSERT_TRUE(h.run([&] {
            MutexGuard g(&h.syncer().mMutex);
            h.syncer().mSyncerStat.dstStats.dst_repl_offset = ~(uint64_t)0;
        }));
        ASSERT_TRUE(h.run([&] { r = h.syncer().writeReplconf(); }));
        EXPECT_EQ(r, 0);
        std::string text = psyncText(1234);
        ASSERT_TRUE(h.run([&] {
            h.syncer().setPsyncInfo(text.c_str(), text.size());
            r = h.syncer().writeReplconf();
        }));
        EXPECT_EQ(r, 1);
        // What follows is copies of the earlier acknowledgement (the timer's, before the change),
        // then copies of the new one: never the all-ones offset.
        std::string mid = ack(c.cmd, "1234");
        got = src.readUntilEndsWith(mid);
        size_t at = 0;
        while (got.compare(at, zero.size(), zero) == 0)
            at += zero.size();
        EXPECT_TRUE(onlyCopiesOf(got.substr(at), mid)) << got;

        // Outside the states that acknowledge nothing is written.
        ASSERT_TRUE(h.run([&] {
            h.syncer().setState(st_connected);
            r = h.syncer().writeReplconf();
        }));
        EXPECT_EQ(r, 0);
    }
}

TEST(SyncerPipeline, SelectOfTheSourceReachesTheDestinationAsDatabaseZero) {
    RedisServer dstReal;
    ASSERT_TRUE(dstReal.start());
    testsupport::FakeRespServer dst;
    dst.relayTo(dstReal.host(), dstReal.port());
    ASSERT_TRUE(dst.startTcp());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        // The stream withholds the database argument and marks the select.
        std::string head = "*2\r\n$6\r\nselect\r\n";
        io_write(s.dstConn, head.data(), head.size());
        {
            MutexGuard g(&s.mMutex);
            s.mSyncerStat.srcStats.src_repl_offset += head.size() + 7;
        }
        s.mSelectPending = 1;
        s.onFinRequestSrc();
    }));
    passRequests(h, {{"SET", "x", "1"}});
    ASSERT_TRUE(waitResponses(h, 2));
    ASSERT_TRUE(dst.waitForRequest({"select"}, 10s));
    auto sel = dst.requestsMatching({"select"});
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].args, (std::vector<std::string>{"select", "0"}));
    EXPECT_EQ(dstReal.command({"GET", "x"}).str, "1");
    EXPECT_EQ(stats(h).dstStats.dst_repl_offset, stats(h).srcStats.src_repl_offset);
}

// Peer mode: the request end of crdt.endmerge pauses the source; the last reply moves every
// offset to the source offset, ends the transfer and acknowledges.
TEST(SyncerPipeline, PeerMergeEndCompletesWhenEveryReplyIsIn) {
    RedisServer dstReal;
    ASSERT_TRUE(dstReal.start());
    testsupport::FakeRespServer dst;
    dst.relayTo(dstReal.host(), dstReal.port());
    ASSERT_TRUE(dst.startTcp());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get(), false));
    ASSERT_TRUE(startStream(h, 100, true, st_in_rdb));
    int conn = testsyncers::dstConnectionOn(h, dst);
    ASSERT_NE(conn, 0);
    dst.stall(conn);
    int endResult = 0;
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        s.rdbRemaining = 1000;
        testsyncers::passRequest(s, {"SET", "m", "1"});
        // The merge's end is passed to the destination as a PING here; the syncer decides on the
        // captured name only.
        endResult = testsyncers::passRequest(s, {"PING"});
    }));
    EXPECT_EQ(endResult, 1);
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        std::string bytes = testsupport::encodeCommand({"PING"});
        io_write(s.dstConn, bytes.data(), bytes.size());
        {
            MutexGuard g(&s.mMutex);
            s.mSyncerStat.srcStats.src_repl_offset += bytes.size();
        }
        const char name[] = "$13\r\ncrdt.ENDMERGE\r\n";
        s.mCmdCaptureLen = (uint32_t)snprintf(s.mCmdCapture, sizeof(s.mCmdCapture), "%s", name);
        endResult = s.onFinRequestSrc();
    }));
    EXPECT_EQ(endResult, -2);
    EXPECT_EQ(onSyncer<int>(h, [](PipeSyncer& s) { return (int)s.mMergeEnded; }), 1);
    SyncerStat st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, 100u);
    uint64_t srcOffset = st.srcStats.src_repl_offset;

    dst.stall(conn, false);
    ReceivedMsg m;
    ASSERT_TRUE(h.waitFor(MSG_feeding, 10s, &m));
    st = stats(h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, srcOffset);
    EXPECT_EQ(st.dstStats.dst_repl_offset_actual, srcOffset);
    EXPECT_EQ(st.srcStats.master_repl_offset, srcOffset);
    EXPECT_EQ(st.srcStats.rdb_transferred, 65535u);
    EXPECT_EQ(h.syncer().getReflectedState()->getState(), (uint32_t)st_in_sync);
    EXPECT_EQ(onSyncer<int>(h, [](PipeSyncer& s) { return (int)s.mMergeEnded + (int)(s.rdbRemaining != 0); }), 0);
}

// Peer mode behind a source stream: after crdt.endmerge nothing more is forwarded until its reply
// is in; then every offset moves to the end of the merge's requests, one acknowledgement of that
// offset goes to the source and the requests after it flow.
TEST(SyncerPipeline, PeerStreamPausesAfterTheMergeEndUntilItsReply) {
    RedisServer dstReal;
    ASSERT_TRUE(dstReal.start());
    testsupport::FakeRespServer dst;
    std::atomic<bool> answerMergeEnd{false};
    dst.onPrefix({"crdt.endmerge"}, [&](const testsupport::FakeRespServer::Request&) {
        return answerMergeEnd ? std::string("+OK\r\n") : std::string();
    });
    dst.relayTo(dstReal.host(), dstReal.port());
    ASSERT_TRUE(dst.startTcp());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get(), false));
    ASSERT_TRUE(startStream(h, 100, true, st_in_rdb));
    int dconn = testsyncers::dstConnectionOn(h, dst);
    ASSERT_NE(dconn, 0);
    SourcePair src;
    // The transfer's bytes are not counted in the source offset; the peer's position is 160.
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        s.rdbRemaining = 1000;
        testsyncers::attachStreamSource(s, src);
        MutexGuard g(&s.mMutex);
        s.mSyncerStat.srcStats.src_repl_offset = 160;
        s.mSyncerStat.srcStats.src_repl_offset_last_cmd = 160;
    }));
    const std::string merge = testsupport::encodeCommand({"SET", "m", "1"}) + testsupport::encodeCommand({"crdt.endmerge"});
    const std::string after = testsupport::encodeCommand({"SET", "after", "1"});
    ASSERT_EQ(send(src.peer, (merge + after).data(), merge.size() + after.size(), 0), (ssize_t)(merge.size() + after.size()));

    ASSERT_TRUE(dst.waitForRequest({"crdt.endmerge"}, 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return dstReal.command({"GET", "m"}).str == "1"; }, 10s));
    ASSERT_TRUE(h.run([] {}));
    EXPECT_TRUE(dst.requestsMatching({"SET", "after"}).empty());
    EXPECT_EQ(onSyncer<int>(h, [](PipeSyncer& s) { return (int)s.mMergeEnded; }), 1);
    EXPECT_EQ(stats(h).dstStats.dst_repl_offset, 100u);

    answerMergeEnd = true;
    ASSERT_TRUE(dst.push(dconn, "+OK\r\n"));
    ASSERT_TRUE(h.waitFor(MSG_feeding, 10s));
    std::string expected = ack("CRDT.REPLCONF", "160");
    std::string got = src.read(expected.size());
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    ASSERT_TRUE(testsupport::waitFor([&] { return dstReal.command({"GET", "after"}).str == "1"; }, 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return stats(h).dstStats.dst_repl_offset == 160 + after.size(); }, 10s));
    EXPECT_EQ(stats(h).srcStats.rdb_transferred, 65535u);
}

}  // namespace
