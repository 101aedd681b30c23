// Replica-of shard syncer: the source hand-shake against real redis-server sources and a scripted
// one, the psync replies, and the command stream from a scripted source into a real destination
// (behind a recording relay), with the command rules, REPLCONF from the source, a deflated stream
// and the soft backlog limit.
#include <gtest/gtest.h>
#include <event2/buffer.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/io_layer.h"
#include "servers/SyncerAlert.h"
#include "tests/support/captured_log.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"
#include "tests/syncers/core_syncer.h"
#include "tests/syncers/stream_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeRespServer;
using testsupport::ReceivedMsg;
using testsupport::RedisServer;
using testsupport::ShardSyncerHarness;
using testsyncers::ClockedSyncer;
using testsyncers::encode;
using testsyncers::FakeSource;
using testsyncers::makeConfig;
using testsyncers::ProcessConfig;
using testsyncers::RecordingDestination;
using Args = std::vector<std::string>;
using Harness = ShardSyncerHarness<ClockedSyncer>;

// The lambda keeps the bare cfg pointer, so the configuration must outlive the harness built with
// this factory. The tests declare cfg before the harness, which makes the harness go first on
// destruction.
Harness::Factory syncerFactory(const SyncerConfig* cfg, bool onlySource = true, bool fullSyncAllowed = true) {
    return [=](SyncerThread* t, MSGRecipient* p) {
        return new ClockedSyncer(cfg, 0, t, p, onlySource, fullSyncAllowed, nullptr);
    };
}

// The result is null when the message carries no info or info of another type, so the tests assert
// on it before reading mAlertCode. It points into the message and must not be used once m is gone.
SyncerAlert* alertOf(const ReceivedMsg& m) { return dynamic_cast<SyncerAlert*>(m.info.get()); }

uint32_t stateOf(Harness& h) { return h.syncer().getReflectedState()->getState(); }

// Takes a new snapshot of the figures on each call. Two calls in one expression can therefore see
// two different moments of a running stream.
SyncerStat statOf(Harness& h) {
    SyncerStat st;
    h.syncer().getSyncerStat(st);
    return st;
}

// Stores the position "abc 100" and connects; true on MSG_connected.
bool connectAtPosition(Harness& h) {
    // The position has to be in place before the connection is asked for. The offset is that of
    // the last byte already held, so the later psync asks for the one after it: "abc 100" becomes
    // PSYNC abc 101.
    if (!h.syncer().setPsyncInfo("abc 100", 7))
        return false;
    h.send(ACTION_connect);
    return h.waitFor(MSG_connected, 20s);
}

// --- hand-shake against real sources ---

