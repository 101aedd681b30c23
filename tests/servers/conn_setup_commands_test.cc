// Connection set-up commands: requests and replies recorded by a FakeRespServer (standing in for
// the proxy and the placement server, relaying what it has no rule for to a real redis-server),
// INFO parsing of a real server's answer and of partial texts, and the reply checks.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "core/ServerAddrInfo.h"
#include "servers/conn_setup_commands.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/sasl_test_server.h"

namespace {

using testsupport::CapturedLog;
using testsupport::FakeRespServer;
using testsupport::RedisServer;
using testsupport::respBulk;
using testsupport::respError;
using testsupport::respInteger;
using testsupport::respStatus;
using Args = std::vector<std::string>;

// Gives a connected context that the caller must free, or null. A context that hiredis returns
// with an error set is freed here, so callers need a null check and nothing more.
redisContext* connectTo(int port) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (c && c->err) {
        redisFree(c);
        return nullptr;
    }
    return c;
}

// Empty strings matter to the code under test: an empty password sends no AUTH, an empty slot
// string skips the shard binding, and a user name that is not empty selects SASL.
ServerAddrInfo addressFor(int port, const char* user, const char* psw, const char* hslots) {
    ServerAddrInfo a;
    snprintf(a.domain, sizeof(a.domain), "127.0.0.1");
    snprintf(a.ip_addr, sizeof(a.ip_addr), "127.0.0.1");
    snprintf(a.user, sizeof(a.user), "%s", user);
    snprintf(a.psw, sizeof(a.psw), "%s", psw);
    snprintf(a.hslot_str, sizeof(a.hslot_str), "%s", hslots);
    a.port = port;
    return a;
}

// Tests compare the whole list, so an extra, missing or misplaced request fails as well as a wrong
// one.
std::vector<Args> recorded(const FakeRespServer& fake) {
    std::vector<Args> out;
    for (const auto& r : fake.requests()) out.push_back(r.args);
    return out;
}

// A fake in front of a real redis-server with a password.
class ProxiedServer : public ::testing::Test {
protected:
    // The order is fixed by the ports: the real server must be up before the fake can relay to it,
    // and the fake must be listening before the client connects. The relay is given the password
    // too, so relayed commands work in tests where the client sends no AUTH.
    void SetUp() override {
        RedisServer::Options o;
        o.password = "back3nd-Pw";
        real = std::make_unique<RedisServer>(o);
        ASSERT_TRUE(real->start());
        ASSERT_TRUE(fake.startTcp());
        fake.relayTo(real->host(), real->port(), "back3nd-Pw");
        ctx = connectTo(fake.port());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, and then there may be no
        // connection to free.
        if (ctx) redisFree(ctx);
    }
    // Every byte the fake received is the RESP array form of the recorded requests.
    void expectBytesAreArrays() {
        // The sum covers all recorded requests but the byte count covers the last connection, so
        // this holds while a test uses a single connection and has not cleared the requests.
        // UNHIDE as an array takes 4 + 4 + 8 = 16 bytes, where the inline form would take 8.
        size_t expected = 0;
        for (const auto& r : fake.requests()) expected += testsupport::encodeCommand(r.args).size();
        EXPECT_EQ(fake.bytesReceived(fake.lastConnection()), expected);
    }
    // Declared before the fake and so destroyed after it: the relay goes away while its target is
    // still there.
    std::unique_ptr<RedisServer> real;
    FakeRespServer fake;
    redisContext* ctx = nullptr;
};

