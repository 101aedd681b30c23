/*
 * Runs real clients against the scripted RESP server and checks both the replies they get and the
 * requests the server recorded. The fixture tests each start with a fresh TCP server; the tests
 * after them build their own, one on a unix socket and others relaying commands that no rule
 * matches to a backend. Where a test acts on one client's server side, it first has that client
 * send a command, takes the connection id from the recorded request, and then pushes, stalls or
 * closes by that id.
 */
#include "tests/support/fake_resp_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/resp_client.h"
#include "tests/support/wait.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;
// Bound for waits that should succeed. Waits expected to time out use 50 to 200 ms instead,
// because they spend their whole limit on every run.
constexpr milliseconds kDeadline{10000};

// GoogleTest builds a new fixture object for each test, so rules, recorded requests and stalls
// never carry over from one test to the next.
class FakeRespServerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use host() and
    // port() without checking the start again.
    void SetUp() override { ASSERT_TRUE(fake.startTcp()); }
    // Uses EXPECT because ASSERT needs a function returning void. After a failed connect the test
    // therefore goes on with an unconnected client, and its later checks fail too.
    RespClient connect() {
        RespClient c;
        EXPECT_TRUE(c.connectTcp(fake.host(), fake.port())) << c.lastError();
        return c;
    }
    FakeRespServer fake;
};

TEST_F(FakeRespServerTest, RulesAnswerByExactPrefixAndDefault) {
    fake.onExact({"GET", "k"}, respBulk("exact"));
    fake.onPrefix({"get"}, respBulk("prefix"));  // newer: wins over the exact rule for GET k too
    // The handler sees the whole request, prefix words included, so index 2 is the first word
    // after CONFIG GET: "config GET maxmemory" yields the array "maxmemory", "42".
    fake.onPrefix({"CONFIG", "GET"}, [](const FakeRespServer::Request& r) {
        return respArray({respBulk(r.args.at(2)), respBulk("42")});
    });
    // The first PING uses this rule up, so the second PING in the table gets the default error.
    fake.onExact({"PING"}, respStatus("ONCE"), FakeRespServer::Times::Once);
    fake.onPrefix({"REPLCONF", "ACK"}, "");  // no reply at all
    // The id is kept so that this one rule can be removed later while the others stay.
    int setRule = fake.onPrefix({"SET"}, respStatus("OK"));
    fake.setDefault(respError("ERR scripted default"));

    RespClient c;
    ASSERT_TRUE(c.connectTcp(fake.host(), fake.port()));
    // The rows run in order on one connection, and the two PING rows depend on that order.
    // Expected texts use the notation of describe(): quotes for a bulk string, "+" for a status,
    // "-" for an error.
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"GET", "k"}, "\"prefix\""},
        {{"GeT", "other"}, "\"prefix\""},
        {{"config", "GET", "maxmemory"}, "[\"maxmemory\", \"42\"]"},
        {{"CONFIG", "SET", "x"}, "-ERR scripted default"},
        {{"PING"}, "+ONCE"},
        {{"PING"}, "-ERR scripted default"},
        {{"SET", "a", "b"}, "+OK"},
    };
    for (const Case& k : cases) EXPECT_EQ(c.command(k.args).describe(), k.expected) << k.args[0];

    // A reply-less rule: the next reply on the connection is the one for the request after it.
    ASSERT_TRUE(c.sendRaw(encodeCommand({"REPLCONF", "ACK", "10"}) + encodeCommand({"SET", "x", "y"})));
    EXPECT_TRUE(c.readReply().isOk());

    // With its rule gone, SET falls through to the default error.
    fake.removeRule(setRule);
    EXPECT_TRUE(c.command({"SET", "a", "b"}).isError());
    fake.clearRules();
    // The argument count includes the command name, so ANY 1 2 is answered with 3.
    fake.setDefault([](const FakeRespServer::Request& r) { return respInteger(static_cast<long long>(r.args.size())); });
    EXPECT_EQ(c.command({"ANY", "1", "2"}).integer, 3);
}