TEST(SyncerHandshake, RealSources) {
    RedisServer plain;
    ASSERT_TRUE(plain.start());
    RedisServer::Options o;
    o.password = "src-secret";
    RedisServer secured(o);
    ASSERT_TRUE(secured.start());
    testsupport::ClosedPort closed;
    const int closedPort = closed.port();
    ASSERT_NE(closedPort, 0);
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;

    // Each case gets its own syncer, while the servers are shared. The two refusals must be told
    // apart both by the alert sent to the parent and by the priority of the stored error.
    struct Case {
        const char* name;
        int port;
        const char* password;
        bool connects;
        uint32_t priority;  // of the current error when refused
        uint32_t alertCode;
    } cases[] = {
        {"no password", plain.port(), "", true, 0, 0},
        {"password", secured.port(), "src-secret", true, 0, 0},
        {"wrong password", secured.port(), "wrong", false, 99, SYNCER_ALERT_AUTHENTICATION},
        {"nothing listening", closedPort, "", false, 10, SYNCER_ALERT_CONNECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = makeConfig(dst.port(), "", c.port);
        // Clears the slot range for a plain redis-server. With the range makeConfig leaves in
        // place the hand-shake sends "replconf 0-8191", as the scripted source below records, and
        // Redis answers a REPLCONF that lacks option and value pairs with a syntax error.
        cfg->mSrcAddrInfo.hslot_str[0] = '\0';
        snprintf(cfg->mSrcAddrInfo.psw, sizeof(cfg->mSrcAddrInfo.psw), "%s", c.password);
        Harness h(syncerFactory(cfg.get()));
        h.send(ACTION_connect);
        if (c.connects) {
            ASSERT_TRUE(h.waitFor(MSG_connected, 20s));
            EXPECT_EQ(stateOf(h), (uint32_t)st_connected);
            RedisServer& src = c.port == plain.port() ? plain : secured;
            // Looked up on the source itself: the connection must carry its name by the time
            // MSG_connected is reported.
            EXPECT_NE(src.command({"CLIENT", "LIST"}).str.find("name=replica_service_source"), std::string::npos);
            // A real source answers a psync without position with a full synchronisation.
            h.send(ACTION_try_psync);
            ASSERT_TRUE(h.waitFor(MSG_rdb_ready, 20s));
            EXPECT_EQ(stateOf(h), (uint32_t)st_rdb_ready);
            SyncerStat st = statOf(h);
            // Redis run ids are 40 characters long, so this shows that the id from the reply was
            // stored whole. The snapshot is never let in here; the case ends in st_rdb_ready and
            // the harness is torn down from there.
            EXPECT_EQ(strlen(st.srcStats.psync_run_id), 40u);
            EXPECT_GT(st.srcStats.rdb_size, 0u);
        } else {
            ReceivedMsg m;
            // A refused password and a closed port both surface while connecting, before any psync
            // is asked for, and both leave the syncer in st_src_disconnected.
            ASSERT_TRUE(h.waitFor(MSG_src_disconnected, 30s, &m));
            ASSERT_NE(alertOf(m), nullptr);
            EXPECT_EQ(alertOf(m)->mAlertCode, c.alertCode);
            EXPECT_EQ(stateOf(h), (uint32_t)st_src_disconnected);
            SyncerErrors::Entry e;
            ASSERT_TRUE(h.syncer().getTopError(e));
            EXPECT_EQ(e.mPriority, c.priority);
        }
    }
}

TEST(SyncerHandshake, RealSourceRefusesWhenOnlyPartialSyncIsAllowed) {
    RedisServer src, dst;
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port(), "", src.port());
    cfg->mSrcAddrInfo.hslot_str[0] = '\0';
    // The last argument forbids a full synchronisation, and no position is stored, so a plain
    // source has nothing else to offer. The attempt must end with MSG_partial_sync_failed instead
    // of reaching MSG_rdb_ready.
    Harness h(syncerFactory(cfg.get(), true, false));
    h.send(ACTION_connect);
    ASSERT_TRUE(h.waitFor(MSG_connected, 20s));
    h.send(ACTION_try_psync);
    ReceivedMsg m;
    ASSERT_TRUE(h.waitFor(MSG_partial_sync_failed, 20s, &m));
    ASSERT_NE(alertOf(m), nullptr);
    EXPECT_EQ(alertOf(m)->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
    EXPECT_EQ(stateOf(h), (uint32_t)st_src_disconnected);
}

// --- hand-shake against a scripted source ---

TEST(SyncerHandshake, ScriptedSourceSeesTheReplicationSettings) {
    FakeSource source;
    // The scripted reply is registered before the source starts, so that it is there whenever the
    // psync arrives.
    source.replyToPsync("+CONTINUE\r\n");
    ASSERT_TRUE(source.start());
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port(), "", source.server.port());
    Harness h(syncerFactory(cfg.get(), true, false));
    ASSERT_TRUE(connectAtPosition(h));
    h.send(ACTION_try_psync);
    ASSERT_TRUE(h.waitFor(MSG_feed_ready, 20s));
    // Requests of the first connection alone are compared, because the shard-info connection can
    // add its own at any moment. The comparison is exact in content and order: every setting has
    // to precede PSYNC, since the replication stream begins with the reply to it.
    std::vector<Args> first;
    for (const auto& r : source.server.requests())
        if (r.conn == 1)
            first.push_back(r.args);
    EXPECT_EQ(first, (std::vector<Args>{{"CLIENT", "SETNAME", "replica_service_source"},
                                        {"replconf", "0-8191"},
                                        {"CLIENT", "SETNAME", "replica_service_source"},
                                        {"replconf", "capa", "eof"},
                                        {"replconf", "capa", "psync2"},
                                        {"info", "server"},
                                        {"info", "all"},
                                        {"replconf", "no-fullsync", "1"},
                                        {"replconf", "dont-wait", "0"},
                                        {"PSYNC", "abc", "101"}}));
    // The shard-info connection follows the request.
    EXPECT_TRUE(testsupport::waitFor([&] { return source.server.acceptedCount() >= 2; }, 10s));
}

