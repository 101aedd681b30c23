// CRDT queries against the scripted CRDT peer: the clock queries with their per-shard
// combination, stale replica, causal consistency with its fallback, versions and supported
// versions, and the refusal of replies of the wrong shape.
#include "servers/crdt_queries.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/hiredis_reply.h"
#include "tests/support/resp.h"

namespace {

using testsupport::CapturedLog;
using testsupport::emptyArray;
using testsupport::FakeCrdtPeer;
using testsupport::OvcAnswer;
using testsupport::perShard;
using testsupport::respArray;
using testsupport::respBulk;
using testsupport::respError;
using testsupport::respInteger;
using testsupport::settingElement;

using Ctx = testsupport::HiredisContext;

// A clock from its compact text; the test owns it.
struct Clock {
    // `ovc_init` has to come before `ovc_from_str`, which fills an already initialised clock. The
    // default text `0:` is a clock with no entries, so `Clock ovc;` starts empty, while a test
    // that wants old content to be overwritten passes a text such as `1:801,9`.
    explicit Clock(const char* text = "0:") {
        ovc_init(&vc);
        ok = ovc_from_str(&vc, text, strlen(text)) == 0;
    }
    ~Clock() { ovc_destroy(&vc); }
    // Renders the clock back to its compact text, so tests can compare whole clocks as strings,
    // including entry order and hexadecimal form. A negative result from `ovc_str` becomes `?`,
    // which matches none of the expected texts, so a failed rendering shows up as a failed
    // comparison.
    std::string str() const {
        char buf[512];
        return ovc_str(&vc, buf, sizeof(buf)) >= 0 ? buf : "?";
    }
    vc_t vc;
    bool ok;
};

// Argument order is replica, shard, clock text. `answer(2, 3, ...)` therefore speaks for replica
// 2, shard 3, whose own clock entry has the id 1003.
OvcAnswer answer(long long replica, long long shard, const std::string& text) { return {replica, shard, text}; }

// Gives each test its own scripted peer and one open client connection to it. Requests run over a
// real TCP socket, so tests can check the exact bytes sent as well as the parsed result.
class CrdtPeerTest : public ::testing::Test {
protected:
    // The peer has to listen before the client context is built, because its port is read from the
    // running peer. A fatal assertion here makes GoogleTest skip the test body, so the tests may
    // use `c()` without checking it again.
    void SetUp() override {
        ASSERT_TRUE(peer.startTcp());
        ctx.reset(new Ctx(peer.port()));
        ASSERT_TRUE(ctx->c && ctx->c->err == 0);
    }
    redisContext* c() { return ctx->c; }
    FakeCrdtPeer peer;
    // Held by pointer because the port is known only after the peer has started. It is declared
    // after `peer`, so it is destroyed first and the client side goes away while the peer still
    // exists.
    std::unique_ptr<Ctx> ctx;
};

using PeerOvc = CrdtPeerTest;
using CrdtQueries = CrdtPeerTest;

// The range form is sent only when protocol and featureset are both nonzero, the whole flag is 0
// and a range text is given. The text is split at the dash into two arguments: `100-16383` becomes
// `100` and `16383`. The last row shows that a command number of 7 goes out as `crdt.getmaxovc`.
TEST_F(PeerOvc, RequestForms) {
    peer.ovc(answer(1, 0, "0:"));
    // The second argument scripts the answer to `crdt.getmaxovc`; without it the answer belongs to
    // `crdt.getovc`. Both are needed because the rows use both commands.
    peer.ovc(answer(1, 0, "0:"), true);
    struct Case {
        int cmd;
        uint32_t protocol, featureset;
        int whole;
        const char* range;
        std::string bytes;
    } cases[] = {
        {OVC_CMD_GETOVC, 1, 1, 0, "0-8191", "*3\r\n$11\r\ncrdt.getovc\r\n$1\r\n0\r\n$4\r\n8191\r\n"},
        {OVC_CMD_GETMAXOVC, 2, 3, 0, "100-16383", "*3\r\n$14\r\ncrdt.getmaxovc\r\n$3\r\n100\r\n$5\r\n16383\r\n"},
        // Any condition unmet gives the whole form.
        {OVC_CMD_GETOVC, 1, 1, 1, "0-8191", "*1\r\n$11\r\ncrdt.getovc\r\n"},
        {OVC_CMD_GETOVC, 0, 1, 0, "0-8191", "*1\r\n$11\r\ncrdt.getovc\r\n"},
        {OVC_CMD_GETOVC, 1, 0, 0, "0-8191", "*1\r\n$11\r\ncrdt.getovc\r\n"},
        {OVC_CMD_GETOVC, 1, 1, 0, "", "*1\r\n$11\r\ncrdt.getovc\r\n"},
        {7, 1, 1, 0, nullptr, "*1\r\n$14\r\ncrdt.getmaxovc\r\n"},
    };
    for (const Case& k : cases) {
        peer.clearRequests();
        Clock ovc;
        // Zero means the replica id is not known yet, so the peer's id is accepted and stored. It
        // is reset for each row; a nonzero value would instead be compared with the id in the
        // reply.
        int replica = 0;
        EXPECT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, OVC_MERGE_MAX, k.cmd, k.protocol, k.featureset, k.whole, k.range),
                  CONNECT_OK);
        // Fatal, because the next line indexes element 0. It also proves that each call sends
        // exactly one request.
        ASSERT_EQ(peer.requestBytes().size(), 1u);
        EXPECT_EQ(peer.requestBytes()[0], k.bytes);
    }
    // A request above 512 bytes is not sent.
    peer.clearRequests();
    // Both bad ranges must fail before anything reaches the socket: this one because 600 digits
    // cannot fit the request limit, `5460` because it has no dash to split at. The request count
    // of 0 afterwards covers both calls.
    std::string range = "1-" + std::string(600, '9');
    Clock ovc;
    int replica = 0;
    EXPECT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, 1, 1, 1, 1, 0, range.c_str()), CONNECT_IO_ERROR);
    EXPECT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, 1, 1, 1, 1, 0, "5460"), CONNECT_IO_ERROR);
    EXPECT_EQ(peer.requestCount(), 0u);
}