TEST_F(FakeRespServerTest, RecordsRequestsWithTheirConnection) {
    fake.setDefault(respStatus("OK"));
    RespClient a = connect();
    RespClient b = connect();
    // Each command waits for its reply before the next is sent, which fixes the recorded order:
    // SELECT at 0, AUTH at 1, then the inline PING at 2 and SET at 3.
    ASSERT_TRUE(a.command({"SELECT", "0"}).isOk());
    ASSERT_TRUE(b.command({"AUTH", "pw"}).isOk());
    // Inline commands and pipelines are read like arrays.
    ASSERT_TRUE(a.sendRaw("PING hello\r\n" + encodeCommand({"SET", "k", std::string("v\0v", 3)})));
    EXPECT_TRUE(a.readReply().isOk());
    EXPECT_TRUE(a.readReply().isOk());

    std::vector<FakeRespServer::Request> reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].args, (std::vector<std::string>{"SELECT", "0"}));
    EXPECT_EQ(reqs[1].args, (std::vector<std::string>{"AUTH", "pw"}));
    EXPECT_NE(reqs[0].conn, reqs[1].conn);
    EXPECT_EQ(reqs[2].conn, reqs[0].conn);
    EXPECT_EQ(reqs[2].command(), "PING");
    // The explicit length keeps the NUL byte; built from the literal alone, the string would end
    // after the first "v".
    EXPECT_EQ(reqs[3].args.at(2), std::string("v\0v", 3));
    EXPECT_EQ(fake.requestsMatching({"set"}).size(), 1u);
    EXPECT_EQ(fake.acceptedCount(), 2u);
    EXPECT_EQ(fake.connections().size(), 2u);

    FakeRespServer::Request got;
    size_t index = 0;
    // The search starts at index 0 and reports where it matched. The next call starts at 2, past
    // the only AUTH, so it has to time out.
    EXPECT_TRUE(fake.waitForRequest({"AUTH"}, kDeadline, &got, 0, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(fake.waitForRequest({"AUTH"}, milliseconds(50), nullptr, index + 1));
    fake.clearRequests();
    EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(FakeRespServerTest, HandlesLargeRequestsAndReplies) {
    std::string big(3 << 20, 'z');
    fake.onPrefix({"ECHO"}, [](const FakeRespServer::Request& r) { return respBulk(r.args.at(1)); });
    RespClient c = connect();
    RespReply r = c.command({"ECHO", big});
    EXPECT_EQ(r.type, RespReply::Type::Bulk);
    EXPECT_EQ(r.str.size(), big.size());
    EXPECT_EQ(r.str, big);
    // The count also covers the RESP framing and the command name, so it is at least the 3,145,728
    // payload bytes rather than equal to them.
    EXPECT_GE(fake.bytesReceived(fake.lastConnection()), big.size());
}

TEST_F(FakeRespServerTest, PushesRawBytesToAConnection) {
    fake.onPrefix({"PSYNC"}, respStatus("FULLRESYNC 0123456789012345678901234567890123456789 0"));
    RespClient c = connect();
    EXPECT_EQ(c.command({"PSYNC", "?", "-1"}).describe(), "+FULLRESYNC 0123456789012345678901234567890123456789 0");
    // PSYNC is the only request so far, so entry 0 holds this client's connection id.
    int conn = fake.requests().at(0).conn;
    ASSERT_TRUE(fake.push(conn, "$5\r\nREDIS" + encodeCommand({"SET", "a", "1"})));
    std::string payload;
    // The pushed payload is 4 header bytes plus 5 data bytes with no closing CRLF, so exactly 9
    // are read raw. That leaves the reader at the start of the SET array.
    ASSERT_TRUE(c.readRaw(9, &payload)) << c.lastError();
    EXPECT_EQ(payload, "$5\r\nREDIS");
    RespReply cmd = c.readReply();
    EXPECT_EQ(cmd.describe(), "[\"SET\", \"a\", \"1\"]");
    // No connection has this id, and push reports that by returning false.
    EXPECT_FALSE(fake.push(conn + 100, "x"));
}

TEST_F(FakeRespServerTest, ClosesAndStallsConnections) {
    fake.setDefault(respStatus("OK"));
    RespClient a = connect();
    RespClient b = connect();
    ASSERT_TRUE(a.command({"PING"}).isOk());
    ASSERT_TRUE(b.command({"PING"}).isOk());
    // Both replies were awaited in turn, so entry 0 belongs to A and entry 1 to B.
    int connA = fake.requests().at(0).conn;
    int connB = fake.requests().at(1).conn;

    fake.stall(connB);
    b.setTimeout(milliseconds(200));
    ASSERT_TRUE(b.sendRaw(encodeCommand({"SET", "k", "v"})));
    // The bytes are already sent, but a stalled connection is not read, so no SET is recorded
    // within the limit.
    EXPECT_FALSE(fake.waitForRequest({"SET"}, milliseconds(200)));
    // While B is stalled, A is served.
    EXPECT_TRUE(a.command({"PING"}).isOk());
    // Lifting the stall is enough: the SET sent earlier is now read and answered without being
    // sent again.
    fake.stall(connB, false);
    EXPECT_TRUE(fake.waitForRequest({"SET"}, kDeadline));
    b.setTimeout(kDeadline);
    EXPECT_TRUE(b.readReply().isOk());

    fake.close(connA);
    EXPECT_TRUE(waitFor([&] { return !fake.isOpen(connA); }, kDeadline));
    EXPECT_TRUE(a.readReply().isIoError());
    EXPECT_TRUE(b.command({"PING"}).isOk());

    // Reply, then close.
    fake.onPrefix({"QUIT"}, [&](const FakeRespServer::Request& r) {
        // The close is requested before the reply is returned. The true argument lets the reply go
        // out first, so the client reads OK and only then the end of the connection.
        fake.close(r.conn, true);
        return respStatus("OK");
    });
    EXPECT_TRUE(b.command({"QUIT"}).isOk());
    EXPECT_TRUE(b.readReply().isIoError());
    EXPECT_TRUE(waitFor([&] { return fake.connections().empty(); }, kDeadline));

    // Affects connections accepted from now on: connecting still succeeds, but the command gets no
    // answer and the 100 ms timeout shows up as an I/O error.
    fake.stallNew(true);
    RespClient c = connect();
    c.setTimeout(milliseconds(100));
    EXPECT_TRUE(c.command({"PING"}).isIoError());
}

TEST_F(FakeRespServerTest, StopRefusesAndRestartListensAgain) {
    fake.setDefault(respStatus("OK"));
    int port = fake.port();
    RespClient c = connect();
    ASSERT_TRUE(c.command({"PING"}).isOk());
    // Stopping also drops the open connection, so c fails as well as the new client. The default
    // reply survives the restart, as the last PING shows.
    fake.stop();
    EXPECT_TRUE(c.command({"PING"}).isIoError());
    RespClient refused;
    EXPECT_FALSE(refused.connectTcp("127.0.0.1", port));
    ASSERT_TRUE(fake.restart());
    EXPECT_EQ(fake.port(), port);
    RespClient again = connect();
    EXPECT_TRUE(again.command({"PING"}).isOk());
}

TEST(FakeRespServerUnix, ServesOnAUnixSocket) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startUnix());
    EXPECT_EQ(fake.port(), 0);
    fake.onExact({"PING"}, respStatus("PONG"));
    RespClient c;
    ASSERT_TRUE(c.connectUnix(fake.unixPath())) << c.lastError();
    EXPECT_TRUE(c.command({"PING"}).is("PONG"));
}