TEST(SyncerHandshake, OldSourceIsAskedWithSync) {
    // PSYNC came with Redis 2.8, so a source that reports 2.6.17 has to be asked with SYNC. That
    // reply has no run id or offset line: after the bare newlines comes the length at once, and
    // "$4096" gives an rdb_size of 4096.
    FakeSource source("2.6.17");
    source.server.onPrefix({"SYNC"}, "\n\n$4096\r\n", FakeSource::Times::Once);
    ASSERT_TRUE(source.start());
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port(), "", source.server.port());
    Harness h(syncerFactory(cfg.get()));
    h.send(ACTION_connect);
    ASSERT_TRUE(h.waitFor(MSG_connected, 20s));
    h.send(ACTION_try_psync);
    ASSERT_TRUE(h.waitFor(MSG_rdb_ready, 20s));
    EXPECT_EQ(source.server.requestsMatching({"PSYNC"}).size(), 0u);
    EXPECT_EQ(source.server.requestsMatching({"SYNC"}).size(), 1u);
    EXPECT_EQ(statOf(h).srcStats.rdb_size, 4096u);
}

// --- psync replies ---

struct PsyncCase {
    const char* name;
    std::string reply;
    uint32_t expect;  // message to the parent
    uint32_t state;
};

// A syncer connected to a scripted source (the position "abc 100" stored) and a recording
// destination, its psync sent.
class PsyncReplies : public ::testing::Test {
protected:
    // Both servers run before the configuration takes their ports and before the syncer connects.
    // The stream connection is looked up after the psync was asked for, and its id is what the
    // tests push further bytes to. The helper returns void because the ASSERT_ macros leave a
    // function with a bare return.
    void startWith(const std::string& reply) {
        source.replyToPsync(reply);  // empty: no reply yet
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(dst.start());
        cfg = makeConfig(dst.port(), "", source.server.port());
        h = std::make_unique<Harness>(syncerFactory(cfg.get()));
        ASSERT_TRUE(connectAtPosition(*h));
        h->send(ACTION_try_psync);
        conn = source.streamConn();
        ASSERT_NE(conn, 0);
    }
    // Feeds after MSG_feed_ready.
    void feed() {
        // ACTION_feed is refused unless the state is st_feed_ready, so it may be sent only after
        // this message.
        ASSERT_TRUE(h->waitFor(MSG_feed_ready, 10s));
        h->send(ACTION_feed);
        ASSERT_TRUE(h->waitFor(MSG_feeding, 10s));
    }
    // Asks the real server directly and not through the relay, so a check never mixes with the
    // traffic recorded from the syncer.
    testsupport::RespReply dstGet(const std::string& key) { return dst.real.command({"GET", key}); }
    // Polls, because a pushed command reaches the destination some time after push returns.
    bool dstHas(const std::string& key, const std::string& value) {
        return testsupport::waitFor([&] { return dstGet(key).is(value); }, 10s);
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // harness stops its syncer while the configuration, the destination and the source still
    // exist.
    ProcessConfig pc;
    FakeSource source;
    RecordingDestination dst;
    std::unique_ptr<SyncerConfig> cfg;
    std::unique_ptr<Harness> h;
    int conn = 0;
};

TEST_F(PsyncReplies, FullResyncWithEndMarkerAfterBareNewlines) {
    const std::string id(40, 'r'), marker(40, 'm');
    startWith("\n\n\n+FULLRESYNC " + id + " 1234\r\n$EOF:" + marker + "\r\n");
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 10s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_rdb_ready);
    SyncerStat st = statOf(*h);
    EXPECT_EQ(std::string(st.srcStats.psync_run_id), id);
    EXPECT_EQ(st.srcStats.src_repl_offset, 1234u);
    // An end-marker snapshot announces no length, which leaves the memory figure as the size to
    // report at this stage.
    EXPECT_EQ(st.srcStats.rdb_size, 123456u);  // the source's used memory
    // The stored offset 100 no longer holds once a full synchronisation is announced. The
    // destination has no position again until a snapshot has been loaded.
    EXPECT_EQ(st.dstStats.dst_repl_offset, PSYNC_OFFSET_UNSET);
    bool eof = false;
    std::string got;
    // The marker fields belong to the syncer's thread, so they are copied there. The length of 40
    // is given explicitly so that the copy does not depend on a terminating zero.
    ASSERT_TRUE(h->run([&] {
        eof = h->syncer().rdbEofMode;
        got.assign(h->syncer().rdbEofMarker, 40);
    }));
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, marker);
}

