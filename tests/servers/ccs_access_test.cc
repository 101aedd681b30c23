// Store password file, the blocking store connection against a real store on a unix socket, status
// rows and argument arrays, and the reply holder.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "servers/CCSTable.h"
#include "servers/ReplyHolder.h"
#include "servers/ccs_access.h"
#include "tests/support/captured_log.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::CapturedLog;
using testsupport::RedisServer;
using testsupport::TempDir;

// Publishes a configuration whose configuration directory is a fresh temporary directory.
class ConfigDir {
public:
    // The previous configuration pointer is kept and put back by the destructor, so tests that run
    // later see what was published before. The destructor body runs before the members are
    // destroyed, so the global pointer has already left mCfg when mCfg goes away.
    ConfigDir() : mDir("fwccs") {
        mCfg.config_path = mDir.path();
        mSaved = GlobalCTX::st_config;
        GlobalCTX::st_config = &mCfg;
    }
    ~ConfigDir() { GlobalCTX::st_config = mSaved; }
    bool writeAuth(const std::string& content) { return mDir.write("ccs-auth.conf", content); }
    const std::string& path() const { return mDir.path(); }

private:
    TempDir mDir;
    GlobalConfig mCfg;
    GlobalConfig* mSaved;
};

// TCP is turned off, so the store is reached through its socket path, the same path that
// ccsConnect is given.
RedisServer::Options storeOptions(const std::string& password) {
    RedisServer::Options o;
    o.tcp = false;
    o.unixSocket = true;
    o.password = password;
    return o;
}

// Reads the store's own counter, from a line such as "cmdstat_auth:calls=3,usec=...", where atoll
// stops at the comma and gives 3. Redis lists a command there once it has been called, so a
// missing line counts as 0.
long long authCalls(RedisServer& srv) {
    testsupport::RespReply r = srv.command({"INFO", "commandstats"});
    size_t p = r.str.find("cmdstat_auth:calls=");
    return p == std::string::npos ? 0 : atoll(r.str.c_str() + p + strlen("cmdstat_auth:calls="));
}

TEST(StorePassword, FileForms) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        int rc;
        const char* psw;
    };
    // A missing file is a success with an empty password, while a file without a "requirepass "
    // line gives -1. One blank after the keyword is the separator and the rest of the line is kept
    // as it stands, so "requirepass  two words " gives " two words ". The first matching line
    // wins, and a matching line with no newline gives -3.
    const Case cases[] = {
        {"no file", nullptr, 0, ""},
        {"plain", "requirepass abc\n", 0, "abc"},
        {"first matching line after others", "# store\nport 0\nrequirepass  two words \nrequirepass later\n", 0,
         " two words "},
        {"no blank after the keyword", "requirepass\n", -1, ""},
        {"empty file", "", -1, ""},
        {"last line without newline", "port 1\nrequirepass abc", -3, ""},
        {"empty password", "requirepass \n", 0, ""},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so that "no file" cannot pick up a file written for
        // another case.
        ConfigDir dir;
        if (c.content) {
            ASSERT_TRUE(dir.writeAuth(c.content));
        }
        CapturedLog log;
        char buf[CCS_PSW_BUF_SIZE];
        // Filling the buffer first means that the string comparison below passes only if the
        // function wrote the terminator itself, also for an empty password.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(get_ccs_password(buf, sizeof(buf)), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_STREQ(buf, c.psw) << c.name;
        }
        if (!c.content) {
            EXPECT_TRUE(log.contains("Failed to open ccs-auth.conf, assuming no password is required.\n"));
        }
        if (c.rc == -3) {
            EXPECT_TRUE(log.contains("problem in extracting ccs psw (missing '\\n')\n"));
        }
    }
}