TEST_F(ProxiedServer, BindingSequenceAuthNameReplconfName) {
    // The slot range is answered by the fake, while AUTH and CLIENT SETNAME have no rule and reach
    // the real server.
    fake.onExact({"replconf", "0-8191,10000-10010"}, respStatus("OK"));
    ServerAddrInfo addr = addressFor(fake.port(), "", "back3nd-Pw", "0-8191,10000-10010");
    CapturedLog log;
    ASSERT_EQ(authenticate_socket_and_bind_to_shard(addr, ctx, "shard_syncer_1"), CONNECT_OK) << log.contents();
    // The client name is sent twice, before the binding and again once it has succeeded.
    EXPECT_EQ(recorded(fake), (std::vector<Args>{{"AUTH", "back3nd-Pw"},
                                                 {"CLIENT", "SETNAME", "shard_syncer_1"},
                                                 {"replconf", "0-8191,10000-10010"},
                                                 {"CLIENT", "SETNAME", "shard_syncer_1"}}));
    expectBytesAreArrays();
    // Requests are logged in their wire form, where each $ number is the byte length of the next
    // argument: 14 for shard_syncer_1, and 18 for the slot string below.
    EXPECT_TRUE(log.contains("sending request:'*3\r\n$6\r\nCLIENT\r\n$7\r\nSETNAME\r\n$14\r\nshard_syncer_1\r\n'"));
    EXPECT_TRUE(log.contains("sending request:'*2\r\n$8\r\nreplconf\r\n$18\r\n0-8191,10000-10010\r\n'"));
    EXPECT_FALSE(log.contains("back3nd-Pw"));
    // Asked directly at the real server, so this shows that the name took effect there and was not
    // merely recorded by the fake.
    testsupport::RespReply list = real->command({"CLIENT", "LIST"});
    EXPECT_NE(list.str.find("name=shard_syncer_1"), std::string::npos) << list.describe();
}

TEST_F(ProxiedServer, BindingRefusedAndSkipped) {
    fake.onPrefix({"replconf"}, respError("ERR unknown slot range"));
    ServerAddrInfo addr = addressFor(fake.port(), "", "", "0-100");
    CapturedLog log(LVL_DEBUG);
    EXPECT_EQ(authenticate_socket_and_bind_to_shard(addr, ctx, "n1"), CONNECT_BIND_FAILED);
    EXPECT_TRUE(log.contains("bind_to_shard failed reply = 'ERR unknown slot range'\n"));
    EXPECT_TRUE(log.contains("Binding To Shard Failed\n"));
    // No password: no AUTH; the second SETNAME is not sent after a refusal.
    EXPECT_EQ(recorded(fake), (std::vector<Args>{{"CLIENT", "SETNAME", "n1"}, {"replconf", "0-100"}}));

    fake.clearRequests();
    // With no slots and a null name, nothing but AUTH is left of the sequence, and skipping the
    // binding counts as success.
    ServerAddrInfo plain = addressFor(fake.port(), "", "back3nd-Pw", "");
    EXPECT_EQ(authenticate_socket_and_bind_to_shard(plain, ctx, nullptr), CONNECT_OK);
    EXPECT_TRUE(log.contains("Skipping shard binding, not required.\n"));
    EXPECT_EQ(recorded(fake), (std::vector<Args>{{"AUTH", "back3nd-Pw"}}));

    // A refused password stops the sequence at once.
    fake.clearRequests();
    ServerAddrInfo wrong = addressFor(fake.port(), "", "not-it", "0-100");
    // The slot range and the name are both given here, yet neither is sent after the refusal. The
    // real server judges the password, because the fake has no rule for AUTH.
    EXPECT_EQ(authenticate_socket_and_bind_to_shard(wrong, ctx, "n1"), CONNECT_AUTH_FAILED);
    EXPECT_EQ(recorded(fake), (std::vector<Args>{{"AUTH", "not-it"}}));
}

