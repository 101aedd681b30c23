// Peer shard syncer: the replica mask, the negotiation before CRDT.PSYNC against a scripted peer
// and a scripted local replica (stale destination, ghost replicas, an old module, a failure at
// each step), the psync replies, a whole initial transfer from the peer into a real redis-server
// destination, the drain time-out, the refused RDB-thread messages and the "info crdt" sample.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io_layer.h"
#include "runtime/msg_protocols_info.h"
#include "servers/SyncerAlert.h"
#include "tests/support/captured_log.h"
#include "tests/support/wait.h"
#include "tests/syncers/peer_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::OvcAnswer;
using testsupport::ReceivedMsg;
using testsupport::respBulk;
using testsupport::respError;
using testsupport::respStatus;
using testsyncers::clockText;
using testsyncers::CrdtDestination;
using testsyncers::makeConfig;
using testsyncers::PeerHarness;
using testsyncers::PeerSource;
using testsyncers::ProcessConfig;
using testsyncers::TestPeerSyncer;
using Args = std::vector<std::string>;

uint32_t stateOf(PeerHarness& h) { return h.syncer().getReflectedState()->getState(); }

SyncerStat statOf(PeerHarness& h) {
    SyncerStat st;
    h.syncer().getSyncerStat(st);
    return st;
}

// Null when the message carries no info or one of another type. The pointer belongs to m and is
// valid as long as m holds it.
SyncerAlert* alertOf(const ReceivedMsg& m) { return dynamic_cast<SyncerAlert*>(m.info.get()); }

// Joins the encoded commands into one byte string. It can be sent in a single push, and its size
// is the number of bytes the commands take up in the replication stream.
std::string encode(const std::vector<Args>& cmds) {
    std::string out;
    for (const auto& c : cmds) out += testsupport::encodeCommand(c);
    return out;
}

// A peer configuration: database 7, source 3 (the scripted peer), destination uid 1.
std::unique_ptr<SyncerConfig> peerConfig(int dstPort, int srcPort) {
    auto cfg = makeConfig(dstPort, "", srcPort);
    cfg->m.peerReplication = true;
    cfg->m.crdb_config_version = 9;
    cfg->m.dstAddrInfo.uid = 1;
    return cfg;
}

// --- the replica mask ---

