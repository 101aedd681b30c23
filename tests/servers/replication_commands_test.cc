// REPLCONF and CRDT.REPLCONF settings: the mapping of a real redis-server's answers, and against
// the scripted CRDT peer the exact request bytes and every reply outcome of each setting.
#include "servers/replication_commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "core/ServerAddrInfo.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/hiredis_reply.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"

namespace {

using testsupport::CapturedLog;
using testsupport::FakeCrdtPeer;
using testsupport::FakeRespServer;
using testsupport::RedisServer;
using testsupport::respError;
using testsupport::respInteger;

using Ctx = testsupport::HiredisContext;

// Reads how often the server has run REPLCONF. INFO lists a command only after its first call, so
// a missing entry means 0, and atoll stops at the comma that follows the count.
long long replconfCalls(RedisServer& srv) {
    testsupport::RespReply r = srv.command({"INFO", "commandstats"});
    size_t p = r.str.find("cmdstat_replconf:calls=");
    if (p == std::string::npos) return 0;
    return atoll(r.str.c_str() + p + strlen("cmdstat_replconf:calls="));
}

TEST(ReplconfRealServer, MapsTheServersAnswers) {
    RedisServer srv;
    ASSERT_TRUE(srv.start());
    Ctx ctx(srv.port());
    ASSERT_TRUE(ctx.ok());
    CapturedLog log;

    ServerAddrInfo addr;
    addr.compressionLevel = 0;
    // Taken as a baseline, so the later checks depend on the difference and not on what the server
    // counted earlier.
    long long before = replconfCalls(srv);
    EXPECT_EQ(set_compression(&addr, ctx.c), CONNECT_OK);
    EXPECT_EQ(set_compression(nullptr, ctx.c), CONNECT_OK);
    EXPECT_EQ(replconfCalls(srv), before) << "level 0 and no address send nothing";

    addr.compressionLevel = 3;
    // A stock redis-server does not know this option. Its refusal gets a status of its own, apart
    // from an I/O error, and the log shows that status as 12.
    EXPECT_EQ(set_compression(&addr, ctx.c), CONNECT_COMPRESSION_UNSUPPORTED);
    EXPECT_TRUE(log.contains("set_compression failed reply = 'ERR Unrecognized REPLCONF option: compression'"))
        << log.contents();
    EXPECT_TRUE(log.contains("set_compression failed ret val = 12"));

    EXPECT_EQ(set_repl_capa(ctx.c, "eof"), CONNECT_OK);
    EXPECT_EQ(set_repl_capa(ctx.c, "psync2"), CONNECT_OK);
    EXPECT_FALSE(log.contains("set_repl_capa failed"));
    // The server refuses this option as well, but the caller still gets CONNECT_OK: the refusal
    // shows in the log alone. The same holds for dont-wait below.
    EXPECT_EQ(set_repl_no_fullsync(ctx.c, true), CONNECT_OK);
    EXPECT_TRUE(log.contains("set_repl_no_fullsync failed reply = ERR Unrecognized REPLCONF option: no-fullsync"));
    EXPECT_EQ(set_repl_dont_wait(ctx.c, false), CONNECT_OK);
    EXPECT_TRUE(log.contains("set_repl_dont_wait failed reply = ERR Unrecognized REPLCONF option: dont-wait"));
    // The five are compression, capa twice, no-fullsync and dont-wait. Refused calls count too,
    // because the server did run the command before it answered with an error.
    EXPECT_EQ(replconfCalls(srv), before + 5);
    // The context is still in step: a further request gets its own reply.
    EXPECT_EQ(set_repl_capa(ctx.c, "eof"), CONNECT_OK);
    EXPECT_FALSE(log.contains("set_repl_capa failed"));
}

class ReplconfFake : public ::testing::Test {
protected:
    // Each test gets its own peer on a TCP port. A failed start is fatal in SetUp, so the test
    // body does not run without a listener.
    void SetUp() override { ASSERT_TRUE(peer.startTcp()); }
    FakeCrdtPeer peer;
};

// The request each setting writes, byte for byte.
TEST_F(ReplconfFake, RequestBytes) {
    // This rule answers the plain replconf settings. The crdt.replconf ones get their OK from the
    // peer without a rule set here.
    peer.onPrefix({"replconf"}, "+OK\r\n");
    Ctx ctx(peer.port());
    ASSERT_TRUE(ctx.ok());
    ServerAddrInfo addr;
    addr.compressionLevel = 12;
    vc_t ovc;
    ovc_init(&ovc);
    // The last argument is the length of the text: "2:800,5;1003,1a" has 15 characters, the same
    // number as the $15 expected in the request below.
    ASSERT_EQ(ovc_from_str(&ovc, "2:800,5;1003,1a", 15), 0);

    // The calls are stored as lambdas that hold ctx, addr and ovc by reference, so they run later,
    // in the loop, on one shared connection. Two rows are easy to misread: dont-wait sends the
    // opposite of its flag (false gives 1, true gives 0), and the versions {2, 0, 1} go out as
    // 0,1,2 because a std::set is sorted.
    struct Case {
        const char* what;
        std::function<connect_status_t()> call;
        std::string bytes;
    } cases[] = {
        {"compression", [&] { return set_compression(&addr, ctx.c); },
         "*3\r\n$8\r\nreplconf\r\n$11\r\ncompression\r\n$2\r\n12\r\n"},
        {"capa", [&] { return set_repl_capa(ctx.c, "psync2"); }, "*3\r\n$8\r\nreplconf\r\n$4\r\ncapa\r\n$6\r\npsync2\r\n"},
        {"no-fullsync", [&] { return set_repl_no_fullsync(ctx.c, true); },
         "*3\r\n$8\r\nreplconf\r\n$11\r\nno-fullsync\r\n$1\r\n1\r\n"},
        {"dont-wait false", [&] { return set_repl_dont_wait(ctx.c, false); },
         "*3\r\n$8\r\nreplconf\r\n$9\r\ndont-wait\r\n$1\r\n1\r\n"},
        {"dont-wait true", [&] { return set_repl_dont_wait(ctx.c, true); },
         "*3\r\n$8\r\nreplconf\r\n$9\r\ndont-wait\r\n$1\r\n0\r\n"},
        {"force-repl-on-stale", [&] { return set_repl_force_repl_on_stale(ctx.c); },
         "*3\r\n$13\r\ncrdt.replconf\r\n$19\r\nforce-repl-on-stale\r\n$1\r\n1\r\n"},
        {"config-version", [&] { return set_repl_crdb_version(ctx.c, 4294967295u); },
         "*3\r\n$13\r\ncrdt.replconf\r\n$14\r\nconfig-version\r\n$10\r\n4294967295\r\n"},
        {"replica mask", [&] { return set_peer_repl_replica_filter(ctx.c, "effect", 18446744073709551615ull); },
         "*4\r\n$13\r\ncrdt.replconf\r\n$25\r\npeer-request-replica-mask\r\n$6\r\neffect\r\n$20\r\n18446744073709551615\r\n"},
        {"min ovc", [&] { return set_peer_repl_ovc_filter(ctx.c, &ovc); },
         "*3\r\n$13\r\ncrdt.replconf\r\n$20\r\npeer-request-min-ovc\r\n$15\r\n2:800,5;1003,1a\r\n"},
        {"supported versions", [&] { return set_peer_repl_supported_version(ctx.c, {2, 0, 1}); },
         "*3\r\n$13\r\ncrdt.replconf\r\n$27\r\nsupported-protocol-versions\r\n$5\r\n0,1,2\r\n"},
        {"no supported versions", [&] { return set_peer_repl_supported_version(ctx.c, {}); },
         "*3\r\n$13\r\ncrdt.replconf\r\n$27\r\nsupported-protocol-versions\r\n$0\r\n\r\n"},
    };
    for (const Case& k : cases) {
        // Forgets the previous row's request, so that the size check below proves this call wrote
        // exactly one.
        peer.clearRequests();
        EXPECT_EQ(k.call(), CONNECT_OK) << k.what;
        std::vector<std::string> sent = peer.requestBytes();
        ASSERT_EQ(sent.size(), 1u) << k.what;
        EXPECT_EQ(sent[0], k.bytes) << k.what;
    }
    // A clock without entries is still sent, as "0:", and not skipped the way compression level 0
    // is.
    vc_t empty;
    ovc_init(&empty);
    peer.clearRequests();
    EXPECT_EQ(set_peer_repl_ovc_filter(ctx.c, &empty), CONNECT_OK);
    EXPECT_EQ(peer.requestBytes().at(0), "*3\r\n$13\r\ncrdt.replconf\r\n$20\r\npeer-request-min-ovc\r\n$2\r\n0:\r\n");
    ovc_destroy(&ovc);
}

// Every outcome of every setting: a status, an error text, a reply without text, no reply (the
// peer closes), and a write that fails.
TEST_F(ReplconfFake, OutcomeTable) {
    // The order matters: each value is an index into Case::expected, so a new outcome goes before
    // N_OUTCOMES and needs a new column in every row.
    enum Outcome { STATUS, ERROR_TEXT, NO_TEXT, NO_REPLY, WRITE_FAILS, N_OUTCOMES };
    const connect_status_t OK = CONNECT_OK, IO = CONNECT_IO_ERROR;
    vc_t ovc;
    ovc_init(&ovc);
    ServerAddrInfo addr;
    // The level must not be 0, because set_compression then sends nothing and returns CONNECT_OK,
    // and the failure columns could not be reached.
    addr.compressionLevel = 1;
    // The prefix selects the request that the scripted peer answers, and expected holds one status
    // per Outcome. The rows fall into groups: capa, no-fullsync and force-repl-on-stale never fail
    // the caller, dont-wait fails only when no reply comes, and the others fail on anything but a
    // status reply.
    struct Case {
        const char* what;
        std::vector<std::string> prefix;
        std::function<connect_status_t(redisContext*)> call;
        connect_status_t expected[N_OUTCOMES];
    } cases[] = {
        {"compression", {"replconf", "compression"}, [&](redisContext* c) { return set_compression(&addr, c); },
         {OK, IO, IO, IO, IO}},
        {"capa", {"replconf", "capa"}, [](redisContext* c) { return set_repl_capa(c, "eof"); }, {OK, OK, OK, OK, OK}},
        {"no-fullsync", {"replconf", "no-fullsync"}, [](redisContext* c) { return set_repl_no_fullsync(c, false); },
         {OK, OK, OK, OK, OK}},
        {"dont-wait", {"replconf", "dont-wait"}, [](redisContext* c) { return set_repl_dont_wait(c, true); },
         {OK, OK, OK, IO, OK}},
        {"force-repl-on-stale", {"crdt.replconf", "force-repl-on-stale"},
         [](redisContext* c) { return set_repl_force_repl_on_stale(c); }, {OK, OK, OK, OK, OK}},
        {"config-version", {"crdt.replconf", "config-version"},
         [](redisContext* c) { return set_repl_crdb_version(c, 7); }, {OK, IO, IO, IO, IO}},
        {"replica mask", {"crdt.replconf", "peer-request-replica-mask"},
         [](redisContext* c) { return set_peer_repl_replica_filter(c, "merge", 5); }, {OK, IO, IO, IO, IO}},
        {"min ovc", {"crdt.replconf", "peer-request-min-ovc"},
         [&](redisContext* c) { return set_peer_repl_ovc_filter(c, &ovc); }, {OK, IO, IO, IO, IO}},
        {"replconf command", {"crdt.replconf", "x"},
         [](redisContext* c) { return send_peer_replconf_command(c, 2, "$1\r\nx\r\n", nullptr); },
         {OK, IO, IO, IO, IO}},
    };
    for (const Case& k : cases) {
        for (int o = 0; o < N_OUTCOMES; ++o) {
            // Drops the rule of the previous outcome, which has the same prefix and could
            // otherwise still answer.
            peer.clearRules();
            switch (o) {
                case STATUS: peer.onPrefix(k.prefix, "+OK\r\n"); break;
                case ERROR_TEXT: peer.onPrefix(k.prefix, respError("ERR refused")); break;
                case NO_TEXT: peer.onPrefix(k.prefix, respInteger(1)); break;
                case NO_REPLY:
                    // Closing the connection and returning no bytes makes the client read
                    // end-of-file, which hiredis reports as a null reply.
                    peer.onPrefix(k.prefix, [this](const FakeRespServer::Request& r) {
                        peer.close(r.conn);
                        return std::string();
                    });
                    break;
                // WRITE_FAILS needs no rule, since its request does not reach the peer.
                default: break;
            }
            // Every outcome gets a new connection. A hiredis context that has met an I/O error
            // cannot be used again, so NO_REPLY and WRITE_FAILS would spoil the outcomes after
            // them.
            Ctx ctx(peer.port());
            ASSERT_TRUE(ctx.ok());
            if (o == WRITE_FAILS) {
                // With the sending side shut down, the next write on the socket fails at once,
                // while the descriptor itself stays open for the context to close.
                ASSERT_EQ(shutdown(ctx.c->fd, SHUT_WR), 0);
            }
            CapturedLog log;
            EXPECT_EQ(k.call(ctx.c), k.expected[o]) << k.what << " outcome " << o;
            // This includes the settings that return CONNECT_OK on failure: for them the log is
            // the only trace that the peer did not accept the setting.
            if (o != STATUS) {
                EXPECT_NE(log.contents(), "") << k.what << " outcome " << o << ": a failure is logged";
            }
        }
    }
    ovc_destroy(&ovc);
}

// The refusal is recognised without regard to case, and without the option's name after it: the
// lower-case text and the upper-case one both give CONNECT_COMPRESSION_UNSUPPORTED, logged as 12.
// Other failures give CONNECT_IO_ERROR, logged as 18. An integer reply carries no text, so its
// type is logged instead, 3 for REDIS_REPLY_INTEGER.
TEST_F(ReplconfFake, CompressionRefusalsAndLogLines) {
    ServerAddrInfo addr;
    addr.compressionLevel = 6;
    struct Case {
        std::string reply;
        connect_status_t expected;
        const char* line;
    } cases[] = {
        {respError("ERR unrecognized replconf option: compression"), CONNECT_COMPRESSION_UNSUPPORTED,
         "set_compression failed reply = 'ERR unrecognized replconf option: compression'"},
        {respError("ERR UNRECOGNIZED REPLCONF OPTION"), CONNECT_COMPRESSION_UNSUPPORTED, "ret val = 12"},
        {respError("ERR something else"), CONNECT_IO_ERROR, "set_compression failed ret val = 18"},
        // The text alone is not enough: it must be an error reply.
        {testsupport::respBulk("Unrecognized REPLCONF option"), CONNECT_IO_ERROR, "ret val = 18"},
        {respInteger(0), CONNECT_IO_ERROR, "set_compression failed reply type = 3"},
    };
    for (const Case& k : cases) {
        peer.clearRules();
        peer.onPrefix({"replconf", "compression"}, k.reply);
        Ctx ctx(peer.port());
        ASSERT_TRUE(ctx.ok());
        CapturedLog log;
        EXPECT_EQ(set_compression(&addr, ctx.c), k.expected) << k.reply;
        EXPECT_TRUE(log.contains(k.line)) << log.contents();
    }
    peer.clearRules();
    // The last case is a peer that hangs up. It has a log line of its own, because there is
    // neither a text nor a type to report.
    peer.onPrefix({"replconf"}, [this](const FakeRespServer::Request& r) {
        peer.close(r.conn);
        return std::string();
    });
    Ctx ctx(peer.port());
    CapturedLog log;
    EXPECT_EQ(set_compression(&addr, ctx.c), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("set_compression failed got a NULL reply"));
}

TEST_F(ReplconfFake, PeerReplconfErrorTexts) {
    Ctx ctx(peer.port());
    ASSERT_TRUE(ctx.ok());
    std::string err;
    // The command is sent with the count 2, for the command name and the single argument, which
    // the caller passes already encoded as "$1\r\nx\r\n".
    peer.replconfReply("x", respError("ERR Unknown crdt.replconf subcommand or wrong number of arguments"));
    EXPECT_EQ(send_peer_replconf_command(ctx.c, 2, "$1\r\nx\r\n", &err), CONNECT_OLD_CRDT_MODULE);
    EXPECT_EQ(err, "") << "an old module's answer hands no text back";
    peer.replconfReply("x", respError("ERR busy"));
    EXPECT_EQ(send_peer_replconf_command(ctx.c, 2, "$1\r\nx\r\n", &err), CONNECT_IO_ERROR);
    EXPECT_EQ(err, "ERR busy");
    // The call before left "ERR busy" here. Without the clear, the next check could not tell a
    // text that was handed back from one left over.
    err.clear();
    peer.replconfReply("x", testsupport::respBulk("ERR not an error reply"));
    EXPECT_EQ(send_peer_replconf_command(ctx.c, 2, "$1\r\nx\r\n", &err), CONNECT_IO_ERROR);
    EXPECT_EQ(err, "") << "only an error reply's text is handed back";
}

// The answer of an old module is judged together with the versions offered. If 0 is among them the
// two sides can still talk, so {0, 1, 2} gives CONNECT_OLD_CRDT_MODULE. With {1, 2} or an empty
// set there is no common version, and the result is CONNECT_IO_ERROR. Other error texts are
// matched for a cause, again without regard to case: "Protocol Version Not Supported" gives
// CONNECT_PROTOCOL_UNSUPPORTED.
TEST_F(ReplconfFake, SupportedVersionsRules) {
    struct Case {
        std::string reply;
        std::set<uint32_t> versions;
        connect_status_t expected;
    } cases[] = {
        {"+OK\r\n", {1, 2}, CONNECT_OK},
        // A module that does not know the setting speaks version 0.
        {respError(testsupport::kCrdtUnknownReplconf), {0, 1, 2}, CONNECT_OLD_CRDT_MODULE},
        {respError(testsupport::kCrdtUnknownReplconf), {1, 2}, CONNECT_IO_ERROR},
        {respError(testsupport::kCrdtUnknownReplconf), {}, CONNECT_IO_ERROR},
        // An old module's answer is never read for a cause, whatever words follow it.
        {respError(std::string(testsupport::kCrdtUnknownReplconf) + " (invalid argument)"), {0, 1},
         CONNECT_OLD_CRDT_MODULE},
        {respError("ERR Protocol Version Not Supported"), {0}, CONNECT_PROTOCOL_UNSUPPORTED},
        {respError("ERR invalid argument"), {0}, CONNECT_INVALID_ARGUMENT},
        {respError("ERR other"), {0}, CONNECT_IO_ERROR},
        {respInteger(1), {0}, CONNECT_IO_ERROR},
    };
    // One connection serves all rows, because an error reply is still a complete reply and leaves
    // the context usable.
    Ctx ctx(peer.port());
    ASSERT_TRUE(ctx.ok());
    for (const Case& k : cases) {
        // Sets the peer's answer for this one subcommand, before the call that triggers it.
        peer.replconfReply("supported-protocol-versions", k.reply);
        // Made anew for each row, so a line logged for an earlier row cannot satisfy or break the
        // check below.
        CapturedLog log;
        EXPECT_EQ(set_peer_repl_supported_version(ctx.c, k.versions), k.expected) << k.reply;
        // The line is expected only for a row that ends in CONNECT_IO_ERROR and whose reply
        // contains "unknown", searched with case. A row such as "ERR other" has the same status
        // but must not log it, which is why the check compares in both directions.
        bool old = k.expected == CONNECT_IO_ERROR && k.reply.find("unknown") != std::string::npos;
        EXPECT_EQ(log.contains("set_peer_repl_supported_version failed because the source replica is an old module "
                               "version. (by default protocol version is 0)"),
                  old)
            << k.reply;
    }
}

}  // namespace
