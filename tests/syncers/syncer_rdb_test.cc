// Replica-of full synchronisation: a Syncer driven as a source manager drives it, from a real
// redis-server source (disk-based and diskless snapshots, writes going on meanwhile) into a real
// destination, then the live stream; a scripted source for the end marker split across reads, a
// snapshot the converter refuses and a snapshot that never ends (cancellation); destination
// failures while the phase starts or the snapshot is loaded; the RDB connections at connect.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io_layer.h"
#include "servers/SyncerAlert.h"
#include "syncers/RDBThread.h"
#include "tests/dumpkit/rdb_convert_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/wait.h"
#include "tests/syncers/core_syncer.h"
#include "tests/syncers/stream_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReceivedMsg;
using testsupport::RedisServer;
using testsupport::ShardSyncerHarness;
using testsyncers::ClockedSyncer;
using testsyncers::FakeSource;
using testsyncers::makeConfig;
using testsyncers::ProcessConfig;
using testsyncers::RecordingDestination;
using Args = std::vector<std::string>;
using Harness = ShardSyncerHarness<ClockedSyncer>;

// The configuration of a syncer on a real (unsharded) source.
std::unique_ptr<SyncerConfig> realSourceConfig(int dstPort, int srcPort) {
    auto cfg = makeConfig(dstPort, "", srcPort);
    cfg->mSrcAddrInfo.hslot_str[0] = '\0';
    return cfg;
}

Harness::Factory syncerFactory(const SyncerConfig* cfg) {
    return [=](SyncerThread* t, MSGRecipient* p) { return new ClockedSyncer(cfg, 0, t, p, true, true, nullptr); };
}

uint32_t stateOf(Harness& h) { return h.syncer().getReflectedState()->getState(); }

SyncerStat statOf(Harness& h) {
    SyncerStat st;
    h.syncer().getSyncerStat(st);
    return st;
}

SyncerAlert* alertOf(const ReceivedMsg& m) { return dynamic_cast<SyncerAlert*>(m.info.get()); }

// True while the syncer has an RDB thread (read on the syncer's thread).
bool hasRdbThread(Harness& h) {
    bool has = true;
    h.run([&] { has = h.syncer().mRDBThread != nullptr; });
    return has;
}

// Connects, asks for a full synchronisation and lets the snapshot in: true at MSG_rdb_ready.
bool startFullSync(Harness& h) {
    h.send(ACTION_connect);
    if (!h.waitFor(MSG_connected, 20s))
        return false;
    h.send(ACTION_try_full_sync);
    if (!h.waitFor(MSG_rdb_ready, 30s))
        return false;
    h.send(ACTION_rdb_feed);
    return true;
}

// A small data set holding every type, expiries and a value above 64 KiB.
void populate(RedisServer& s) {
    auto must = [&](const Args& cmd) { ASSERT_FALSE(s.command(cmd).isError()) << cmd[0]; };
    must({"SET", "s:plain", "value"});
    must({"SET", "s:int", "12345"});
    must({"SET", "s:big", rdbtest::noise(70000, 1)});
    must({"SET", "s:ttl", "soon", "PX", "3600000"});
    must({"RPUSH", "l:small", "a", "b", "c"});
    must({"RPUSH", "l:big", rdbtest::noise(100000, 2), "x"});
    must({"HSET", "h:small", "f", "v", "n", "7"});
    must({"SADD", "set:ints", "1", "-3", "70000"});
    must({"SADD", "set:strs", "a", "b", "c"});
    must({"ZADD", "z:small", "1.5", "a", "-2", "b"});
    must({"XADD", "st", "1-1", "f", "v"});
    must({"XADD", "st", "2-1", "g", "w"});
    for (int i = 0; i < 2000; ++i)
        must({"SET", "k:" + std::to_string(i), rdbtest::noise(64, (uint32_t)i)});
}