// Ids and counters are hexadecimal in the compact text but decimal in the log line. An id is
// replica * 0x800 + shard, so 800 is (1,0) and 1003 is 0x1000 + 3, that is (2,3); its counter 1a
// is logged as 26.
TEST_F(PeerOvc, SingleReplyAndLogLine) {
    OvcAnswer a = answer(2, 3, "2:800,5;1003,1a");
    peer.ovc(a);
    Clock ovc("1:801,9");  // replaced, not merged
    int replica = 0;
    CapturedLog log;
    ASSERT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, OVC_MERGE_MIN, OVC_CMD_GETOVC, 0, 0, 0, nullptr), CONNECT_OK);
    EXPECT_EQ(ovc.str(), "2:800,5;1003,1a");
    EXPECT_EQ(replica, 2);
    EXPECT_TRUE(log.contains("peer OVC: {(1,0)->5,(2,3)->26}")) << log.contents();

    peer.ovc(a, true);
    // A known id that matches the reply is accepted. With 3 in the same place the otherwise good
    // reply is refused, so a caller can pin the replica it expects by passing its id in.
    replica = 2;
    ASSERT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, 1, OVC_CMD_GETMAXOVC, 0, 0, 0, nullptr), CONNECT_OK);
    EXPECT_TRUE(log.contains("peer MAXOVC: {(1,0)->5,(2,3)->26}"));
    replica = 3;
    EXPECT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, 1, OVC_CMD_GETMAXOVC, 0, 0, 0, nullptr), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("get_peer_ovc: inconsistency in replica id in_out_replica_id = 3, replica_id = 2"));
}