TEST_F(ProxiedServer, LconnectUnhideAndClientName) {
    fake.onPrefix({"LCONNECT"}, respStatus("OK"));
    fake.onExact({"UNHIDE"}, respStatus("OK"));
    CapturedLog log;
    // An empty or null password means that there is nothing to connect to on the other side: the
    // call succeeds without sending a request.
    EXPECT_EQ(redis_lconnect(ctx, 12000, ""), CONNECT_OK);
    EXPECT_EQ(redis_lconnect(ctx, 12000, nullptr), CONNECT_OK);
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_EQ(redis_lconnect(ctx, 12000, "dst-Pass"), CONNECT_OK);
    EXPECT_EQ(client_unhide(ctx), CONNECT_OK);
    EXPECT_EQ(set_client_name(ctx, "syncer_dst"), CONNECT_OK);
    EXPECT_EQ(recorded(fake), (std::vector<Args>{{"LCONNECT", "12000", "dst-Pass"},
                                                 {"UNHIDE"},
                                                 {"CLIENT", "SETNAME", "syncer_dst"}}));
    expectBytesAreArrays();
    EXPECT_TRUE(log.contains("Sending LCONNECT request for port 12000\n"));
    EXPECT_TRUE(log.contains("sending request:'*1\r\n$6\r\nUNHIDE\r\n'"));
    EXPECT_FALSE(log.contains("dst-Pass"));

    // These rules take over from the ones set above for the same commands, so the same connection
    // now sees failures.
    fake.onPrefix({"LCONNECT"}, respError("ERR no such endpoint"));
    // UNHIDE needs a status reply. An integer is not an error for hiredis but is still refused,
    // and the log names its type, 3 for REDIS_REPLY_INTEGER.
    fake.onExact({"UNHIDE"}, respInteger(1));
    EXPECT_EQ(redis_lconnect(ctx, 12000, "dst-Pass"), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("redis_lconnect failed reply = ERR no such endpoint\n"));
    EXPECT_EQ(client_unhide(ctx), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("client_unhide failed reply type = 3\n"));
    // The real server refuses names with blanks.
    EXPECT_EQ(set_client_name(ctx, "two words"), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("set_client_name failed reply = ERR Client names cannot contain spaces"))
        << log.contents();
}

TEST_F(ProxiedServer, ServerGoneGivesIoError) {
    // The fake goes away while the client still holds its context, so the loss shows up at the
    // first use.
    fake.stop();
    CapturedLog log;
    EXPECT_EQ(set_client_name(ctx, "x"), CONNECT_IO_ERROR);
    EXPECT_EQ(client_unhide(ctx), CONNECT_IO_ERROR);
    EXPECT_EQ(redis_lconnect(ctx, 1, "p"), CONNECT_IO_ERROR);
    // Whether a call fails while writing or while reading depends on when the client learns that
    // the peer has closed, so both messages are counted together: three calls, at least three
    // messages.
    EXPECT_GE(log.count("read response failed") + log.count("while writing request"), 3u) << log.contents();
}

TEST(AuthenticateSocket, PasswordUserAndNeither) {
    RedisServer::Options o;
    o.password = "pl4in-Pw";
    RedisServer real(o);
    ASSERT_TRUE(real.start());
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    // No password is given to the relay here, so it is the client's own AUTH that the real server
    // accepts or refuses.
    fake.relayTo(real.host(), real.port());
    redisContext* ctx = connectTo(fake.port());
    ASSERT_NE(ctx, nullptr);
    // Without user and password the call reports success and sends nothing, even though this
    // server requires a password. The result therefore says that no step failed, not that the
    // connection is authenticated.
    EXPECT_EQ(authenticate_socket(addressFor(fake.port(), "", "", ""), ctx), CONNECT_OK);
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_EQ(authenticate_socket(addressFor(fake.port(), "", "bad", ""), ctx), CONNECT_AUTH_FAILED);
    // The same context is used after the refusal: a failed AUTH leaves the connection open and in
    // step, so another try can succeed.
    EXPECT_EQ(authenticate_socket(addressFor(fake.port(), "", "pl4in-Pw", ""), ctx), CONNECT_OK);
    EXPECT_EQ(recorded(fake), (std::vector<Args>{{"AUTH", "bad"}, {"AUTH", "pl4in-Pw"}}));
    // An overlong password is not sent at all (never reached here through a URL, whose password
    // field is shorter).
    redisFree(ctx);

    // With a user the exchange is SASL; CRAM-MD5 only passes in testing mode.
    testsupport::SaslTestServer::Options so;
    // Offering a single mechanism leaves the client nothing else to choose, so the result depends
    // on the testing flag alone.
    so.mechList = "CRAM-MD5";
    testsupport::SaslTestServer sasl(so);
    ASSERT_TRUE(sasl.start());
    ServerAddrInfo saslAddr = addressFor(sasl.port(), "alice", "s3cret-Pw", "");
    ctx = connectTo(sasl.port());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(authenticate_socket(saslAddr, ctx), CONNECT_SASL_FAILED);
    GlobalConfig cfg;
    cfg.testing = true;
    // cfg is a local object, so the global pointer must be put back before the test ends. The
    // check in between is an EXPECT, which does not return early and so cannot skip that step.
    GlobalConfig* saved = GlobalCTX::st_config;
    GlobalCTX::st_config = &cfg;
    EXPECT_EQ(authenticate_socket(saslAddr, ctx), CONNECT_OK);
    GlobalCTX::st_config = saved;
    // One success for two attempts: the first exchange did not authenticate at the server either.
    EXPECT_EQ(sasl.succeeded(), 1);
    redisFree(ctx);
}