// Writes to the source from its own connection until stopped: strings, counters, lists, hashes
// and a transaction now and then.
class SourceWriter {
public:
    explicit SourceWriter(RedisServer& s) : mPort(s.port()) {
        mThread = std::thread([this] { loop(); });
    }
    ~SourceWriter() { stop(); }
    void stop() {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
    }
    long written() const { return mWritten.load(); }

private:
    void loop() {
        redisContext* c = redisConnect("127.0.0.1", mPort);
        if (c == nullptr || c->err != 0) {
            ADD_FAILURE() << "writer cannot connect";
            if (c) redisFree(c);
            return;
        }
        for (long i = 0; !mStop; ++i) {
            std::string n = std::to_string(i);
            const char* fmt[] = {"SET w:%s %s", "INCR w:counter", "LPUSH w:list %s", "HSET w:hash f%s %s"};
            redisReply* r = nullptr;
            switch (i % 5) {
                case 0: r = (redisReply*)redisCommand(c, fmt[0], n.c_str(), n.c_str()); break;
                case 1: r = (redisReply*)redisCommand(c, fmt[1]); break;
                case 2: r = (redisReply*)redisCommand(c, fmt[2], n.c_str()); break;
                case 3: r = (redisReply*)redisCommand(c, fmt[3], n.c_str(), n.c_str()); break;
                default:
                    redisAppendCommand(c, "MULTI");
                    redisAppendCommand(c, "INCR w:txn");
                    redisAppendCommand(c, "SET w:txnlast %s", n.c_str());
                    redisAppendCommand(c, "EXEC");
                    for (int k = 0; k < 4; ++k) {
                        redisReply* t = nullptr;
                        redisGetReply(c, (void**)&t);
                        if (t) freeReplyObject(t);
                    }
                    break;
            }
            if (r) freeReplyObject(r);
            ++mWritten;
        }
        redisFree(c);
    }

    int mPort;
    std::atomic<bool> mStop{false};
    std::atomic<long> mWritten{0};
    std::thread mThread;
};

uint64_t masterOffset(RedisServer& s) {
    std::string info = s.command({"INFO", "replication"}).str;
    size_t p = info.find("master_repl_offset:");
    return p == std::string::npos ? 0 : strtoull(info.c_str() + p + 19, nullptr, 10);
}

// --- real source ---

// Both framings of the snapshot: the source saves it to disk and announces its length, or sends
// it straight from memory, ended by a marker. Writes go on from the psync until after the stream
// started; once they stop the destination holds what the source holds, and the acknowledged
// position is the source's offset.
TEST(SyncerFullSync, RealSourceSnapshotThenTheStream) {
    struct Case {
        const char* name;
        bool diskless;
    } cases[] = {{"disk-based, length-prefixed", false}, {"diskless, end marker", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer::Options so = rdbtest::serverOptions();
        so.replDisklessSync = c.diskless;
        so.name = "source";
        RedisServer src(so), dst(rdbtest::serverOptions());
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(dst.start());
        populate(src);
        ProcessConfig pc;
        auto cfg = realSourceConfig(dst.port(), src.port());
        cfg->m.n_rdbDstSockets = 3;
        testsupport::CapturedLog log(LVL_INFO);
        Harness h(syncerFactory(cfg.get()));
        SourceWriter writer(src);
        ASSERT_TRUE(startFullSync(h));
        ASSERT_TRUE(h.waitFor(MSG_feeding, 60s));
        EXPECT_EQ(stateOf(h), (uint32_t)st_in_sync);
        EXPECT_FALSE(hasRdbThread(h));
        // The stream carries on: more writes after feeding began.
        const long atFeeding = writer.written();
        ASSERT_TRUE(testsupport::waitFor([&] { return writer.written() > atFeeding + 500; }, 30s));
        writer.stop();
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return dst.command({"DEBUG", "DIGEST"}).describe() == src.command({"DEBUG", "DIGEST"}).describe(); },
            30s));
        rdbtest::expectSameData(src, dst);
        EXPECT_TRUE(testsupport::waitFor([&] { return statOf(h).dstStats.dst_repl_offset == masterOffset(src); }, 30s))
            << statOf(h).dstStats.dst_repl_offset << " vs " << masterOffset(src);
        SyncerStat st = statOf(h);
        EXPECT_GT(st.srcStats.rdb_size, 0u);
        EXPECT_EQ(st.srcStats.rdb_transferred, st.srcStats.rdb_size);
        EXPECT_EQ(log.count(" RDB 100.00% done: "), 1u);
        EXPECT_EQ(h.parent().count(MSG_dst_disconnected), 0u);
        // The RDB connections were named and are gone again.
        std::string clients = dst.command({"CLIENT", "LIST"}).str;
        EXPECT_EQ(clients.find("replica_from_3_0_rdb_"), std::string::npos);
        EXPECT_NE(clients.find("name=replica_from_3_0 "), std::string::npos);
    }
}