TEST_F(PsyncReplies, ContinueWithStreamBytesInTheSamePacketIsAppliedAtOnce) {
    const Args set = {"set", "k1", "v1"};
    startWith("+CONTINUE\r\n" + encode({set}));
    feed();
    EXPECT_TRUE(dstHas("k1", "v1"));
    SyncerStat st = statOf(*h);
    EXPECT_STREQ(st.srcStats.psync_run_id, "abc");  // no run id in the reply: kept
    // The request takes 29 bytes in the Redis protocol, so the source position goes from 100 to
    // 129; the reply line itself is not counted. The destination position gets there later, which
    // is why it is polled below.
    EXPECT_EQ(st.srcStats.src_repl_offset, 100 + encode({set}).size());
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).dstStats.dst_repl_offset == 100 + encode({set}).size(); },
                                     10s));
}

TEST_F(PsyncReplies, ContinueWithARunIdReplacesIt) {
    const std::string id(40, 'n');
    // A source that changed its replication id, after a failover for instance, names the new one
    // here. It must replace "abc", because the next psync has to quote the id the source now uses.
    startWith("+CONTINUE " + id + "\r\n");
    feed();
    EXPECT_EQ(std::string(statOf(*h).srcStats.psync_run_id), id);
}

TEST_F(PsyncReplies, LineWithoutNewlineWaitsUpTo256Bytes) {
    // With no scripted reply the test decides how the line arrives. 200 bytes without a newline
    // stay below the limit and are left waiting; another 100 make 300, which is past 256 and fails
    // the attempt.
    startWith("");
    ASSERT_TRUE(source.server.push(conn, std::string(200, 'x')));
    // The syncer has read them (a round trip on its thread after the bytes are buffered).
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // Counted on the syncer's thread, which owns the connection. A missing connection
            // counts as 0 bytes, so the poll goes on instead of touching a null pointer.
            size_t n = 0;
            h->run([&] { n = h->syncer().srcConn ? io_conn_available_read_bytes(h->syncer().srcConn) : 0; });
            return n == 200;
        },
        10s));
    // These two checks mean something only after the 200 bytes were seen in the buffer; earlier
    // they would pass without the syncer having looked at the line.
    EXPECT_EQ(stateOf(*h), (uint32_t)st_connected);
    EXPECT_EQ(h->parent().count(MSG_sync_failed), 0u);
    ASSERT_TRUE(source.server.push(conn, std::string(100, 'x')));
    ASSERT_TRUE(h->waitFor(MSG_sync_failed, 10s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_fatal);
}

TEST_F(PsyncReplies, ErrorReplyFailsTheAttempt) {
    startWith("-ERR not now\r\n");
    ASSERT_TRUE(h->waitFor(MSG_sync_failed, 10s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_fatal);
    SyncerErrors::Entry e;
    ASSERT_TRUE(h->syncer().getTopError(e));
    EXPECT_EQ(e.mPriority, 10u);
    EXPECT_EQ(e.mErrorCode, 64u);
    // The external text stays general, while the source's own line is quoted in the internal one
    // alone.
    EXPECT_EQ(e.mExternalMSG, "general-error");
    EXPECT_EQ(e.mInternalMSG, "src replied with an error:'-ERR not now'");
}

TEST_F(PsyncReplies, RefusedFullSyncGivesPartialSyncFailed) {
    // Unlike "-ERR not now" above, this refusal is not fatal: the parent gets
    // MSG_partial_sync_failed with an alert, and the syncer ends in st_src_disconnected.
    startWith("-NOMASTERLINK no-fullsync requested\r\n");
    ReceivedMsg m;
    ASSERT_TRUE(h->waitFor(MSG_partial_sync_failed, 10s, &m));
    ASSERT_NE(alertOf(m), nullptr);
    EXPECT_EQ(alertOf(m)->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
    EXPECT_EQ(stateOf(*h), (uint32_t)st_src_disconnected);
}

TEST_F(PsyncReplies, FullSyncAskedInRdbReadyReportsItAgain) {
    startWith("+FULLRESYNC " + std::string(40, 'r') + " 7\r\n$10\r\n");
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 10s));
    // The source has already announced a snapshot, so the request is met by reporting it again.
    // One PSYNC in total shows that the source was not asked twice, and "? 0" that the stored
    // position was dropped.
    h->send(ACTION_try_full_sync);
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 10s));
    EXPECT_EQ(h->syncer().getReflectedState()->psyncInfoText(), "? 0");
    EXPECT_EQ(source.server.requestsMatching({"PSYNC"}).size(), 1u);
    EXPECT_EQ(stateOf(*h), (uint32_t)st_rdb_ready);
}