TEST(ServerInfo, RealServerVersionAndSyncInfo) {
    RedisServer real;
    ASSERT_TRUE(real.start());
    redisContext* ctx = connectTo(real.port());
    ASSERT_NE(ctx, nullptr);
    ServerAddrInfo addr = addressFor(real.port(), "", "", "");
    ASSERT_EQ(get_redis_version(addr, ctx), CONNECT_OK);
    testsupport::RespReply info = real.command({"INFO", "server"});
    size_t p = info.str.find("redis_version:");
    ASSERT_NE(p, std::string::npos);
    // 14 is the length of "redis_version:". For "redis_version:7.0.5\r" at position 0 the carriage
    // return is at 19, and 19 - 0 - 14 = 5 characters are taken.
    std::string version = info.str.substr(p + 14, info.str.find('\r', p) - p - 14);
    EXPECT_EQ(addr.redis_version_str, version);

    SyncInfo si;
    ASSERT_EQ(get_redis_usefull_sync_info(addr, ctx, si), CONNECT_OK);
    EXPECT_GT(addr.used_memory, 0u);
    EXPECT_EQ(strlen(si.runId), 40u);
    testsupport::RespReply repl = real.command({"INFO", "replication"});
    // The run id is the replication id from the INFO text, looked up here under master_replid and
    // not under run_id.
    EXPECT_NE(repl.str.find(std::string("master_replid:") + si.runId), std::string::npos);
    EXPECT_EQ(si.toString(), std::string("runId=") + si.runId + ", mBacklogFirstByte=" +
                                 std::to_string(si.mBacklogFirstByte) + ", mOffset=" + std::to_string(si.mOffset));
    redisFree(ctx);
}