TEST(PeerReplicaMask, BitsOfSourcesDestinationAndGhosts) {
    // A replica's bit is (uid - 1) modulo 32: uid 3 gives 1 << 2 = 0x4, uid 32 gives bit 31 and
    // uid 33 bit 0 again. Without causal consistency the source's bit stands alone. With it, the
    // other sources and the ghosts join while the destination is left out: sources 1, 3, 5 with
    // destination 1 and ghost 7 give 4 + 16 + 64 = 0x54.
    struct Case {
        const char* name;
        uint32_t srcUid;
        bool causal;
        std::vector<uint32_t> sources;
        uint32_t dstUid;
        std::vector<uint32_t> ghosts;
        uint64_t mask;
    } cases[] = {
        {"uid 3, no causal consistency", 3, false, {1, 3, 5}, 1, {7}, 0x4},
        {"causal: sources 1 3 5, destination 1, ghost 7", 3, true, {1, 3, 5}, 1, {7}, (1u << 2) | (1u << 4) | (1u << 6)},
        {"uid 32 is bit 31 only", 32, false, {}, 1, {}, 2147483648ull},
        {"uid 33 wraps to bit 0", 33, false, {}, 1, {}, 0x1},
        {"causal with the destination not among the sources", 2, true, {2, 4}, 9, {}, (1u << 1) | (1u << 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessConfig pc;
        for (uint32_t uid : c.sources) {
            auto a = std::make_unique<ServerAddrInfo>();
            a->uid = uid;
            pc.cfg.sources[uid] = std::move(a);
        }
        pc.cfg.crdt_ghost_replica_ids = c.ghosts;
        auto cfg = peerConfig(1, 1);
        cfg->mSrcAddrInfo.uid = c.srcUid;
        cfg->m.dstAddrInfo.uid = c.dstUid;
        cfg->m.crdt_causal_consistency = c.causal;
        uint64_t mask = PeerSyncer::buildReplicaMask(*cfg, &pc.cfg);
        EXPECT_EQ(mask, c.mask);
        // Guards the uid 32 case: a signed 1 << 31 widened to 64 bits would also set the upper
        // half.
        EXPECT_EQ(mask >> 32, 0u);
    }
}

// --- negotiation ---

// A peer syncer between a scripted peer and a scripted local replica, connected, with the position
// "abc 100" and the destination's protocol information.
class PeerNegotiation : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(dst.start());
    }
    // Builds a syncer for the current configuration and waits until it reports the connection. The
    // servers must be listening, as their ports go into the configuration. A test may call it
    // repeatedly, provided it resets h in between: the old syncer was built on the cfg that is
    // replaced here.
    void connect(bool fullSyncAllowed = true) {
        cfg = peerConfig(dst.port(), source.peer.port());
        // Has to run before the harness exists, as the syncer's replica mask is already computed
        // from the configuration when the harness is up.
        configure(*cfg);
        h = std::make_unique<PeerHarness>(testsyncers::peerFactory(cfg.get(), fullSyncAllowed));
        // The saved position ends at offset 100, so the partial sync asks for the next one:
        // CRDT.PSYNC abc 101.
        ASSERT_TRUE(h->syncer().setPsyncInfo("abc 100", 7));
        // The destination's protocol information, as the peer source manager passes it on.
        MSG_protocolsInfo info({0, 1}, 1, 2);
        h->send(ACTION_connect, &info);
        ASSERT_TRUE(h->waitFor(MSG_connected, 20s));
    }
    virtual void configure(SyncerConfig&) {}
    // The CRDT requests the peer's command connection received (crdt.getovc and CRDT.*).
    std::vector<Args> crdtRequests() {
        std::vector<Args> out;
        for (const Args& a : source.requestsOf(1)) {
            // Upper-casing a copy lets one prefix test match both spellings, while the returned
            // arguments keep the spelling that was sent. Plain REPLCONF requests are included too.
            std::string cmd = a[0];
            std::transform(cmd.begin(), cmd.end(), cmd.begin(), ::toupper);
            if (cmd.rfind("CRDT.", 0) == 0 || cmd == "REPLCONF")
                out.push_back(a);
        }
        return out;
    }
    // prePeerPsync on the syncer's thread, with whether each command connection is still open.
    int prePeerPsync(bool* srcOpen, bool* dstOpen) {
        // Stays -1 if the lambda does not run, so that this cannot pass for the success value 0. A
        // null context afterwards is how a closed connection shows.
        int r = -1;
        EXPECT_TRUE(h->run([&] {
            r = h->syncer().prePeerPsync();
            *srcOpen = h->syncer().srcCtx != nullptr;
            *dstOpen = h->syncer().dstCtx != nullptr;
        }));
        return r;
    }

    // The order matters: members are destroyed from the last to the first, so the harness with its
    // syncer goes before the configuration, the two scripted servers and the process record that
    // it uses.
    ProcessConfig pc;
    PeerSource source;
    CrdtDestination dst;
    std::unique_ptr<SyncerConfig> cfg;
    std::unique_ptr<PeerHarness> h;
    std::set<uint32_t> versions{0, 1};
};

// Checks the full list of requests and their order. Passing false to connect() gives no-fullsync
// 1, the masks are 4 because uid 3 is bit 2, and the minimum clock is the text the destination
// answered. No crdt.getovc appears in the list since there is no ghost replica to compare.
TEST_F(PeerNegotiation, SettingsThenPsyncThenContinue) {
    source.replyToPsync("+CONTINUE\r\n");
    connect(false);
    h->send(ACTION_try_psync);
    ASSERT_TRUE(h->waitFor(MSG_feed_ready, 20s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_feed_ready);
    EXPECT_EQ(crdtRequests(), (std::vector<Args>{{"replconf", "0-8191"},
                                                 {"replconf", "capa", "eof"},
                                                 {"replconf", "capa", "psync2"},
                                                 {"replconf", "no-fullsync", "1"},
                                                 {"replconf", "dont-wait", "0"},
                                                 {"crdt.replconf", "config-version", "9"},
                                                 {"crdt.replconf", "peer-request-replica-mask", "effect", "4"},
                                                 {"crdt.replconf", "peer-request-replica-mask", "merge", "4"},
                                                 {"crdt.replconf", "supported-protocol-versions", "0,1"},
                                                 {"crdt.replconf", "peer-request-min-ovc", dst.clock},
                                                 {"CRDT.PSYNC", "abc", "101"}}));
    // The destination's clock was asked for this source's slots (protocol information known).
    EXPECT_EQ(dst.module.requestsMatching({"crdt.getovc", "0", "8191"}).size(), 1u);
    EXPECT_EQ(dst.module.requestsMatching({"CRDT.CONTEXT", "GET", "stale-replica"}).size(), 1u);
    h->send(ACTION_feed);
    ASSERT_TRUE(h->waitFor(MSG_feeding, 10s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_in_sync);
}

// A stale destination changes three things in the negotiation: force-repl-on-stale is sent, the
// merge mask grows from 4 to 4 + 2 = 6, and the saved id is replaced by "?" so that the peer sends
// a full copy. The offset stays 101 and the effect mask stays 4.
TEST_F(PeerNegotiation, StaleDestinationAsksForAFullSyncWithItsReplicaMerged) {
    dst.stale(true);
    source.replyToPsync("+FULLRESYNC " + std::string(40, 'p') + " 500\r\n");
    connect();
    h->send(ACTION_try_psync);
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 20s));
    auto req = crdtRequests();
    EXPECT_NE(std::find(req.begin(), req.end(), Args{"crdt.replconf", "force-repl-on-stale", "1"}), req.end());
    // The destination answered as replica 2: bit 1 joins this source's bit 2.
    EXPECT_NE(std::find(req.begin(), req.end(), Args{"crdt.replconf", "peer-request-replica-mask", "merge", "6"}),
              req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), Args{"crdt.replconf", "peer-request-replica-mask", "effect", "4"}),
              req.end());
    EXPECT_EQ(req.back(), (Args{"CRDT.PSYNC", "?", "101"}));
}