// A recovering attempt after a drain: "+CONTINUE" feeds at once, with the bytes that came with it.
TEST(SyncerRecovery, ContinueAfterDrainFeedsAtOnce) {
    ProcessConfig pc;
    FakeSource source;
    source.replyToPsync("+CONTINUE\r\n" + encode({{"set", "r1", "v"}}));
    ASSERT_TRUE(source.start());
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    auto cfg = makeConfig(dst.port(), "", source.server.port());
    Harness h(syncerFactory(cfg.get()));
    ASSERT_TRUE(connectAtPosition(h));
    // Sets the state directly instead of going through a real drain, because
    // ACTION_try_psync_recover is refused in any other state. It runs on the syncer's thread,
    // where the state is otherwise changed.
    ASSERT_TRUE(h.run([&] { h.syncer().setState(st_dst_drain_done); }));
    h.send(ACTION_try_psync_recover);
    ASSERT_TRUE(h.waitFor(MSG_feeding, 20s));
    // An ordinary psync stops at MSG_feed_ready and waits for ACTION_feed. A recovering one must
    // skip that step, or the bytes that came with the reply would wait for an action nobody sends.
    EXPECT_EQ(h.parent().count(MSG_feed_ready), 0u);
    EXPECT_TRUE(testsupport::waitFor([&] { return dst.real.command({"GET", "r1"}).is("v"); }, 10s));
    // Only partial synchronisation was allowed.
    EXPECT_EQ(source.server.requestsMatching({"replconf", "no-fullsync", "1"}).size(), 1u);
    EXPECT_EQ(stateOf(h), (uint32_t)st_in_sync);
}

TEST(SyncerRecovery, ActionsInTheWrongState) {
    ProcessConfig pc;
    testsupport::ClosedPort closedDst, closedSrc;
    auto cfg = makeConfig(closedDst.port(), "", closedSrc.port());
    CapturedLog log;
    Harness h(syncerFactory(cfg.get()));
    // No connect comes first, so each of these is out of place. The message logged for the fourth
    // still names st_clean, which shows that the first three left the state alone; it is the psync
    // that ends in st_src_disconnected.
    h.send(ACTION_feed);
    h.send(ACTION_try_psync_recover);
    h.send(ACTION_rdb_feed);
    h.send(ACTION_try_psync);
    ReceivedMsg m;
    ASSERT_TRUE(h.waitFor(MSG_src_disconnected, 10s, &m));
    ASSERT_NE(alertOf(m), nullptr);
    EXPECT_EQ(alertOf(m)->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
    EXPECT_EQ(stateOf(h), (uint32_t)st_src_disconnected);
    EXPECT_TRUE(log.contains("Syncer:3_0 asked to process msg ACTION_feed while status is not st_feed_ready mState = 0"));
    EXPECT_TRUE(log.contains("BaseSyncer asked to process msg ACTION_try_psync_recover while status is not "
                             "st_dst_drain_done state is = st_clean"));
    // The log names MSG_rdb_sync for ACTION_rdb_feed, and MSG_connect for ACTION_connect further
    // down, so the search has to use those names.
    EXPECT_TRUE(log.contains("BaseSyncer asked to process msg MSG_rdb_sync while status is not st_rdb_ready"));
    EXPECT_TRUE(log.contains("BaseSyncer asked to process msg ACTION_try_psync while status is not st_connected "
                             "mState = st_clean"));
    // A syncer that has lost its source cannot be connected again: the request is logged and
    // dropped.
    h.send(ACTION_connect);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return log.contains("BaseSyncer asked to process msg MSG_connect while status is not st_just_created "
                                "mState = st_src_disconnected");
        },
        10s));
}

// --- the stream ---

class StreamRules : public PsyncReplies {
protected:
    void startInSync(bool onlySource = true) {
        mOnlySource = onlySource;
        source.replyToPsync("+CONTINUE\r\n");
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(dst.start());
        cfg = makeConfig(dst.port(), "", source.server.port());
        // The hook runs before the syncer is created, so a derived fixture's settings are already
        // there when the syncer first sees the configuration.
        configure(*cfg);
        h = std::make_unique<Harness>(syncerFactory(cfg.get(), onlySource));
        ASSERT_TRUE(connectAtPosition(*h));
        h->send(ACTION_try_psync);
        conn = source.streamConn();
        ASSERT_NE(conn, 0);
        feed();
    }
    virtual void configure(SyncerConfig&) {}
    // Pushes `cmds` and waits until a marker set after them reached the destination.
    void pushAndSettle(const std::vector<Args>& cmds) {
        // The counter makes every marker key new, so a marker from an earlier call cannot end the
        // wait too soon. Since the stream is applied in order, the marker's arrival proves that
        // the commands before it were handled.
        static int n = 0;
        std::string key = "settle" + std::to_string(++n);
        ASSERT_TRUE(source.server.push(conn, encode(cmds) + encode({{"set", key, "1"}})));
        ASSERT_TRUE(dstHas(key, "1"));
    }
    bool mOnlySource = true;
};