TEST(ServerInfo, ScriptedInfoTexts) {
    const std::string id40(40, 'a'), id41(41, 'b');
    // used_memory_human follows used_memory, so the complete case also shows that a longer field
    // name with the same beginning does not disturb the lookup.
    const std::string full = "# Memory\r\nused_memory:1024\r\nused_memory_human:1K\r\n# Replication\r\n"
                             "master_replid:" + id40 + "\r\nmaster_repl_offset:500\r\n"
                             "repl_backlog_active:1\r\nrepl_backlog_first_byte_offset:17\r\n";
    struct Case {
        const char* name;
        std::string reply;  // raw reply bytes to "info all"
        connect_status_t expected;
        uint64_t usedMemory;
        std::string runId;  // expected SyncInfo run id ("" = untouched)
    };
    // The results fall into three groups. Without a readable used_memory the call fails outright.
    // With it but with any replication field missing or unusable, the result is partial. Otherwise
    // it is OK, and run_id serves as the id when master_replid is absent. The rss line is not
    // taken for used_memory, and 99999999999999999999 does not fit in 64 bits.
    const Case cases[] = {
        {"complete", respBulk(full), CONNECT_OK, 1024, id40},
        {"run_id fallback", respBulk("used_memory:5\r\nrun_id:" + id40 + "\r\nmaster_repl_offset:1\r\n"
                                     "repl_backlog_first_byte_offset:0\r\nrepl_backlog_active:0\r\n"),
         CONNECT_OK, 5, id40},
        {"no backlog flag", respBulk("used_memory:7\r\nmaster_replid:" + id40 + "\r\nmaster_repl_offset:1\r\n"
                                     "repl_backlog_first_byte_offset:0\r\n"),
         CONNECT_SYNC_INFO_PARTIAL, 7, ""},
        {"41-character id", respBulk("used_memory:8\r\nmaster_replid:" + id41 + "\r\nmaster_repl_offset:1\r\n"
                                     "repl_backlog_first_byte_offset:0\r\nrepl_backlog_active:1\r\n"),
         CONNECT_SYNC_INFO_PARTIAL, 8, ""},
        {"no id", respBulk("used_memory:9\r\nmaster_repl_offset:1\r\n"), CONNECT_SYNC_INFO_PARTIAL, 9, ""},
        {"no used_memory", respBulk("used_memory_rss:9\r\nmaster_replid:" + id40 + "\r\n"), CONNECT_SYNC_INFO_FAILED,
         0, ""},
        {"overflowing used_memory", respBulk("used_memory:99999999999999999999\r\n"), CONNECT_SYNC_INFO_FAILED, 0,
         ""},
        {"error reply", respError("ERR info disabled"), CONNECT_SYNC_INFO_FAILED, 0, ""},
        {"integer reply", respInteger(3), CONNECT_SYNC_INFO_FAILED, 0, ""},
    };
    for (const Case& c : cases) {
        // Each case gets its own fake, so one case's rule and recorded requests cannot reach the
        // next.
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        fake.onExact({"info", "all"}, c.reply);
        redisContext* ctx = connectTo(fake.port());
        ASSERT_NE(ctx, nullptr);
        ServerAddrInfo addr = addressFor(fake.port(), "", "", "");
        SyncInfo si;
        // Marker values show whether SyncInfo was written at all, which zeroed fields could not
        // tell apart from a stored zero.
        snprintf(si.runId, sizeof(si.runId), "untouched");
        si.mOffset = 77;
        EXPECT_EQ(get_redis_usefull_sync_info(addr, ctx, si), c.expected) << c.name;
        // used_memory is kept in the address even when the rest is partial: the case without an id
        // still leaves 9 here.
        EXPECT_EQ(addr.used_memory, c.usedMemory) << c.name;
        if (c.runId.empty()) {
            // SyncInfo is filled as a whole or not at all. In the case without a backlog flag the
            // id and both offsets are present, and still none of them is stored.
            EXPECT_STREQ(si.runId, "untouched") << c.name;
            EXPECT_EQ(si.mOffset, 77u) << c.name;
        } else {
            EXPECT_EQ(si.runId, c.runId) << c.name;
        }
        // Just the complete case has 1024, so the numbers below belong to its text. The fallback
        // case has the same id but a used_memory of 5.
        if (c.expected == CONNECT_OK && c.runId == id40 && c.usedMemory == 1024) {
            EXPECT_EQ(si.mOffset, 500u);
            EXPECT_EQ(si.mBacklogFirstByte, 17u);
            EXPECT_TRUE(si.mBacklogActive);
        }
        // One "info all" request supplies all the fields, so the values come from a single
        // snapshot of the server.
        EXPECT_EQ(recorded(fake), (std::vector<Args>{{"info", "all"}})) << c.name;
        redisFree(ctx);
    }
}