// A second full synchronisation asked while in sync reconnects only the source (the RDB
// connections went with the clean-up): the phase opens them again and loads the snapshot.
TEST(SyncerFullSync, SecondFullSyncReopensTheRdbConnections) {
    RedisServer src(rdbtest::serverOptions()), dst(rdbtest::serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populate(src);
    ProcessConfig pc;
    auto cfg = realSourceConfig(dst.port(), src.port());
    Harness h(syncerFactory(cfg.get()));
    ASSERT_TRUE(startFullSync(h));
    ASSERT_TRUE(h.waitFor(MSG_feeding, 60s));
    ASSERT_FALSE(src.command({"SET", "between", "syncs"}).isError());
    ASSERT_TRUE(dst.command({"FLUSHALL"}).isOk());
    h.send(ACTION_try_full_sync);
    ASSERT_TRUE(h.waitFor(MSG_rdb_ready, 30s));
    h.send(ACTION_rdb_feed);
    ASSERT_TRUE(h.waitFor(MSG_feeding, 60s));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return dst.command({"DEBUG", "DIGEST"}).describe() == src.command({"DEBUG", "DIGEST"}).describe(); },
        30s));
    EXPECT_EQ(h.parent().count(MSG_dst_disconnected), 0u);
}

// --- scripted source ---

// A syncer on a scripted source whose psync reply announces a full synchronisation; the test
// pushes the snapshot bytes itself.
class ScriptedSnapshot : public ::testing::Test {
protected:
    void startWith(const std::string& preamble) {
        source.replyToPsync("+FULLRESYNC " + std::string(40, 'r') + " 1234\r\n" + preamble);
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(dst.start());
        cfg = makeConfig(dst.port(), "", source.server.port());
        h = std::make_unique<Harness>(syncerFactory(cfg.get()));
        ASSERT_TRUE(startFullSync(*h));
        conn = source.streamConn();
        ASSERT_NE(conn, 0);
        ASSERT_TRUE(testsupport::waitFor([&] { return stateOf(*h) == st_in_rdb; }, 10s));
    }
    // Bytes the RDB thread has accepted so far (the syncer counts them as it hands them over).
    uint64_t handedOver() { return statOf(*h).srcStats.rdb_transferred; }

    ProcessConfig pc;
    FakeSource source;
    RecordingDestination dst;
    std::unique_ptr<SyncerConfig> cfg;
    std::unique_ptr<Harness> h;
    int conn = 0;
};

// The marker arrives in two reads: its first half is never handed to the converter, the snapshot
// completes when the second half arrives, and the stream that follows reaches the destination.
TEST_F(ScriptedSnapshot, EndMarkerSplitAcrossTwoReads) {
    RedisServer snapSrc(rdbtest::serverOptions());
    ASSERT_TRUE(snapSrc.start());
    populate(snapSrc);
    const std::string snapshot = rdbtest::captureSnapshot(snapSrc);
    ASSERT_FALSE(snapshot.empty());
    const std::string marker = rdbtest::noise(40, 77);
    startWith("$EOF:" + marker + "\r\n");

    ASSERT_TRUE(source.server.push(conn, snapshot + marker.substr(0, 20)));
    // Everything up to the last 40 bytes seen is handed over; the marker's first half is not.
    ASSERT_TRUE(testsupport::waitFor([&] { return handedOver() >= snapshot.size() - 20; }, 30s));
    EXPECT_EQ(handedOver(), snapshot.size() - 20);
    EXPECT_EQ(h->parent().count(MSG_feeding), 0u);
    ASSERT_TRUE(source.server.push(conn, marker.substr(20)));
    ASSERT_TRUE(h->waitFor(MSG_feeding, 30s));
    EXPECT_EQ(dst.real.command({"DEBUG", "DIGEST"}).describe(), snapSrc.command({"DEBUG", "DIGEST"}).describe());
    SyncerStat st = statOf(*h);
    EXPECT_EQ(st.dstStats.dst_repl_offset, 1234u);
    EXPECT_EQ(st.srcStats.rdb_size, snapshot.size() + 40);
    EXPECT_EQ(st.srcStats.rdb_transferred, st.srcStats.rdb_size);

    const std::string set = testsupport::encodeCommand({"SET", "after", "snapshot"});
    ASSERT_TRUE(source.server.push(conn, set));
    EXPECT_TRUE(testsupport::waitFor([&] { return dst.real.command({"GET", "after"}).is("snapshot"); }, 10s));
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).dstStats.dst_repl_offset == 1234u + set.size(); }, 10s));
}