TEST_F(StreamRules, SelectLandsInDatabaseZero) {
    startInSync();
    pushAndSettle({{"select", "5"}, {"set", "in5", "x"}});
    EXPECT_TRUE(dstGet("in5").is("x"));
    // Database 5 does exist on this server, so "in5" is not in database 0 for want of another: the
    // syncer turned "select 5" into "select 0".
    EXPECT_TRUE(dst.real.command({"SELECT", "5"}).isOk());
    auto stream = dst.stream();
    EXPECT_NE(std::find(stream.begin(), stream.end(), Args{"select", "0"}), stream.end());
    EXPECT_EQ(std::find(stream.begin(), stream.end(), Args{"select", "5"}), stream.end());
}

TEST_F(StreamRules, FlushWithSeveralSourcesIsWithheldAndStopsReading) {
    // With other sources feeding the same destination, a flush from one of them would wipe their
    // keys too. The mixed case of "FlushDB" shows that the name is matched whatever its case.
    startInSync(false);
    pushAndSettle({{"set", "kept", "1"}});
    const int dconn = testsyncers::dstConnectionOn(*h, dst.relay);
    ASSERT_NE(dconn, 0);
    // Taken after the marker has arrived, so the earlier traffic is already included. Counting
    // bytes instead of commands would reveal even a request sent in part.
    size_t before = dst.relay.bytesReceived(dconn);
    ASSERT_TRUE(source.server.push(conn, encode({{"FlushDB"}, {"set", "after", "1"}})));
    ASSERT_TRUE(h->waitFor(MSG_src_disconnected, 10s));
    // The position is dropped as well, so a later attempt cannot resume just behind the withheld
    // flush.
    EXPECT_EQ(h->syncer().getReflectedState()->psyncInfoText(), "? 0");
    // Nothing of the flush, nor anything after it, reached the destination.
    EXPECT_EQ(dst.relay.bytesReceived(dconn), before);
    EXPECT_TRUE(dstGet("kept").is("1"));
    EXPECT_EQ(dstGet("after").type, testsupport::RespReply::Type::Nil);
}

TEST_F(StreamRules, FlushallWithTheOnlySourceIsForwarded) {
    startInSync(true);
    // The marker is set after the flush and so survives it; once it is visible, the missing key
    // shows that the flush was applied.
    pushAndSettle({{"set", "gone", "1"}, {"flushall"}});
    EXPECT_EQ(dstGet("gone").type, testsupport::RespReply::Type::Nil);
}

TEST_F(StreamRules, LongCommandNamePassesUnchanged) {
    // The relay answers these names itself. The real server would reject unknown commands, and an
    // error reply from the destination would take the syncer out of the stream.
    dst.relay.onPrefix({std::string(30, 'c')}, testsupport::respStatus("OK"));
    dst.relay.onPrefix({std::string(21, 'd')}, testsupport::respStatus("OK"));
    startInSync();
    pushAndSettle({{std::string(30, 'c'), "arg"}, {std::string(21, 'd'), "arg2"}});
    auto stream = dst.stream();
    EXPECT_NE(std::find(stream.begin(), stream.end(), Args{std::string(30, 'c'), "arg"}), stream.end());
    EXPECT_NE(std::find(stream.begin(), stream.end(), Args{std::string(21, 'd'), "arg2"}), stream.end());
}