TEST(StorePassword, CutToTheBufferAndLongLines) {
    ConfigDir dir;
    ASSERT_TRUE(dir.writeAuth("requirepass " + std::string(90, 'a') + "\n"));
    char small[8];
    // A password too long for the buffer is cut and still reported as success: 8 bytes take 7
    // characters and the terminator.
    ASSERT_EQ(get_ccs_password(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "aaaaaaa");
    char buf[CCS_PSW_BUF_SIZE];
    ASSERT_EQ(get_ccs_password(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::string(90, 'a'));
    // Lines are read 108 characters at a time: a password line longer than that has no newline in
    // its first piece.
    ASSERT_TRUE(dir.writeAuth("requirepass " + std::string(100, 'b') + "\n"));
    // The 90-character password made a line of 12 + 90 + 1 = 103 characters, which fits in one
    // piece. This one has 12 + 100 + 1 = 113, so its newline falls into the second piece and the
    // result is the same as for a missing newline.
    EXPECT_EQ(get_ccs_password(buf, sizeof(buf)), -3);
}

TEST(StoreConnect, NoPasswordFileSendsNoAuth) {
    ConfigDir dir;
    RedisServer store(storeOptions(""));
    ASSERT_TRUE(store.start());
    // Comparing with a count taken beforehand, not with zero, leaves out any AUTH the store had
    // already seen.
    long long before = authCalls(store);
    redisContext* ctx = nullptr;
    ASSERT_EQ(ccsConnect(true, store.unixPath().c_str(), &ctx), 1);
    ASSERT_NE(ctx, nullptr);
    redisReply* r = static_cast<redisReply*>(redisCommand(ctx, "PING"));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->str, "PONG");
    freeReplyObject(r);
    EXPECT_EQ(authCalls(store), before);
    redisFree(ctx);
}

TEST(StoreConnect, PasswordFromFileRightAndWrong) {
    const std::string secret = "st0re-Secret";
    RedisServer store(storeOptions(secret));
    ASSERT_TRUE(store.start());
    ConfigDir dir;
    // The store's own configuration line is the file's format.
    ASSERT_TRUE(dir.writeAuth("requirepass " + secret + "\n"));
    redisContext* ctx = nullptr;
    ASSERT_EQ(ccsConnect(true, store.unixPath().c_str(), &ctx), 1);
    ASSERT_NE(ctx, nullptr);
    redisContext* first = ctx;
    // A context the caller still holds is replaced by a new one (the old is freed).
    ASSERT_EQ(ccsConnect(true, store.unixPath().c_str(), &ctx), 1);
    // The address is not compared with the old one, because the allocator may hand out the block
    // that was just freed.
    ASSERT_NE(ctx, nullptr);
    (void)first;
    // A write shows that the new connection is authenticated: with a password set, the store would
    // otherwise answer with an error reply, not a status.
    redisReply* r = static_cast<redisReply*>(redisCommand(ctx, "SET k v"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, REDIS_REPLY_STATUS);
    freeReplyObject(r);

    // The password file is read at each connect, so rewriting it is enough to change what the next
    // call sends.
    ASSERT_TRUE(dir.writeAuth("requirepass wr0ng-Secret\n"));
    // Debug level is captured so that the checks for leaked passwords cover the most detailed
    // messages as well.
    CapturedLog log(LVL_DEBUG);
    EXPECT_EQ(ccsConnect(true, store.unixPath().c_str(), &ctx), 0);
    // After a failure the caller's pointer is null even though it held a working connection before
    // the call, so a caller must not go on using its old context.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.contains("ccsConnect: authentication failed (psw = ****, reply = WRONGPASS")) << log.contents();
    EXPECT_FALSE(log.contains("wr0ng-Secret"));
    EXPECT_FALSE(log.contains(secret));

    // The right password without a closing newline is refused: get_ccs_password gives -3 and
    // ccsConnect turns that into a failed connect.
    ASSERT_TRUE(dir.writeAuth("requirepass " + secret));
    EXPECT_EQ(ccsConnect(true, store.unixPath().c_str(), &ctx), 0);
    EXPECT_EQ(ctx, nullptr);
}

TEST(StoreConnect, RefusedWithoutStoreFlagOrSocket) {
    ConfigDir dir;
    CapturedLog log;
    redisContext* ctx = nullptr;
    EXPECT_EQ(ccsConnect(false, "/nonexistent.sock", &ctx), 0);
    EXPECT_TRUE(log.contains("Flow should not get to ccsConnect hence ccs flag is off\n"));
    // The directory is new and empty, so nothing can be listening at this path.
    EXPECT_EQ(ccsConnect(true, (dir.path() + "/none.sock").c_str(), &ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.contains("fail to connect to ccs\n"));
}

TEST(StoreRow, HmsetArgumentsRoundTripThroughTheStore) {
    CCSTable row("replica_src:7:1");
    std::vector<std::string> argv = {"stale"};
    // A row without fields gives 0 and leaves the vector empty, because HMSET needs at least one
    // field and value. The stale entry shows that old contents are dropped.
    EXPECT_EQ(row.buildHmsetArgv(argv), 0);
    EXPECT_TRUE(argv.empty());
    std::string text;
    row.toString(text);
    EXPECT_EQ(text, "replica_src:7:1: ");

    row.fields["status"] = "in-sync";
    row.fields["lag"] = "12";
    // The explicit length keeps the zero byte and what follows it, as a plain literal would end
    // after "a".
    row.fields["bin"] = std::string("a\0b\r\n", 5);
    ASSERT_EQ(row.buildHmsetArgv(argv), 1);
    // Fields come out in key order, bin, lag, status, and not in the order they were set.
    EXPECT_EQ(argv, (std::vector<std::string>{"hmset", "replica_src:7:1", "bin", std::string("a\0b\r\n", 5), "lag",
                                              "12", "status", "in-sync"}));
    CCSTable plain("k");
    plain.fields["b"] = "2";
    plain.fields["a"] = "1";
    // The text is replaced, not appended to: it still held the first row's text before this call.
    plain.toString(text);
    EXPECT_EQ(text, "k: a 1, b 2, ");

    RedisServer store(storeOptions(""));
    ASSERT_TRUE(store.start());
    ConfigDir dir;
    redisContext* ctx = nullptr;
    ASSERT_EQ(ccsConnect(true, store.unixPath().c_str(), &ctx), 1);
    const char* args[32];
    size_t lens[32];
    // The row needs 2 + 3 * 2 = 8 arguments, so room for 7 is refused with -1.
    EXPECT_EQ(vectorToArgv(argv, args, lens, 7), -1);
    int n = vectorToArgv(argv, args, lens, 32);
    ASSERT_EQ(n, 8);
    // The lengths array lets the value with the zero byte reach the store whole. The holder owns
    // the reply, which does not depend on the context and may outlive it.
    ReplyHolder reply(static_cast<redisReply*>(redisCommandArgv(ctx, n, args, lens)));
    ASSERT_FALSE(reply.isError()) << reply.errorText();
    testsupport::RespReply all = store.command({"HGETALL", "replica_src:7:1"});
    ASSERT_EQ(all.elements.size(), 6u) << all.describe();
    // HGETALL promises no field order, so the pairs are gathered into a map before comparing.
    std::map<std::string, std::string> got;
    for (size_t i = 0; i + 1 < all.elements.size(); i += 2) got[all.elements[i].str] = all.elements[i + 1].str;
    EXPECT_EQ(got, row.fields);
    redisFree(ctx);
}

TEST(StoreReplyHolder, ErrorsAndOwnership) {
    ReplyHolder h;
    EXPECT_TRUE(h.isError());
    EXPECT_STREQ(h.errorText(), "Missing reply object");
    redisReader* rd = redisReaderCreate();
    const char bytes[] = "+OK\r\n-ERR bad thing\r\n";
    // One feed holds two replies, and each redisReaderGetReply call takes the next. The size
    // leaves out the literal's terminating zero, which is not part of the protocol.
    redisReaderFeed(rd, bytes, sizeof(bytes) - 1);
    void* r = nullptr;
    ASSERT_EQ(redisReaderGetReply(rd, &r), REDIS_OK);
    h.reset(static_cast<redisReply*>(r));
    EXPECT_FALSE(h.isError());
    EXPECT_STREQ(h.errorText(), "No Error");
    ASSERT_EQ(redisReaderGetReply(rd, &r), REDIS_OK);
    h.reset(static_cast<redisReply*>(r));  // frees the status reply
    EXPECT_TRUE(h.isError());
    EXPECT_STREQ(h.errorText(), "ERR bad thing");
    // An emptied holder counts as an error again, like one that never had a reply.
    h.clear();
    EXPECT_TRUE(h.isError());
    redisReaderFree(rd);
}

}  // namespace