TEST(ServerInfo, VersionFailures) {
    struct Case {
        const char* name;
        std::string reply;
        const char* logText;
    };
    // The first three replies are bulk texts that get as far as the version lookup, and the last
    // two are refused for their type, 4 being REDIS_REPLY_NIL. A major version of 0 is treated
    // like text that cannot be parsed. The quoted log texts keep the letter case of the reply.
    const Case cases[] = {
        {"no version field", respBulk("# Server\r\nredis_mode:standalone\r\n"), "cant find redis version in response"},
        {"unparsable version", respBulk("REDIS_VERSION:abc\r\n"), "version parsing error of 'REDIS_VERSION:abc'"},
        {"major zero", respBulk("redis_version:0.9.1\r\n"), "version parsing error of 'redis_version:0.9.1'"},
        {"error reply", respError("ERR nope"), "get_redis_version failed, reply = ERR nope"},
        {"nil reply", testsupport::respNil(), "get_redis_version failed, reply type = 4"},
    };
    for (const Case& c : cases) {
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        fake.onExact({"info", "server"}, c.reply);
        redisContext* ctx = connectTo(fake.port());
        ASSERT_NE(ctx, nullptr);
        ServerAddrInfo addr = addressFor(fake.port(), "", "", "");
        CapturedLog log;
        EXPECT_EQ(get_redis_version(addr, ctx), CONNECT_VERSION_FAILED) << c.name;
        // A failed lookup leaves the numeric version at 0, so it cannot be mistaken for a real
        // one.
        EXPECT_EQ(addr.redis_version, 0u) << c.name;
        EXPECT_TRUE(log.contains(c.logText)) << c.name << "\n" << log.contents();
        // This general message comes in addition to the specific one, whatever the cause.
        EXPECT_TRUE(log.contains("get version has failed\n")) << c.name;
        redisFree(ctx);
    }
    // The version text is found in any letter case.
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    fake.onExact({"info", "server"}, respBulk("Redis_Version:6.0.20\r\nx:1\r\n"));
    redisContext* ctx = connectTo(fake.port());
    ASSERT_NE(ctx, nullptr);
    ServerAddrInfo addr = addressFor(fake.port(), "", "", "");
    EXPECT_EQ(get_redis_version(addr, ctx), CONNECT_OK);
    // The version is packed into one number: 6 * 16384 + 20 = 98324, with the patch level in the
    // low bits and the major version from bit 14 up. The minor version is 0 here and adds nothing.
    EXPECT_EQ(addr.redis_version, 98324u);
    redisFree(ctx);
}

TEST(ProxyNodes, PlacementText) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    // The rule answers one request, so the second identical call below falls through to the
    // default error.
    fake.onExact({"proxy", "nodes"}, respBulk("node:1 0-8191\nnode:2 8192-16383\n"), FakeRespServer::Times::Once);
    fake.setDefault(respError("ERR unknown"));
    redisContext* ctx = connectTo(fake.port());
    ASSERT_NE(ctx, nullptr);
    std::string text = "old";
    EXPECT_EQ(get_proxy_nodes(ctx, text), CONNECT_OK);
    EXPECT_EQ(text, "node:1 0-8191\nnode:2 8192-16383\n");
    CapturedLog log;
    EXPECT_EQ(get_proxy_nodes(ctx, text), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("get_proxy_nodes failed reply = ERR unknown\n"));
    // A failed call leaves the caller's text as it was, so the last known placement survives,
    // while a successful one replaces it, as "old" showed.
    EXPECT_EQ(text, "node:1 0-8191\nnode:2 8192-16383\n");
    redisFree(ctx);
}

TEST(InfoFields, NumbersAndTexts) {
    const char* info = "A:1\r\nUsed_Memory:123\r\nneg:-5\r\nempty:\r\nbig:9223372036854775808\r\n"
                       "name:" "0123456789012345678901234567890123456789" "\r\nlong:"
                       "01234567890123456789012345678901234567890\r\nlast:tail";
    size_t v = 42;
    // The field name is matched in any letter case: the text has Used_Memory.
    EXPECT_EQ(getSizeTypeFromInfo(&v, "used_memory", info), 1);
    EXPECT_EQ(v, 123u);
    EXPECT_EQ(getSizeTypeFromInfo(&v, "empty", info), 1);  // no digits reads as 0
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(getSizeTypeFromInfo(&v, "neg", info), 1);
    // A negative number is accepted and wraps around in the unsigned result, so a caller must cast
    // it back to see -5.
    EXPECT_EQ((long long)v, -5);
    CapturedLog log;
    v = 42;
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit number. The limit is
    // the signed one, although size_t could hold the value.
    EXPECT_EQ(getSizeTypeFromInfo(&v, "big", info), 0);
    EXPECT_TRUE(log.contains("big parsing error of '9223372036854775808'"));
    EXPECT_EQ(getSizeTypeFromInfo(&v, "missing", info), 0);
    EXPECT_TRUE(log.contains("cant find missing in response.data=A:1"));
    // Neither the overflow nor the missing field touched the output, so a caller's earlier value
    // stays in place.
    EXPECT_EQ(v, 42u);

    char out[64];
    EXPECT_EQ(getStringFromInfo(out, sizeof(out), "name", info), 1);
    EXPECT_EQ(strlen(out), 40u);
    // The value has 41 characters and the buffer has room for 64, so the refusal comes from a
    // limit of 40 characters in the function and not from the buffer size.
    EXPECT_EQ(getStringFromInfo(out, sizeof(out), "long", info), 0);
    EXPECT_TRUE(log.contains("long in response.data="));
    EXPECT_EQ(getStringFromInfo(out, sizeof(out), "last", info), 1);  // a value at the end of the text
    EXPECT_STREQ(out, "tail");
    char small[4];
    // "tail" needs 5 bytes with its terminator. A value that does not fit is refused, not cut.
    EXPECT_EQ(getStringFromInfo(small, sizeof(small), "last", info), 0);  // never past the buffer
}