// A peer that does not know supported-protocol-versions is accepted here because the set given by
// connect(), {0, 1}, contains version 0. The minimum clock is the request after it, so seeing it
// once shows that the negotiation went on.
TEST_F(PeerNegotiation, OldModuleWithoutSupportedVersionsStillNegotiates) {
    source.peer.replconfUnknown("supported-protocol-versions");
    connect();
    bool srcOpen = false, dstOpen = false;
    EXPECT_EQ(prePeerPsync(&srcOpen, &dstOpen), 0);
    EXPECT_TRUE(srcOpen);
    EXPECT_TRUE(dstOpen);
    EXPECT_EQ(source.peer.requestsMatching({"crdt.replconf", "peer-request-min-ovc"}).size(), 1u);
}

// Ghost replica 7 (bit 6): merged only when the destination is behind the peer on it.
class PeerGhosts : public PeerNegotiation {
protected:
    void configure(SyncerConfig& c) override { c.m.crdt_causal_consistency = causal; }
    bool causal = false;
};

// Compares the entries of replica 7 alone. The ghost's bit 6 joins the merge mask when the
// destination lacks something the peer has: clock 3 against 5, or the concurrent pair where shard
// 0 is ahead (5 against 3) but shard 1 is behind (1 against 4). Equal or greater clocks leave it
// out, even where causal consistency had put it in.
TEST_F(PeerGhosts, DestinationClockAgainstThePeersDecidesTheGhostBit) {
    struct Case {
        const char* name;
        std::vector<std::vector<unsigned>> dstClock, peerClock;
        bool causal;
        uint64_t merge;
    } cases[] = {
        {"smaller", {{7, 0, 3}}, {{7, 0, 5}}, false, 0x44},
        {"concurrent", {{7, 0, 5}, {7, 1, 1}}, {{7, 0, 3}, {7, 1, 4}}, false, 0x44},
        {"equal", {{7, 0, 5}}, {{7, 0, 5}}, false, 0x4},
        {"greater", {{7, 0, 9}}, {{7, 0, 5}}, false, 0x4},
        {"other replicas do not count", {{7, 0, 5}, {3, 0, 1}}, {{7, 0, 5}, {3, 0, 9}}, false, 0x4},
        {"equal clears the bit causal consistency set", {{7, 0, 5}}, {{7, 0, 5}}, true, 0x4},
        {"smaller with causal consistency", {{7, 0, 3}}, {{7, 0, 5}}, true, 0x44},
    };
    pc.cfg.crdt_ghost_replica_ids = {7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        causal = c.causal;
        dst.module.ovc(OvcAnswer(2, 0, clockText(c.dstClock)));
        source.peer.ovc(OvcAnswer(3, 0, clockText(c.peerClock)));
        // The fake peer outlives the harness, so its record is emptied to make the counts of 1
        // below refer to this case.
        source.peer.clearRequests();
        connect();
        bool srcOpen = false, dstOpen = false;
        ASSERT_EQ(prePeerPsync(&srcOpen, &dstOpen), 0);
        auto merge = source.peer.requestsMatching({"crdt.replconf", "peer-request-replica-mask", "merge"});
        ASSERT_EQ(merge.size(), 1u);
        // Sent in decimal: 0x44 is written as 68 and 0x4 as 4.
        EXPECT_EQ(merge[0].args[3], std::to_string(c.merge));
        auto effect = source.peer.requestsMatching({"crdt.replconf", "peer-request-replica-mask", "effect"});
        ASSERT_EQ(effect.size(), 1u);
        // The effect mask does not depend on the clocks; it holds the ghost bit exactly when
        // causal consistency is on.
        EXPECT_EQ(effect[0].args[3], std::to_string(c.causal ? 0x44 : 0x4));
        // The peer's clock is read once, on the source connection.
        EXPECT_EQ(source.peer.requestsMatching({"crdt.getovc"}).size(), 1u);
        h.reset();
    }
}