// Replica 1 answers from shards 0 and 1. Foreign entries combine by maximum or minimum; replica 1's
// own entries come from each shard's own clock.
TEST_F(PeerOvc, PerShardCombination) {
    // ids: replica 1 shard 0 = 800, shard 1 = 801; replica 2 shard 0 = 1000, replica 3 shard 0 = 1800.
    peer.ovcPerShard({answer(1, 0, "4:800,a;801,3;1000,5;1800,7"), answer(1, 1, "3:800,2;801,9;1000,8")});
    struct Case {
        int merge;
        std::string expected;
    } cases[] = {
        {OVC_MERGE_MAX, "4:800,a;801,9;1000,8;1800,7"},
        // Minimum: replica 3 is missing in shard 1, so it drops to 0.
        {OVC_MERGE_MIN, "4:800,a;801,9;1000,5;1800,0"},
    };
    for (const Case& k : cases) {
        Clock ovc;
        int replica = 0;
        ASSERT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, k.merge, OVC_CMD_GETOVC, 0, 0, 0, nullptr), CONNECT_OK);
        EXPECT_EQ(ovc.str(), k.expected) << "merge " << k.merge;
        EXPECT_EQ(replica, 1);
    }
}

// The reply type numbers in the expected lines are those of hiredis: 1 string, 2 array, 3 integer,
// 5 status, 6 error. In the first row the replica id starts at 0, the first shard sets it to 1,
// and the second shard's 2 then conflicts with it. The malformed clock announces two entries but
// holds one, and hexadecimal digits must be lowercase.
TEST_F(PeerOvc, RefusedReplies) {
    struct Case {
        const char* what;
        std::string reply;
        const char* line;
    } cases[] = {
        {"two replica ids", perShard({testsupport::ovcElement(answer(1, 0, "0:")), testsupport::ovcElement(answer(2, 1, "0:"))}),
         "inconsistency in replica id in_out_replica_id = 1, replica_id = 2"},
        {"error reply", respError("ERR no module"), "get_peer_ovc failed reply = ERR no module"},
        {"integer", respInteger(4), "get_peer_ovc failed reply type = 3"},
        {"empty array", emptyArray(), "get_peer_ovc failed reply type = 2"},
        {"six elements", respArray({respInteger(1), respInteger(0), respInteger(0), respInteger(0), respInteger(0),
                                    respInteger(0)}),
         "get_peer_ovc: unexpected reply type 2"},
        {"seventh is an integer",
         respArray({respInteger(1), respInteger(0), respInteger(0), respInteger(0), respInteger(0), respInteger(0),
                    respInteger(0)}),
         "get_peer_ovc: unexpected reply type 2"},
        {"text among integers",
         respArray({respInteger(1), respBulk("0"), respInteger(0), respInteger(0), respInteger(0), respInteger(0),
                    respBulk("0:")}),
         "get_peer_ovc: unexpected reply type 2"},
        {"malformed clock", testsupport::ovcElement(answer(1, 0, "2:800,5")), "ovc parsing failed (len 7), 2:800,5"},
        {"uppercase clock", testsupport::ovcElement(answer(1, 0, "1:800,A")), "ovc parsing failed (len 7)"},
        {"replica out of range", testsupport::ovcElement(answer(32, 0, "0:")), "replica id 32 out of range"},
        {"negative replica", testsupport::ovcElement(answer(-1, 0, "0:")), "replica id -1 out of range"},
        {"bad shard element", perShard({testsupport::ovcElement(answer(1, 0, "1:800,1")), respArray({respInteger(1)})}),
         "get_peer_ovc: unexpected reply type 2"},
    };
    for (const Case& k : cases) {
        peer.ovcReply(k.reply);
        Clock ovc("1:800,1");
        int replica = 0;
        // A new capture for each row, made before the call, so that a line logged by an earlier
        // row cannot satisfy this row's check.
        CapturedLog log;
        EXPECT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, 1, 1, 0, 0, 0, nullptr), CONNECT_IO_ERROR) << k.what;
        EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.contents();
    }
    // Failures on the connection.
    Clock ovc;
    int replica = 0;
    peer.ovcReply("");
    // Closes the connection on receiving the request and returns no bytes, so the client has
    // written successfully and then fails while reading the reply.
    peer.onPrefix({"crdt.getovc"}, [this](const testsupport::FakeRespServer::Request& r) {
        peer.close(r.conn);
        return std::string();
    });
    CapturedLog log;
    EXPECT_EQ(get_peer_ovc(c(), &ovc.vc, &replica, 1, 1, 0, 0, 0, nullptr), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("get_peer_ovc: read response failed, errno="));
    // The first connection was closed by the handler above, so the write failure needs a new one.
    // Shutting down only the sending side makes the write fail locally while the descriptor stays
    // open for its owner to close.
    Ctx other(peer.port());
    ASSERT_EQ(shutdown(other.c->fd, SHUT_WR), 0);
    EXPECT_EQ(get_peer_ovc(other.c, &ovc.vc, &replica, 1, 1, 0, 0, 0, nullptr), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("ERROR in get_peer_ovc while writing request"));
}