TEST_F(StreamRules, ReplconfFromTheSourceIsWithheldAndGetackAnswered) {
    startInSync();
    pushAndSettle({{"set", "a", "1"}});
    // Both positions must agree first, so that nothing is left unacknowledged when the GETACK
    // arrives.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return statOf(*h).dstStats.dst_repl_offset == statOf(*h).srcStats.src_repl_offset; }, 10s));
    // Acknowledgements sent before this point are left out of the search below.
    size_t from = source.server.requestCount();
    const std::string getack = encode({{"REPLCONF", "GETACK", "*"}});
    // Read before the push: the syncer may take the request in before a later read.
    const uint64_t expected = statOf(*h).srcStats.src_repl_offset + getack.size();
    ASSERT_TRUE(source.server.push(conn, getack));
    FakeRespServer::Request ack;
    ASSERT_TRUE(source.server.waitForRequest({"REPLCONF", "ACK", std::to_string(expected)}, 10s, &ack, from));
    EXPECT_EQ(ack.conn, conn);
    auto stream = dst.stream();
    for (const auto& a : stream)
        EXPECT_NE(a[0], "REPLCONF");
}

// Search commands with the key prefix p: and tag removal (the destination answers them itself).
class SearchStreamRules : public StreamRules {
protected:
    void configure(SyncerConfig& c) override { c.m.remove_tag_from_hash_and_index_name = true; }
};

TEST_F(SearchStreamRules, IndexAndKeyArgumentsAreRewritten) {
    pc.cfg.key_prefix = "p:";
    dst.relay.onPrefix({"FT.SAFEADD"}, testsupport::respStatus("OK"));
    dst.relay.onPrefix({"_FT.DEL"}, testsupport::respStatus("OK"));
    startInSync();
    // The cut starts at the brace and takes the rest of the name: "idx{shard}" becomes "idx", and
    // "doc{a}1" becomes "doc" and then, with the prefix, "p:doc". The index name gets no prefix.
    pushAndSettle({{"FT.SAFEADD", "idx{shard}", "doc{a}1", "1.0", "FIELDS", "f", "v"}, {"_FT.DEL", "idx", "doc"}});
    auto stream = dst.stream();
    EXPECT_NE(std::find(stream.begin(), stream.end(), Args{"FT.SAFEADD", "idx", "p:doc", "1.0", "FIELDS", "f", "v"}),
              stream.end());
    EXPECT_NE(std::find(stream.begin(), stream.end(), Args{"_FT.DEL", "idx", "p:doc"}), stream.end());
}

// A deflated stream, pushed in chunks of several sizes down to one byte.
class CompressedStream : public StreamRules {
protected:
    void configure(SyncerConfig& c) override { c.mSrcAddrInfo.compressionLevel = 6; }
};

// One deflate stream of the source, flushed after each piece as a compressing source does.
class Deflater {
public:
    Deflater() { deflateInit(&mZ, 6); }
    ~Deflater() { deflateEnd(&mZ); }
    // The same z_stream serves every call, so a later piece may refer back to data of an earlier
    // one. The pieces have to be delivered in order and to a single inflating reader.
    std::string operator()(const std::string& raw) {
        // The spare 1024 bytes cover short or incompressible input and the flush marker; deflate
        // has to fit everything in this one call.
        std::string out(raw.size() + 1024, '\0');
        mZ.next_in = (Bytef*)raw.data();
        mZ.avail_in = (uInt)raw.size();
        mZ.next_out = (Bytef*)&out[0];
        mZ.avail_out = (uInt)out.size();
        // Z_SYNC_FLUSH puts out all input so far and ends on a byte boundary, so the reader can
        // recover the whole piece although the stream is never finished.
        deflate(&mZ, Z_SYNC_FLUSH);
        out.resize(out.size() - mZ.avail_out);
        return out;
    }

private:
    // Zeroed because deflateInit reads the allocator fields; null there selects zlib's own.
    z_stream mZ{};
};

TEST_F(CompressedStream, InflatedAtEveryChunkSize) {
    startInSync();
    EXPECT_EQ(source.server.requestsMatching({"replconf", "compression", "6"}).size(), 1u);
    uint64_t compressedTotal = 0, rawTotal = 0;
    int round = 0;
    // Shared by all rounds, because the syncer sees one continuous deflate stream on its
    // connection.
    Deflater deflateSync;
    for (size_t chunk : {(size_t)1, (size_t)3, (size_t)17, (size_t)100000}) {
        SCOPED_TRACE(chunk);
        ++round;
        std::string raw;
        for (int i = 0; i < 5; ++i)
            raw += encode({{"set", "z" + std::to_string(round) + "_" + std::to_string(i), std::string(50, 'v')}});
        std::string packed = deflateSync(raw);
        compressedTotal += packed.size();
        rawTotal += raw.size();
        for (size_t off = 0; off < packed.size(); off += chunk)
            ASSERT_TRUE(source.server.push(conn, packed.substr(off, chunk)));
        // Waiting for the round's last key keeps the next round's bytes from joining these, so
        // each chunk size is tested on its own.
        ASSERT_TRUE(dstHas("z" + std::to_string(round) + "_4", std::string(50, 'v')));
    }
    SyncerStat st = statOf(*h);
    // Wire bytes and inflated bytes are counted apart, and neither includes the uncompressed
    // "+CONTINUE" line.
    EXPECT_EQ(st.srcStats.ingress_bytes, compressedTotal);
    EXPECT_EQ(st.srcStats.ingress_bytes_decompressed, rawTotal);
}