// Each script makes one step fail. An error from the local replica closes the destination
// connection and leaves the source one open; an error from the peer does the reverse. The status
// is CONNECT_IO_ERROR except when the peer knows the versions request and refuses it, which gives
// CONNECT_PROTOCOL_UNSUPPORTED.
TEST_F(PeerNegotiation, AFailureAtEachStepClosesTheConnectionThatFailed) {
    struct Case {
        const char* name;
        std::function<void(PeerNegotiation&)> script;
        int status;
        bool srcOpen, dstOpen;
    } cases[] = {
        {"destination clock", [](PeerNegotiation& t) { t.dst.module.ovcReply(respError("ERR no clock")); },
         CONNECT_IO_ERROR, true, false},
        {"stale flag", [](PeerNegotiation& t) { t.dst.module.getReply("stale-replica", "*0\r\n"); }, CONNECT_IO_ERROR,
         true, false},
        {"configuration version", [](PeerNegotiation& t) { t.source.peer.replconfReply("config-version", respError("ERR bad")); },
         CONNECT_IO_ERROR, false, true},
        {"effect mask",
         [](PeerNegotiation& t) {
             t.source.peer.onPrefix({"crdt.replconf", "peer-request-replica-mask", "effect"}, respError("ERR bad"));
         },
         CONNECT_IO_ERROR, false, true},
        {"ghost clock of the peer",
         [](PeerNegotiation& t) {
             // Without a ghost replica the peer's clock is not requested, and the error scripted
             // next would not be met.
             t.pc.cfg.crdt_ghost_replica_ids = {7};
             t.source.peer.ovcReply(respError("ERR no clock"));
         },
         CONNECT_IO_ERROR, false, true},
        {"merge mask",
         [](PeerNegotiation& t) {
             t.source.peer.onPrefix({"crdt.replconf", "peer-request-replica-mask", "merge"}, respError("ERR bad"));
         },
         CONNECT_IO_ERROR, false, true},
        {"protocol versions refused",
         [](PeerNegotiation& t) {
             t.source.peer.replconfReply("supported-protocol-versions", respError("ERR protocol version not supported"));
         },
         CONNECT_PROTOCOL_UNSUPPORTED, false, true},
        {"old module without version 0",
         [](PeerNegotiation& t) {
             t.source.peer.replconfUnknown("supported-protocol-versions");
             // The same unknown subcommand passes with {0, 1}; leaving out version 0 is what turns
             // it into a failure.
             t.versions = {1, 2};
         },
         CONNECT_IO_ERROR, false, true},
        {"minimum clock", [](PeerNegotiation& t) { t.source.peer.replconfReply("peer-request-min-ovc", respError("ERR bad")); },
         CONNECT_IO_ERROR, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script(*this);
        connect();
        h->syncer().setProtocolsInfo(versions, 1, 2);
        bool srcOpen = true, dstOpen = true;
        EXPECT_EQ(prePeerPsync(&srcOpen, &dstOpen), c.status);
        EXPECT_EQ(srcOpen, c.srcOpen);
        EXPECT_EQ(dstOpen, c.dstOpen);
        // The next case needs an intact start: the syncer is dropped, then the scripted answers,
        // the ghost list and the versions are put back, since an error left over could decide a
        // later case.
        h.reset();
        // Back to the scripts that succeed.
        dst.module.ovc(OvcAnswer(2, 0, dst.clock));
        dst.stale(false);
        source.peer.ovc(OvcAnswer(3, 0, dst.clock));
        for (const char* sub : {"config-version", "peer-request-replica-mask", "peer-request-min-ovc",
                                "supported-protocol-versions"})
            source.peer.replconfAccept(sub);
        pc.cfg.crdt_ghost_replica_ids.clear();
        versions = {0, 1};
    }
}

TEST_F(PeerNegotiation, AFailedNegotiationFailsThePsyncAttempt) {
    dst.module.ovcReply(respError("ERR no clock"));
    connect();
    h->send(ACTION_try_psync);
    ASSERT_TRUE(h->waitFor(MSG_sync_failed, 20s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_fatal);
    EXPECT_EQ(source.peer.requestsMatching({"CRDT.PSYNC"}).size(), 0u);
}

// --- psync replies ---

class PeerPsyncReplies : public PeerNegotiation {
protected:
    // Connects and starts a psync whose reply is given once. The old requests are cleared first,
    // as streamConn() could otherwise find the CRDT.PSYNC of an earlier case. On return conn is
    // the peer's id of the connection that carries the stream, which a test needs to push more
    // bytes.
    void psyncWith(const std::string& reply, bool fullSyncAllowed = true) {
        source.peer.clearRequests();
        source.replyToPsync(reply);
        connect(fullSyncAllowed);
        h->send(ACTION_try_psync);
        conn = source.streamConn();
        ASSERT_NE(conn, 0);
    }
    int conn = 0;
};

// Two ways to learn that a partial sync is impossible: the peer refuses with an error, or it
// begins a full sync that this syncer was not allowed to take. In both the position falls back to
// "? 0".
TEST_F(PeerPsyncReplies, RefusedPartialSyncAlertsAndResetsThePosition) {
    struct Case {
        const char* name;
        std::string reply;
        bool fullSyncAllowed;
    } cases[] = {
        {"no-fullsync requested", "-ERR no-fullsync requested\r\n", true},
        {"full sync started while only partial allowed", "+FULLRESYNC " + std::string(40, 'p') + " 5\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log(LVL_INFO);
        psyncWith(c.reply, c.fullSyncAllowed);
        ReceivedMsg m;
        // The checks that follow read counts, log and state without waiting, which relies on the
        // drain and its reports being done before the alert arrives.
        ASSERT_TRUE(h->waitFor(MSG_alert, 10s, &m));
        ASSERT_NE(alertOf(m), nullptr);
        EXPECT_EQ(alertOf(m)->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
        EXPECT_EQ(h->syncer().getReflectedState()->psyncInfoText(), "? 0");
        EXPECT_EQ(h->parent().count(MSG_partial_sync_failed), 0u);
        EXPECT_TRUE(log.contains("*** Syncer:3_0: st_connected=>st_partial_sync_failed"));
        // The source is dropped by a recovering drain, which nothing in flight completes at once.
        EXPECT_EQ(h->parent().count(MSG_src_disconnect_recovering), 1u);
        EXPECT_EQ(h->parent().count(MSG_drain_dst_completed), 1u);
        EXPECT_EQ(stateOf(*h), (uint32_t)st_dst_drain_done);
        EXPECT_TRUE(log.contains("Syncer:3_0 partial sync failed"));
        h.reset();
    }
}

TEST_F(PeerPsyncReplies, ErrorReplyAndOverlongLineFail) {
    struct Case {
        const char* name;
        std::string reply;
        const char* internal;
    } cases[] = {
        {"error reply", "-ERR not now\r\n", "src replied with an error:'-ERR not now'"},
        {"257 bytes without a newline", std::string(257, 'x'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psyncWith(c.reply);
        ASSERT_TRUE(h->waitFor(MSG_sync_failed, 10s));
        EXPECT_EQ(stateOf(*h), (uint32_t)st_fatal);
        if (c.internal != nullptr) {
            SyncerErrors::Entry e;
            ASSERT_TRUE(h->syncer().getTopError(e));
            EXPECT_EQ(e.mPriority, 10u);
            EXPECT_EQ(e.mErrorCode, 64u);
            EXPECT_EQ(e.mInternalMSG, c.internal);
        }
        h.reset();
    }
}

// --- the initial transfer ---

TEST_F(PeerPsyncReplies, WholeMergeIntoARealDestination) {
    const std::string id(40, 'p');
    // The first progress marker comes with the reply and waits until the manager allows the transfer.
    psyncWith("+FULLRESYNC " + id + " 500\r\n" + encode({{"S_PROG", "40"}}));
    h->syncer().timerOn = false;  // no periodic acknowledgements: the merge's own is counted
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 10s));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_rdb_ready);
    SyncerStat st = statOf(*h);
    // 65535 is the scale of the progress markers, not a size in bytes. The transferred figure is
    // still 0 although the marker 40 was sent along with the reply.
    EXPECT_EQ(st.srcStats.rdb_size, 65535u);
    EXPECT_EQ(st.srcStats.src_repl_offset, 500u);
    EXPECT_EQ(st.srcStats.rdb_transferred, 0u);

    h->send(ACTION_rdb_feed);
    ASSERT_TRUE(h->waitFor(MSG_rdb_feeding, 10s));
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).srcStats.rdb_transferred == 40; }, 10s));
    uint64_t remaining = 0;
    // The marker 40 leaves 65535 - 40 = 65495. The field is read through run(), on the syncer's
    // own thread.
    ASSERT_TRUE(h->run([&] { remaining = h->syncer().rdbRemaining; }));
    EXPECT_EQ(remaining, 65535u - 40u);
    EXPECT_EQ(stateOf(*h), (uint32_t)st_in_rdb);

    // A five-digit progress value (the scale reaches 65535).
    ASSERT_TRUE(source.peer.push(conn, encode({{"S_PROG", "30000"}})));
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).srcStats.rdb_transferred == 30000; }, 10s));

    const std::vector<Args> merge = {{"set", "m1", "a"}, {"set", "m2", "b"}, {"crdt.endmerge"}};
    const Args live = {"set", "live", "1"};
    // The end of the merge and the live command go out in one push, so the switch to the live
    // stream can fall in the middle of the bytes the syncer has received.
    ASSERT_TRUE(source.peer.push(conn, encode(merge) + encode({live})));
    ASSERT_TRUE(h->waitFor(MSG_feeding, 10s));
    // The live key is the last one written, so once it is there m1 and m2 can be read without a
    // wait.
    EXPECT_TRUE(testsupport::waitFor([&] { return dst.get("live").is("1"); }, 10s));
    EXPECT_TRUE(dst.get("m1").is("a"));
    EXPECT_TRUE(dst.get("m2").is("b"));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_in_sync);
    // Merge commands do not advance the offset. As a RESP array of bulk strings the live command
    // takes 30 bytes, so the end is 500 + 30 = 530.
    const uint64_t end = 500 + encode({live}).size();
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).dstStats.dst_repl_offset == end; }, 10s));
    st = statOf(*h);
    // The last marker said 30000; the end of the merge raises the figure to the full scale.
    EXPECT_EQ(st.srcStats.rdb_transferred, 65535u);
    EXPECT_EQ(std::string(st.srcStats.psync_run_id), id);
    // Nothing was acknowledged during the transfer: the first acknowledgement ends the merge, with
    // the offset of "+FULLRESYNC"; the live request's reply acknowledges the rest.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !source.peer.requestsMatching({"CRDT.REPLCONF", "ACK", std::to_string(end)}).empty(); }, 10s));
    auto acks = source.peer.requestsMatching({"CRDT.REPLCONF", "ACK"});
    ASSERT_GE(acks.size(), 2u);
    EXPECT_EQ(acks.front().args[2], "500");
    EXPECT_EQ(source.peer.requestsMatching({"CRDT.REPLCONF", "ACK", "500"}).size(), 1u);
    for (const auto& a : acks)
        EXPECT_TRUE(a.args[2] == "500" || a.args[2] == std::to_string(end)) << a.args[2];
    Json::Value report;
    h->syncer().fillDetailedReport(report);
    ASSERT_TRUE(report.isMember("merge_commands"));
    EXPECT_EQ(report["merge_commands"].asUInt64(), 5u);  // two progress markers, two sets, the end
    // The progress markers reached the destination as a select of database 0.
    EXPECT_EQ(dst.module.requestsMatching({"select", "0"}).size(), 2u);
    EXPECT_EQ(dst.module.requestsMatching({"S_PROG"}).size(), 0u);
}