// A value counts as stale when it begins with `yes` in any letter case: `YESSS` is stale, `ye` is
// not. A reply may be one name and value pair or an array of such pairs, one per shard, and a
// single stale shard makes the whole answer true. Element numbers in the log count from 0, so
// element 1 is the second shard, or the value within a pair.
TEST_F(CrdtQueries, StaleReplica) {
    std::string yes = settingElement("stale-replica", respBulk("yes")), no = settingElement("stale-replica", respBulk("no"));
    std::string malformed = respArray({respBulk("stale-replica")});
    struct Case {
        const char* what;
        std::string reply;
        connect_status_t expected;
        bool stale;
        const char* line;
    } cases[] = {
        {"no", no, CONNECT_OK, false, nullptr},
        {"yes", yes, CONNECT_OK, true, nullptr},
        {"YES with more", settingElement("stale-replica", respBulk("YESSS")), CONNECT_OK, true, nullptr},
        {"ye", settingElement("stale-replica", respBulk("ye")), CONNECT_OK, false, nullptr},
        // The first stale shard ends the scan: the malformed third is not read.
        {"no yes malformed", perShard({no, yes, malformed}), CONNECT_OK, true, nullptr},
        {"no no", perShard({no, no}), CONNECT_OK, false, nullptr},
        {"no malformed", perShard({no, malformed}), CONNECT_IO_ERROR, false,
         "CRDT.CONTEXT GET STALE-REPLICA failed in parsing reply element 1"},
        {"one element", malformed, CONNECT_IO_ERROR, false,
         "mbulk reply has unexpected elements no. = 1, expected 2"},
        {"integer value", settingElement("stale-replica", respInteger(1)), CONNECT_IO_ERROR, false,
         "get_crdt_stale_replica failed (element 1) reply type = 3, expected = 1 (reply str == NULL)"},
        {"status value", settingElement("stale-replica", "+yes\r\n"), CONNECT_IO_ERROR, false,
         "CRDT.CONTEXT GET STALE-REPLICA reply(element 1) type = 5, expected = 1 reply = yes"},
        {"empty", emptyArray(), CONNECT_IO_ERROR, false, "CRDT.CONTEXT GET STALE-REPLICA reply with an empty mbulk"},
        {"not an array", respError("ERR x"), CONNECT_IO_ERROR, false,
         "get_crdt_stale_replica failed reply type = 6 (expected an array = 2)"},
    };
    for (const Case& k : cases) {
        peer.getReply("stale-replica", k.reply);
        peer.clearRequests();
        // Starts with the opposite of the expected value, so the check passes only if the query
        // really writes its output. This also pins down that the output is set to false on
        // failure.
        bool stale = !k.stale;
        CapturedLog log;
        EXPECT_EQ(get_crdt_stale_replica(c(), &stale), k.expected) << k.what;
        EXPECT_EQ(stale, k.stale) << k.what;
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.contents();
        }
        // `at(0)` throws on an empty list, so a query that sent nothing fails here instead of
        // reading past the end.
        EXPECT_EQ(peer.requestBytes().at(0), "*3\r\n$12\r\nCRDT.CONTEXT\r\n$3\r\nGET\r\n$13\r\nstale-replica\r\n");
    }
}