TEST(FakeRespServerRelay, RelaysUnmatchedCommandsToARealServer) {
    RedisServer::Options o;
    o.password = "relaypw";
    o.unixSocket = true;
    RedisServer redis(o);
    ASSERT_TRUE(redis.start());
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    // The fake authenticates to the backend with this password; the client itself never sends
    // AUTH.
    fake.relayTo(redis.host(), redis.port(), "relaypw");
    fake.onPrefix({"LCONNECT"}, respStatus("OK"));
    fake.onExact({"GET", "hidden"}, respBulk("from the fake"));

    RespClient c;
    ASSERT_TRUE(c.connectTcp(fake.host(), fake.port()));
    EXPECT_TRUE(c.command({"LCONNECT", "12000", "pw"}).isOk());
    EXPECT_TRUE(c.command({"SET", "k", "v"}).isOk());
    EXPECT_TRUE(redis.command({"GET", "k"}).is("v"));
    EXPECT_TRUE(c.command({"GET", "k"}).is("v"));
    // The real server holds "v" under k, which is not an integer, so this error comes from the
    // backend through the relay.
    RespReply err = c.command({"INCR", "k"});
    EXPECT_TRUE(err.isError()) << err.describe();
    // Pipelined relayed and scripted requests keep their order.
    ASSERT_TRUE(c.sendRaw(encodeCommand({"INCRBY", "n", "2"}) + encodeCommand({"GET", "hidden"}) +
                          encodeCommand({"INCRBY", "n", "3"})));
    // n goes from 0 to 2 and then to 5, with the scripted reply read in between. A reply out of
    // turn would break one of these three checks.
    EXPECT_EQ(c.readReply().integer, 2);
    EXPECT_TRUE(c.readReply().is("from the fake"));
    EXPECT_EQ(c.readReply().integer, 5);
    EXPECT_EQ(fake.requestsMatching({"INCRBY"}).size(), 2u);
    // Large values both ways.
    std::string big(2 << 20, 'b');
    EXPECT_TRUE(c.command({"SET", "big", big}).isOk());
    EXPECT_EQ(c.command({"GET", "big"}).str, big);

    // Over the backend's unix socket too.
    fake.relayToUnix(redis.unixPath(), "relaypw");
    RespClient d;
    ASSERT_TRUE(d.connectTcp(fake.host(), fake.port()));
    EXPECT_TRUE(d.command({"GET", "k"}).is("v"));

    // A server going away takes its relayed clients with it.
    redis.stop();
    EXPECT_TRUE(d.command({"GET", "k"}).isIoError());
}