TEST_F(PeerPsyncReplies, FeedOutsideRdbReadyIsRefused) {
    CapturedLog log(LVL_INFO);
    psyncWith("+CONTINUE\r\n");
    ASSERT_TRUE(h->waitFor(MSG_feed_ready, 10s));
    h->send(ACTION_rdb_feed);
    h->send(MSG_rdb_sync_performed);
    h->send(MSG_rdb_sync_error);
    // Waits for the line of the message sent last; the lines of the two before it can then be
    // checked directly.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return log.contains("Syncer:3_0: got MSG_rdb_sync_error, should not occur, this is a PeerSyncer"); },
        10s));
    EXPECT_TRUE(log.contains("PeerSyncer asked to process msg MSG_rdb_sync while status is not st_rdb_ready mState = "));
    EXPECT_TRUE(log.contains("Syncer:3_0: got MSG_rdb_sync_performed, should not occur, this is a PeerSyncer"));
    EXPECT_EQ(stateOf(*h), (uint32_t)st_feed_ready);
    EXPECT_EQ(h->parent().count(MSG_rdb_feeding), 0u);
    h.reset();  // the syncer's thread logs until it ends; the captured log goes after it
}

// --- drains and sampling ---

TEST_F(PeerPsyncReplies, DrainTimeoutReportsOnce) {
    CapturedLog log(LVL_INFO);
    psyncWith("+CONTINUE\r\n");
    ASSERT_TRUE(h->waitFor(MSG_feed_ready, 10s));
    h->send(ACTION_feed);
    ASSERT_TRUE(h->waitFor(MSG_feeding, 10s));
    // The draining state is forced here, because a real drain with nothing in flight would be
    // complete before a time-out could find it.
    ASSERT_TRUE(h->run([&] { h->syncer().setState(st_dst_draining); }));
    // The first time-out ends the drain and drops the destination connection; the second finds it
    // already drained and must not report again.
    h->send(ACTION_drain_dst_timeout);
    h->send(ACTION_drain_dst_timeout);
    ASSERT_TRUE(h->waitFor(MSG_drain_dst_completed, 10s));
    // A drain asked once drained is answered again: that answer comes after anything the second
    // time-out could have posted, so the count then shows whether it posted.
    h->send(ACTION_drain_dst);
    ASSERT_TRUE(h->waitFor(MSG_drain_dst_completed, 10s));
    EXPECT_EQ(h->parent().count(MSG_drain_dst_completed), 2u);
    EXPECT_EQ(stateOf(*h), (uint32_t)st_dst_drain_done);
    EXPECT_EQ(log.count("got dst drain timeout, clean dst conn and report MSG_drain_dst_completed"), 1u);
    bool dstGone = false;
    ASSERT_TRUE(h->run([&] { dstGone = h->syncer().dstConn == nullptr; }));
    EXPECT_TRUE(dstGone);
    h.reset();  // the syncer's thread logs until it ends; the captured log goes after it
}