// CRDT.CONFIG is tried only if CRDT.CONTEXT did not succeed on all shards. One failing shard is
// enough to trigger the retry, and so is an empty array, which confirms nothing. The result is
// then that of the second command alone, which may itself be a plain OK or an array with one OK
// per shard.
TEST_F(CrdtQueries, CausalConsistencyWithFallback) {
    const std::string contextOn =
        "*4\r\n$12\r\nCRDT.CONTEXT\r\n$3\r\nSET\r\n$18\r\ncausal-consistency\r\n$3\r\nyes\r\n";
    const std::string configOn = "*4\r\n$11\r\nCRDT.CONFIG\r\n$3\r\nSET\r\n$18\r\ncausal-consistency\r\n$3\r\nyes\r\n";
    struct Case {
        const char* what;
        std::string contextReply, configReply;
        connect_status_t expected;
        std::vector<std::string> sent;
    } cases[] = {
        {"context ok", "+OK\r\n", "+OK\r\n", CONNECT_OK, {contextOn}},
        {"all shards ok", respArray({"+OK\r\n", "+OK\r\n"}), "", CONNECT_OK, {contextOn}},
        {"one shard fails, config ok", respArray({"+OK\r\n", respError("ERR no")}), "+OK\r\n", CONNECT_OK,
         {contextOn, configOn}},
        {"unknown, config ok", respError("ERR unknown command"), "+OK\r\n", CONNECT_OK, {contextOn, configOn}},
        {"empty array, config per shard", emptyArray(), respArray({"+OK\r\n"}), CONNECT_OK, {contextOn, configOn}},
        {"both fail", respError("ERR a"), respInteger(1), CONNECT_IO_ERROR, {contextOn, configOn}},
    };
    for (const Case& k : cases) {
        peer.setReply("causal-consistency", k.contextReply);
        // The third argument scripts the reply to the CRDT.CONFIG form, separately from the
        // CRDT.CONTEXT form above. In the row where all shards accept, this reply is empty text,
        // which does no harm because that command is not sent.
        peer.setReply("causal-consistency", k.configReply, true);
        peer.clearRequests();
        CapturedLog log;
        EXPECT_EQ(set_causal_consistency(c(), true), k.expected) << k.what;
        // Compares the whole list, so both the order of the two commands and the absence of an
        // unneeded retry are checked.
        EXPECT_EQ(peer.requestBytes(), k.sent) << k.what;
        EXPECT_EQ(log.contains("set_causal_consistency failed using CRDT.CONTEXT set, will retry with CRDT.CONFIG SET..."),
                  k.sent.size() == 2)
            << k.what;
    }
    // Below the fallback, a single send reports the failing shard by its index from 0 and stops
    // there. The last request recorded is still the CRDT.CONTEXT one, which shows that the retry
    // belongs to `set_causal_consistency`.
    peer.setReply("causal-consistency", respArray({"+OK\r\n", respInteger(0)}));
    CapturedLog log;
    EXPECT_EQ(send_causal_consistency_command(CRDT_CMD_CONTEXT, c(), false), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("set_causal_consistency failed in one of the shards (index: 1) reply type = 3"));
    EXPECT_EQ(peer.requestBytes().back(),
              "*4\r\n$12\r\nCRDT.CONTEXT\r\n$3\r\nSET\r\n$18\r\ncausal-consistency\r\n$2\r\nno\r\n");
}