// A length-prefixed snapshot delivered in pieces, with the stream's first request in the same
// read as its last bytes: the request waits for the end of the conversion and then applies.
TEST_F(ScriptedSnapshot, LengthPrefixedSnapshotInPiecesThenTheStream) {
    RedisServer snapSrc(rdbtest::serverOptions());
    ASSERT_TRUE(snapSrc.start());
    populate(snapSrc);
    const std::string snapshot = rdbtest::captureSnapshot(snapSrc);
    ASSERT_GT(snapshot.size(), 3000u);
    startWith("$" + std::to_string(snapshot.size()) + "\r\n");
    const std::string set = testsupport::encodeCommand({"SET", "after", "snapshot"});
    ASSERT_TRUE(source.server.push(conn, snapshot.substr(0, 1000)));
    ASSERT_TRUE(testsupport::waitFor([&] { return handedOver() == 1000; }, 10s));
    ASSERT_TRUE(source.server.push(conn, snapshot.substr(1000) + set));
    ASSERT_TRUE(h->waitFor(MSG_feeding, 30s));
    EXPECT_TRUE(testsupport::waitFor([&] { return dst.real.command({"GET", "after"}).is("snapshot"); }, 10s));
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).dstStats.dst_repl_offset == 1234u + set.size(); }, 10s));
    dst.real.command({"DEL", "after"});
    EXPECT_EQ(dst.real.command({"DEBUG", "DIGEST"}).describe(), snapSrc.command({"DEBUG", "DIGEST"}).describe());
}

// Bytes that are no snapshot: the converter's text becomes the destination error (st_fatal, the
// error entry, MSG_dst_disconnected with its alert); nothing is left of the phase.
TEST_F(ScriptedSnapshot, SnapshotTheConverterRefusesIsADestinationError) {
    const std::string junk = "this is not a snapshot at all, only text";
    // The converter's own text for these bytes.
    rdbtest::RecordingDest probe;
    rdbtest::Conversion conv(junk);
    EXPECT_NE(conv.run({probe.fd()}), 0);
    probe.finish();
    const std::string text = rdbtest::firstError(conv);
    ASSERT_FALSE(text.empty());

    startWith("$" + std::to_string(junk.size()) + "\r\n");
    ASSERT_TRUE(source.server.push(conn, junk));
    ReceivedMsg m;
    ASSERT_TRUE(h->waitFor(MSG_dst_disconnected, 30s, &m));
    ASSERT_NE(alertOf(m), nullptr);
    EXPECT_EQ(stateOf(*h), (uint32_t)st_fatal);
    SyncerErrors::Entry e;
    ASSERT_TRUE(h->syncer().getTopError(e));
    EXPECT_EQ(e.mErrorCode, 8u);
    EXPECT_EQ(e.mInternalMSG, "dst replied with error: " + text);
    EXPECT_FALSE(hasRdbThread(*h));
    EXPECT_EQ(h->parent().count(MSG_feeding), 0u);
}

// A snapshot that stops coming while the RDB thread waits for it: a drain (refused in st_in_rdb)
// tears the phase down; cleanRDBresources returns, and neither the thread nor the syncer posts
// anything about the snapshot.
TEST_F(ScriptedSnapshot, TeardownWhileTheThreadWaitsPostsNothing) {
    testsupport::CapturedLog log(LVL_INFO);
    startWith("$100000\r\n");
    ASSERT_TRUE(source.server.push(conn, std::string("REDIS0009")));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            bool waiting = false;
            h->run([&] {
                RDBThread* t = h->syncer().mRDBThread;
                waiting = t != nullptr && t->readWaiting();
            });
            return waiting;
        },
        10s));
    h->send(ACTION_drain_dst);
    ASSERT_TRUE(testsupport::waitFor([&] { return stateOf(*h) == st_src_disconnected; }, 10s));
    EXPECT_FALSE(hasRdbThread(*h));
    uint32_t open = 1;
    h->run([&] { open = h->syncer().mRdbDstOpen; });
    EXPECT_EQ(open, 0u);
    // Everything the syncer was sent has been handled once a later report has been logged.
    h->send(ACTION_detail_report);
    ASSERT_TRUE(testsupport::waitFor([&] { return log.count(" detailedReport ACTION_detail_report") == 1; }, 10s));
    EXPECT_EQ(log.count("msg MSG_rdb_sync"), 0u);
    EXPECT_EQ(log.count("in canceling RDB"), 1u);
    for (uint32_t t : h->parent().types())
        EXPECT_TRUE(t == MSG_established || t == MSG_connected || t == MSG_rdb_ready) << msg_type_to_name(t);
    h.reset();  // the syncer's thread logs until it is torn down
}

// --- destination failures ---