// With the psync status at PSYNC_RESPONSE_UNDEF the state decides: connected and fatal refuse,
// while partial-sync-failed, RDB-ready, feed-ready, in-RDB and in-sync accept. The two cases with
// another status, still pending and error, are accepted, even in st_connected, which refuses
// otherwise.
TEST(PeerDrainRules, RefusedOnlyOutsideTheLiveStatesOnceTheReplyWasHandled) {
    ProcessConfig pc;
    auto cfg = peerConfig(1, 1);
    PeerHarness h(testsyncers::peerFactory(cfg.get()));
    struct Case {
        uint32_t state;
        uint32_t psync;
        bool refused;
    } cases[] = {
        {st_partial_sync_failed, PSYNC_RESPONSE_UNDEF, false}, {st_rdb_ready, PSYNC_RESPONSE_UNDEF, false},
        {st_feed_ready, PSYNC_RESPONSE_UNDEF, false},          {st_in_rdb, PSYNC_RESPONSE_UNDEF, false},
        {st_in_sync, PSYNC_RESPONSE_UNDEF, false},             {st_connected, PSYNC_RESPONSE_UNDEF, true},
        {st_fatal, PSYNC_RESPONSE_UNDEF, true},                {st_connected, PSYNC_RESPONSE_STILL_PENDING, false},
        {st_src_disconnected, PSYNC_RESPONSE_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(syncer_state_to_name(c.state)) + " " + psync_response_name(c.psync));
        bool refused = false;
        // State, psync status and question share one run() call, so the syncer's thread handles
        // nothing else between them.
        ASSERT_TRUE(h.run([&] {
            h.syncer().setState(c.state);
            h.syncer().mPsyncStatus = c.psync;
            refused = h.syncer().isDrainRefused();
        }));
        EXPECT_EQ(refused, c.refused);
    }
}