// Leaving out the value sends a GET with three parts; passing one sends a SET with four. The reply
// is handed back without being judged, here a bulk string even for a SET, and the caller must free
// it. A null return means that no reply was obtained.
TEST_F(CrdtQueries, ContextCommandForms) {
    peer.setDefault(respBulk("any"));
    redisReply* r = send_crdt_context_command(c(), CRDT_CMD_CONFIG, "replicas");
    ASSERT_NE(r, nullptr);
    freeReplyObject(r);
    r = send_crdt_context_command(c(), CRDT_CMD_CONTEXT, "peer-repl-oom-latch", "1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, REDIS_REPLY_STRING);
    freeReplyObject(r);
    std::vector<std::string> sent = peer.requestBytes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "*3\r\n$11\r\nCRDT.CONFIG\r\n$3\r\nGET\r\n$8\r\nreplicas\r\n");
    EXPECT_EQ(sent[1], "*4\r\n$12\r\nCRDT.CONTEXT\r\n$3\r\nSET\r\n$19\r\npeer-repl-oom-latch\r\n$1\r\n1\r\n");
    Ctx closed(peer.port());
    ASSERT_EQ(shutdown(closed.c->fd, SHUT_WR), 0);
    CapturedLog log;
    EXPECT_EQ(send_crdt_context_command(closed.c, CRDT_CMD_CONTEXT, "x"), nullptr);
    EXPECT_TRUE(log.contains("ERROR in send_crdt_context_command while writing request"));
}

// The lowest version among the shards wins, so 3, 2 and 5 give 2. An empty shard, or an empty
// answer, counts as version 0 and is not an error. Values must fit in 32 unsigned bits: 4294967295
// passes, while 4294967296 and -1 are refused.
TEST_F(CrdtQueries, Versions) {
    auto v = [](long long n) { return settingElement("protocol-version", respInteger(n)); };
    struct Case {
        const char* what;
        std::string reply;
        connect_status_t expected;
        uint32_t version;
        const char* line;
    } cases[] = {
        {"single", v(3), CONNECT_OK, 3, "protocol-version is 3"},
        {"three shards", perShard({v(3), v(2), v(5)}), CONNECT_OK, 2, "protocol-version is 2"},
        {"an empty shard", perShard({v(3), emptyArray(), v(5)}), CONNECT_OK, 0, "protocol-version is 0"},
        {"empty answer", emptyArray(), CONNECT_OK, 0, "protocol-version is 0"},
        {"largest", v(4294967295LL), CONNECT_OK, 4294967295u, nullptr},
        {"above 32 bits", v(4294967296LL), CONNECT_IO_ERROR, 0, "CRDT.CONTEXT GET protocol-version failed in parsing reply element"},
        {"negative", perShard({v(3), v(-1)}), CONNECT_IO_ERROR, 0,
         "CRDT.CONTEXT GET protocol-version failed in parsing reply element 1"},
        {"bulk value", settingElement("protocol-version", respBulk("3")), CONNECT_IO_ERROR, 0,
         "CRDT.CONTEXT GET protocol-version reply(element 1) type = 1, expected = 3 reply = 3"},
        {"three elements", respArray({respBulk("protocol-version"), respInteger(1), respInteger(2)}), CONNECT_IO_ERROR,
         0, "mbulk reply has unexpected elements no. = 3, expected 2"},
        {"shard not an array", perShard({v(3), respError("ERR down")}), CONNECT_IO_ERROR, 0,
         "failed in parsing reply element 1"},
        {"not an array", respInteger(3), CONNECT_IO_ERROR, 0,
         "get_crdt_version_generic failed reply type = 3 (expected an array = 2)"},
    };
    for (const Case& k : cases) {
        peer.getReply("protocol-version", k.reply);
        // A value that no row expects, so a query that leaves its output untouched is caught. The
        // failure rows expect 0, not the old value and not the minimum of the shards read so far.
        uint32_t version = 77;
        CapturedLog log;
        EXPECT_EQ(get_crdt_protocol_version(c(), &version), k.expected) << k.what;
        EXPECT_EQ(version, k.version) << k.what;
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.contents();
        }
    }
    peer.getValue("featureset-version", respInteger(9));
    uint32_t version = 0;
    peer.clearRequests();
    EXPECT_EQ(get_crdt_featureset_version(c(), &version), CONNECT_OK);
    EXPECT_EQ(version, 9u);
    EXPECT_EQ(peer.requestBytes().at(0), "*3\r\n$12\r\nCRDT.CONTEXT\r\n$3\r\nGET\r\n$18\r\nfeatureset-version\r\n");
}