// The first reply parsed from raw bytes, in a holder.
void holdParsed(ReplyHolder& h, const std::string& bytes) {
    // The function returns void because the ASSERT macros return from it on failure. The reply is
    // handed to the holder and stays valid once the reader is freed.
    redisReader* rd = redisReaderCreate();
    redisReaderFeed(rd, bytes.data(), bytes.size());
    void* r = nullptr;
    ASSERT_EQ(redisReaderGetReply(rd, &r), REDIS_OK);
    ASSERT_NE(r, nullptr);
    h.reset(static_cast<redisReply*>(r));
    redisReaderFree(rd);
}

TEST(ReplyChecks, OkAndIntegerModes) {
    using testsupport::respArray;
    // The first two numbers are the expected results of parse_ok_reply in single and array mode,
    // the last two those of parse_int_reply in the same order.
    struct Case {
        std::string bytes;
        int ok1, ok2, int1, int2;
    };
    // The two checks differ in array mode: a lone status passes there, but a lone integer does
    // not. An empty array passes neither check, and one element of another type spoils the whole
    // array, as OK with 1 shows.
    const Case cases[] = {
        {respStatus("OK"), 1, 1, 0, 0},
        {respStatus("QUEUED"), 1, 1, 0, 0},  // the status text is not compared
        {respArray({respStatus("OK"), respStatus("OK"), respStatus("OK")}), 0, 1, 0, 0},
        {respArray({}), 0, 0, 0, 0},
        {respArray({respStatus("OK"), respInteger(1)}), 0, 0, 0, 0},
        {respArray({respInteger(1), respInteger(2)}), 0, 0, 0, 1},
        {respInteger(3), 0, 0, 1, 0},  // a single integer is not an array of integers
        {respError("ERR x"), 0, 0, 0, 0},
        {respBulk("OK"), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ReplyHolder h;
        holdParsed(h, c.bytes);
        EXPECT_EQ(parse_ok_reply(h, REPLY_MODE_SINGLE), c.ok1) << c.bytes;
        EXPECT_EQ(parse_ok_reply(h, REPLY_MODE_ARRAY), c.ok2) << c.bytes;
        EXPECT_EQ(parse_int_reply(h, REPLY_MODE_SINGLE), c.int1) << c.bytes;
        EXPECT_EQ(parse_int_reply(h, REPLY_MODE_ARRAY), c.int2) << c.bytes;
        // A mode that is neither single nor array accepts nothing, not even a plain OK.
        EXPECT_EQ(parse_ok_reply(h, 0), 0);
    }
    // A holder without a reply goes down the error path, so the checks can be called right after a
    // failed request with no null test. The text in the log is the holder's own errorText.
    ReplyHolder none;
    CapturedLog log;
    EXPECT_EQ(parse_ok_reply(none, REPLY_MODE_SINGLE), 0);
    EXPECT_TRUE(log.contains("replied should be status (+OK) but got error instead. Err: 'Missing reply object'"));
    EXPECT_EQ(parse_int_reply(none, REPLY_MODE_ARRAY), 0);
    EXPECT_TRUE(log.contains("replied should be  mbulk of integers but got error instead. Err: 'Missing reply object'"));
}

}  // namespace