// Offset 9 from the reply belongs to a data set that has not been transferred, so a drain at this
// point must not leave it behind as a position to continue from.
TEST_F(PeerPsyncReplies, DrainWhileTheTransferWaitsResetsThePosition) {
    psyncWith("+FULLRESYNC " + std::string(40, 'p') + " 9\r\n");
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 10s));
    h->send(ACTION_drain_dst);
    ASSERT_TRUE(h->waitFor(MSG_drain_dst_completed, 10s));
    EXPECT_EQ(h->syncer().getReflectedState()->psyncInfoText(), "? 0");
    EXPECT_TRUE(testsupport::waitFor([&] { return stateOf(*h) == st_dst_drain_done; }, 10s));
}

// The peer's master_offset is one further than the source's offset, just as the psync for position
// 100 asks for 101; so 101 is sampled as 100.
TEST_F(PeerPsyncReplies, InfoCrdtSamplesTheSourceOffset) {
    source.peer.infoCrdt("# CRDT\r\npeer_0:replid_mask=0x4,master_offset=101,lag=0\r\n");
    psyncWith("+CONTINUE\r\n");
    ASSERT_TRUE(h->waitFor(MSG_feed_ready, 10s));
    h->send(ACTION_feed);
    ASSERT_TRUE(h->waitFor(MSG_feeding, 10s));
    // Sampled on the shard-info connection once a second; the offset less one is the source's.
    EXPECT_TRUE(testsupport::waitFor([&] { return statOf(*h).srcStats.master_repl_offset == 100; }, 10s));
    EXPECT_GE(source.peer.requestsMatching({"info", "crdt"}).size(), 1u);
}