// The result is the intersection of the shards' lists: 0,1,2 and 1,2,3 leave 1 and 2. An empty
// array stands for version 0 alone, whereas a present but empty list means no versions at all. If
// one shard's list is bad, nothing is kept, not even the versions already read from a good shard.
TEST_F(CrdtQueries, SupportedProtocolVersions) {
    auto s = [](const std::string& list) { return settingElement("supported-protocol-versions", respBulk(list)); };
    struct Case {
        const char* what;
        std::string reply;
        connect_status_t expected;
        std::set<uint32_t> versions;
    } cases[] = {
        {"single", s("2,0,1,1"), CONNECT_OK, {0, 1, 2}},
        {"intersection", perShard({s("0,1,2"), s("1,2,3")}), CONNECT_OK, {1, 2}},
        {"disjoint", perShard({s("0"), s("1")}), CONNECT_OK, {}},
        {"an empty shard is 0", perShard({s("0,1"), emptyArray()}), CONNECT_OK, {0}},
        {"empty answer", emptyArray(), CONNECT_OK, {0}},
        {"empty list", s(""), CONNECT_OK, {}},
        {"bad piece", s("1,x"), CONNECT_IO_ERROR, {}},
        {"bad shard", perShard({s("1"), s("1,,2")}), CONNECT_IO_ERROR, {}},
        {"integer value", settingElement("supported-protocol-versions", respInteger(1)), CONNECT_IO_ERROR, {}},
        {"not an array", respBulk("0,1"), CONNECT_IO_ERROR, {}},
    };
    for (const Case& k : cases) {
        peer.getReply("supported-protocol-versions", k.reply);
        std::set<uint32_t> versions;
        EXPECT_EQ(get_crdt_supported_protocol_versions(c(), versions), k.expected) << k.what;
        EXPECT_EQ(versions, k.versions) << k.what;
    }
}