TEST_F(CompressedStream, InflatingStopsWhileReadingIsHeld) {
    startInSync();
    // The destination stops answering: 200 requests in flight hold the source.
    bool dstOpen = false;
    ASSERT_TRUE(h->run([&] { dstOpen = h->syncer().dstConn != nullptr; }));
    ASSERT_TRUE(dstOpen);
    const int dconn = testsyncers::dstConnectionOn(*h, dst.relay);
    ASSERT_NE(dconn, 0);
    dst.relay.stall(dconn);
    std::string raw;
    // Twice the 200 requests that hold the source, so reading has to stop well before the end. The
    // repeated values make over 1.6 MB of requests that compress to very little.
    const int total = 400;
    for (int i = 0; i < total; ++i)
        raw += encode({{"set", "h" + std::to_string(i), std::string(4000, 'v')}});
    Deflater deflateSync;
    std::string packed = deflateSync(raw);
    ASSERT_TRUE(source.server.push(conn, packed));
    size_t inflated = 0, compressedLeft = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            bool held = false;
            h->run([&] {
                BaseSyncer& s = h->syncer();
                held = s.srcConn != nullptr && io_is_conn_hold_read(s.srcConn);
                inflated = s.mInflated ? evbuffer_get_length(s.mInflated) : 0;
                compressedLeft = s.srcConn ? io_conn_available_read_bytes(s.srcConn) : 0;
            });
            // Bytes already inflated plus those still buffered must make up the whole push.
            // Otherwise some could still be on their way, and the figures compared below would not
            // be final.
            return held && statOf(*h).srcStats.ingress_bytes + compressedLeft == packed.size();
        },
        10s));
    // No more is inflated than the reader can take; the rest stays compressed.
    EXPECT_LT(inflated, 2 * INFLATE_BUF_SIZE);
    EXPECT_GT(compressedLeft, 0u);
    EXPECT_LT(statOf(*h).srcStats.ingress_bytes_decompressed, raw.size());
    dst.relay.stall(dconn, false);
    // The last key can arrive only after the 399 before it, so it shows that inflating resumed and
    // lost nothing.
    EXPECT_TRUE(dstHas("h" + std::to_string(total - 1), std::string(4000, 'v')));
    EXPECT_EQ(statOf(*h).srcStats.ingress_bytes_decompressed, raw.size());
}

TEST_F(StreamRules, SoftBacklogLimitWithTheClock) {
    startInSync();
    ASSERT_TRUE(h->run([&] {
        // A single request of over 400 bytes is enough to pass a limit of 100, and the fixed clock
        // makes the moment it was passed exactly 1000.
        h->syncer().mBacklogSoftLimit = 100;
        h->syncer().clock = 1000;
    }));
    const std::string big = encode({{"set", "big", std::string(400, 'b')}});
    pushAndSettle({{"set", "big", std::string(400, 'b')}});
    bool since = false;
    ASSERT_TRUE(h->run([&] { since = h->syncer().mSoftLimitSince == 1000; }));
    ASSERT_TRUE(since);
    h->syncer().clock = 1030;  // 30 seconds over the limit are tolerated
    pushAndSettle({{"set", "big2", std::string(400, 'b')}});
    EXPECT_EQ(h->parent().count(MSG_src_disconnect_recovering), 0u);
    // 31 seconds after 1000 the tolerance is used up. The write at 1030 did not restart the count,
    // or just one second would have passed here.
    h->syncer().clock = 1031;
    // Pushed without a settle marker, because the source is about to be cut off and the marker
    // might never arrive.
    ASSERT_TRUE(source.server.push(conn, big));
    ASSERT_TRUE(h->waitFor(MSG_src_disconnect_recovering, 10s));
    // The syncer drains the destination by itself and ends in the state from which
    // ACTION_try_psync_recover is accepted.
    EXPECT_TRUE(testsupport::waitFor([&] { return stateOf(*h) == st_dst_drain_done; }, 10s));
}

}  // namespace