// Without causal consistency the first master_offset counts, whatever its mask. With it, the
// section whose replid_mask equals the syncer's own is used, and the mask is read as hexadecimal
// with or without 0x. So 14 matches 0x14, whereas 20, its decimal value, is read as 0x20 and does
// not. The number ends at the first non-digit ("77,x" gives 77); one that has no digits or does
// not fit 64 bits counts as not found.
TEST(PeerInfoCrdt, OffsetOfThisSyncersSection) {
    ProcessConfig pc;
    struct Case {
        const char* name;
        bool causal;
        std::string text;
        bool found;
        uint64_t offset;
    } cases[] = {
        {"no causal consistency: the first offset", false, "a:replid_mask=0x8,master_offset=77,x\r\n", true, 77},
        {"hexadecimal mask", true, "a:replid_mask=0x8,master_offset=77\r\nb:replid_mask=0x14,master_offset=99\r\n", true,
         99},
        {"mask without 0x", true, "a:replid_mask=8,master_offset=77\r\nb:replid_mask=14,master_offset=99\r\n", true, 99},
        {"no section of this mask", true, "a:replid_mask=0x8,master_offset=77\r\n", false, 0},
        {"a decimal look-alike is not read as the mask", true, "a:replid_mask=20,master_offset=77\r\n", false, 0},
        {"no offset", false, "a:replid_mask=0x14,lag=0\r\n", false, 0},
        {"offset not a number", false, "master_offset=x1\r\n", false, 0},
        {"offset too large", false, "master_offset=99999999999999999999999\r\n", false, 0},
    };
    auto cfg = peerConfig(1, 1);
    cfg->m.crdt_causal_consistency = true;
    cfg->mSrcAddrInfo.uid = 3;
    // Source uid 3 is bit 2 and ghost 5 is bit 4: 4 + 16 = 0x14.
    pc.cfg.crdt_ghost_replica_ids = {5};  // mask 0x14
    PeerHarness h(testsyncers::peerFactory(cfg.get()));
    ASSERT_EQ(h.syncer().mReplicaMask, 0x14u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t offset = 0;
        // The raw offset is expected here; taking one off is not part of this call. The causal
        // flag is passed per case and need not match the configuration, where it is on.
        EXPECT_EQ(h.syncer().crdtInfoOffset(c.text, c.causal, &offset), c.found);
        if (c.found) {
            EXPECT_EQ(offset, c.offset);
        }
    }
}

// --- other threads ---

// The source manager's thread sets the protocol information and reads reports while the syncer
// negotiates and merges on its own thread.
TEST_F(PeerPsyncReplies, ProtocolInformationAndReportsFromAnotherThread) {
    psyncWith("+FULLRESYNC " + std::string(40, 'p') + " 9\r\n");
    std::atomic<bool> stop{false};
    // Calls the three methods directly instead of through run(), so they have to be callable while
    // the syncer's thread is working.
    std::thread manager([&] {
        while (!stop.load()) {
            h->syncer().setProtocolsInfo({0, 1, 2}, 2, 3);
            Json::Value report;
            h->syncer().fillDetailedReport(report);
            h->syncer().isNotSyncing();
        }
    });
    ASSERT_TRUE(h->waitFor(MSG_rdb_ready, 10s));
    h->send(ACTION_rdb_feed);
    ASSERT_TRUE(source.peer.push(conn, encode({{"set", "t1", "1"}, {"crdt.endmerge"}})));
    EXPECT_TRUE(h->waitFor(MSG_feeding, 10s));
    stop = true;
    // The loop uses h, so it must have ended before the fixture destroys the harness.
    manager.join();
    EXPECT_TRUE(dst.get("t1").is("1"));
}

}  // namespace