// A peer that closes before answering, and a request that cannot be written: every query fails
// with its own line, and the causal-consistency setter tries CRDT.CONFIG before it gives up.
TEST_F(CrdtQueries, ConnectionFailures) {
    enum Way { PEER_CLOSES, WRITE_FAILS };
    struct Case {
        const char* what;
        // Wraps each query in one signature so that all of them run through the same two failures.
        // The argument is the connection under test, not the fixture's own.
        std::function<connect_status_t(redisContext*)> call;
        const char* readLine;
        const char* writeLine;
    } cases[] = {
        {"stale replica", [](redisContext* x) { bool s = true; return get_crdt_stale_replica(x, &s); },
         "get_crdt_stale_replica: read response failed", "ERROR in get_crdt_stale_replica while writing request"},
        {"causal consistency", [](redisContext* x) { return set_causal_consistency(x, true); },
         "set_causal_consistency: read response failed", "ERROR in set_causal_consistency while writing request"},
        {"version",
         [](redisContext* x) {
             uint32_t v = 7;
             connect_status_t ret = get_crdt_protocol_version(x, &v);
             // Reports the real status only if the output was reset from 7 to 0. Otherwise it
             // returns CONNECT_OK, which the loop below treats as a failure, so the single
             // comparison there covers both conditions.
             return v == 0 ? ret : CONNECT_OK;
         },
         "send_crdt_context_command: read response failed", "ERROR in send_crdt_context_command while writing request"},
        {"supported versions",
         [](redisContext* x) {
             std::set<uint32_t> v;
             return get_crdt_supported_protocol_versions(x, v);
         },
         "send_crdt_context_command: read response failed", "ERROR in send_crdt_context_command while writing request"},
        {"context command",
         [](redisContext* x) {
             redisReply* r = send_crdt_context_command(x, CRDT_CMD_CONTEXT, "replicas", "1");
             if (!r) return CONNECT_IO_ERROR;
             freeReplyObject(r);
             return CONNECT_OK;
         },
         "send_crdt_context_command: read response failed", "ERROR in send_crdt_context_command while writing request"},
    };
    // Applies to whatever command arrives, so one handler serves all the rows: it drops the
    // connection and sends no bytes back.
    peer.setDefault([this](const testsupport::FakeRespServer::Request& r) {
        peer.close(r.conn);
        return std::string();
    });
    for (const Case& k : cases) {
        for (Way way : {PEER_CLOSES, WRITE_FAILS}) {
            // Each run ruins its connection, so each row and each way of failing gets a new one.
            Ctx other(peer.port());
            ASSERT_TRUE(other.ok());
            if (way == WRITE_FAILS) {
                ASSERT_EQ(shutdown(other.c->fd, SHUT_WR), 0);
            }
            CapturedLog log;
            EXPECT_EQ(k.call(other.c), CONNECT_IO_ERROR) << k.what << " way " << way;
            const char* line = way == PEER_CLOSES ? k.readLine : k.writeLine;
            EXPECT_TRUE(log.contains(line)) << k.what << " way " << way << "\n" << log.contents();
        }
    }
}

// Needs no peer, since the parser works on text alone. It returns 1 on success and adds to what
// the set already holds; on failure it returns 0 and leaves the set empty, so even the 7 put there
// beforehand is gone. Spaces are allowed before a number but not after it, and an empty piece
// between or beside commas is an error, although wholly empty text is valid.
TEST(CrdtVersionList, Parse) {
    struct Case {
        const char* text;
        int expected;
        std::set<uint32_t> versions;  // starting from {7}
    } cases[] = {
        {"", 1, {7}},
        {"0", 1, {0, 7}},
        {"3,1,3", 1, {1, 3, 7}},
        {" 1, 2", 1, {1, 2, 7}},
        {"4294967295", 1, {7, 4294967295u}},
        {"4294967296", 0, {}},
        {"-1", 0, {}},
        {"1x", 0, {}},
        {"1,", 0, {}},
        {",1", 0, {}},
        {"1 ", 0, {}},
    };
    for (const Case& k : cases) {
        std::set<uint32_t> versions{7};
        // The length is passed explicitly, so the parser does not depend on a terminating zero.
        // That is what lets the checks below pass a null pointer with length 0 and a text with a
        // zero byte inside.
        EXPECT_EQ(parse_version_list(k.text, strlen(k.text), versions), k.expected) << k.text;
        EXPECT_EQ(versions, k.versions) << k.text;
    }
    std::set<uint32_t> versions{7};
    EXPECT_EQ(parse_version_list(nullptr, 0, versions), 1);
    // An octal escape takes at most three digits, so the literal is the three bytes `1`, zero and
    // `2`. The length of 3 makes the parser see all of them; stopping at the zero byte would
    // wrongly accept the list as just 1.
    EXPECT_EQ(parse_version_list("1\0002", 3, versions), 0) << "an embedded zero byte is no digit";
}

}  // namespace