TEST(FakeRespServerRelay, PassesAReplicationStreamThrough) {
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(redis.command({"SET", "before", "1"}).isOk());
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    fake.relayTo(redis.host(), redis.port());

    RespClient c;
    ASSERT_TRUE(c.connectTcp(fake.host(), fake.port()));
    EXPECT_TRUE(c.command({"REPLCONF", "capa", "psync2"}).isOk());
    ASSERT_TRUE(c.sendRaw(encodeCommand({"PSYNC", "?", "-1"})));
    RespReply full = c.readReply();
    ASSERT_EQ(full.type, RespReply::Type::Status) << full.describe();
    EXPECT_EQ(full.str.rfind("FULLRESYNC ", 0), 0u);
    // The snapshot: "$<len>\r\n" and the RDB bytes, not ended by CRLF (newlines may come first
    // while the server prepares it).
    std::string header, byte;
    // Reads one byte at a time so that no snapshot byte is consumed with the header. Newlines
    // before the "$" are skipped; the one after it ends the loop.
    while (header.empty() || header.back() != '\n') {
        ASSERT_TRUE(c.readRaw(1, &byte)) << c.lastError();
        if (header.empty() && byte == "\n") continue;
        header += byte;
    }
    ASSERT_EQ(header[0], '$') << header;
    // stoul stops at the "\r", so "$176\r\n" gives 176.
    size_t len = std::stoul(header.substr(1));
    std::string rdb;
    ASSERT_TRUE(c.readRaw(len, &rdb));
    EXPECT_EQ(rdb.substr(0, 5), "REDIS");
    // Then the live stream: a write on the server arrives as a command.
    ASSERT_TRUE(redis.command({"SET", "after", "2"}).isOk());
    bool sawSet = false;
    // Other commands, such as the SELECT that Redis sends ahead of a write, may come before the
    // SET, so up to five are looked at.
    for (int i = 0; i < 5 && !sawSet; ++i) {
        RespReply cmd = c.readReply();
        ASSERT_EQ(cmd.type, RespReply::Type::Array) << cmd.describe();
        sawSet = cmd.elements.size() == 3 && cmd.elements[0].is("SET") && cmd.elements[1].is("after");
    }
    EXPECT_TRUE(sawSet);
}

TEST(FakeRespServerRelay, UnreachableBackendAnswersAnError) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    FakeRespServer closed;
    ASSERT_TRUE(closed.startTcp());
    // Taken while the server still listens; stopping it then leaves a port that refuses
    // connections.
    int deadPort = closed.port();
    closed.stop();
    fake.relayTo("127.0.0.1", deadPort);
    RespClient c;
    ASSERT_TRUE(c.connectTcp(fake.host(), fake.port()));
    RespReply r = c.command({"GET", "k"});
    EXPECT_TRUE(r.isError()) << r.describe();
}

}  // namespace
}  // namespace testsupport