// The destination's version cannot be read when the phase starts: the destination-error path, so
// that the managers restart; the syncer does not wait in st_in_rdb for a thread that never ran.
TEST_F(ScriptedSnapshot, DestinationVersionUnreadableIsADestinationError) {
    dst.relay.onPrefix({"info", "server"}, testsupport::respError("ERR not now"));
    source.replyToPsync("+FULLRESYNC " + std::string(40, 'r') + " 1234\r\n$100\r\n");
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(dst.start());
    cfg = makeConfig(dst.port(), "", source.server.port());
    h = std::make_unique<Harness>(syncerFactory(cfg.get()));
    ASSERT_TRUE(startFullSync(*h));
    ReceivedMsg m;
    ASSERT_TRUE(h->waitFor(MSG_dst_disconnected, 20s, &m));
    ASSERT_NE(alertOf(m), nullptr);
    EXPECT_EQ(stateOf(*h), (uint32_t)st_fatal);
    EXPECT_FALSE(hasRdbThread(*h));
    EXPECT_EQ(h->parent().count(MSG_rdb_sync_error), 0u);
    SyncerErrors::Entry e;
    ASSERT_TRUE(h->syncer().getTopError(e));
    EXPECT_EQ(e.mErrorCode, 8u);
}

// A key of the wrong type in the destination under a counter's name (numeric values added as
// counters): the destination's reply during the snapshot becomes the alert.
TEST(SyncerFullSync, DestinationErrorDuringTheSnapshotGivesItsAlert) {
    RedisServer src(rdbtest::serverOptions()), dst(rdbtest::serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populate(src);
    ASSERT_EQ(dst.command({"RPUSH", "s:int", "not a counter"}).integer, 1);
    ProcessConfig pc;
    auto cfg = realSourceConfig(dst.port(), src.port());
    cfg->m.numeric_as_counter = true;
    Harness h(syncerFactory(cfg.get()));
    ASSERT_TRUE(startFullSync(h));
    ReceivedMsg m;
    ASSERT_TRUE(h.waitFor(MSG_dst_disconnected, 60s, &m));
    ASSERT_NE(alertOf(m), nullptr);
    EXPECT_EQ(alertOf(m)->mAlertCode, (uint32_t)SYNCER_ALERT_GENERAL);
    EXPECT_EQ(stateOf(h), (uint32_t)st_fatal);
    SyncerErrors::Entry e;
    ASSERT_TRUE(h.syncer().getTopError(e));
    EXPECT_EQ(e.mInternalMSG, "dst replied with error: WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_FALSE(hasRdbThread(h));
    EXPECT_EQ(h.parent().count(MSG_feeding), 0u);
}

// The RDB connections are opened with the command connection, named by their index; when one
// cannot be opened none stays open and the connect fails with the destination error.
TEST(SyncerRdbConnections, OpenedAtConnectOrNoneAtAll) {
    struct Case {
        const char* name;
        bool secondFails;
    } cases[] = {{"all three open", false}, {"the second refused", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        ASSERT_TRUE(source.start());
        RecordingDestination dst;
        if (c.secondFails)
            dst.relay.onExact({"CLIENT", "SETNAME", "replica_from_3_0_rdb_1"}, testsupport::respError("ERR refused"));
        ASSERT_TRUE(dst.start());
        ProcessConfig pc;
        auto cfg = makeConfig(dst.port(), "", source.server.port());
        cfg->m.n_rdbDstSockets = 3;
        Harness h(syncerFactory(cfg.get()));
        h.send(ACTION_connect);
        uint32_t open = 99;
        if (c.secondFails) {
            ASSERT_TRUE(h.waitFor(MSG_dst_disconnected, 20s));
            EXPECT_EQ(stateOf(h), (uint32_t)st_dst_disconnected);
            h.run([&] { open = h.syncer().mRdbDstOpen; });
            EXPECT_EQ(open, 0u);
            EXPECT_TRUE(testsupport::waitFor(
                [&] {
                    return dst.real.command({"CLIENT", "LIST"}).str.find("replica_from_3_0_rdb_0") == std::string::npos;
                },
                10s));
            continue;
        }
        ASSERT_TRUE(h.waitFor(MSG_connected, 20s));
        h.run([&] { open = h.syncer().mRdbDstOpen; });
        EXPECT_EQ(open, 3u);
        std::string clients = dst.real.command({"CLIENT", "LIST"}).str;
        for (const char* n : {"name=replica_from_3_0 ", "name=replica_from_3_0_rdb_0 ", "name=replica_from_3_0_rdb_1 ",
                              "name=replica_from_3_0_rdb_2 "})
            EXPECT_NE(clients.find(n), std::string::npos) << n;
    }
}

}  // namespace
