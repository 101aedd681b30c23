// Asynchronous connections: the hand-shakes of the source, store and destination wrappers against a
// real redis-server and against the scripted fake (recorded request order, refusals), connect
// failures, and a user that deletes its wrapper from inside its callbacks (AddressSanitizer shows
// any use after free or leak). Every wrapper runs on the test's own event loop.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/GlobalCTX.h"
#include "servers/AsyncCcsWrapper.h"
#include "servers/AsyncDstRedisWrapper.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "core/ServerAddrInfo.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"
#include "tests/support/sasl_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeRespServer;
using testsupport::RedisServer;
using Args = std::vector<std::string>;

const char* const kOk = "+OK\r\n";

using Loop = testsupport::EventLoop;

// Records every callback; owns the wrapper and deletes it from inside the callbacks it is told to.
class User : public AsyncRedisUser {
public:
    struct Event {
        std::string kind;  // "error", "ready", "disconnect", "reply"
        int status = 0;    // connect_status_t or hiredis status; reply type for "reply"
        std::string text;  // reply text
        uint32_t state = 0;  // the wrapper's state when it called
    };

    void on_error(AsyncRedisWrapper* w, connect_status_t status) override { record(w, {"error", (int)status, ""}); }
    void on_ready(AsyncRedisWrapper* w) override { record(w, {"ready", 0, ""}); }
    void on_disconnect(AsyncRedisWrapper* w, int status) override { record(w, {"disconnect", status, ""}); }
    void on_reply(AsyncRedisWrapper* w, redisReply* r, void*) override {
        record(w, {"reply", r->type, r->str ? std::string(r->str, r->len) : ""});
    }

    bool has(const std::string& kind) const {
        for (const Event& e : events)
            if (e.kind == kind) return true;
        return false;
    }
    std::string kinds() const {
        std::string s;
        for (const Event& e : events) s += e.kind + "(" + std::to_string(e.status) + ") ";
        return s;
    }

    std::unique_ptr<AsyncRedisWrapper> wrapper;
    std::string deleteOn;  // the callback kind inside which the wrapper is deleted
    std::vector<Event> events;
    int foreignWrapper = 0;  // callbacks naming another wrapper than the one owned

private:
    void record(AsyncRedisWrapper* w, Event e) {
        if (w != wrapper.get()) foreignWrapper++;
        e.state = w->getState();
        events.push_back(e);
        if (e.kind == deleteOn) wrapper.reset();
    }
};

ServerAddrInfo address(int port, const std::string& user = "", const std::string& psw = "",
                       const std::string& hslot = "") {
    ServerAddrInfo a;
    snprintf(a.domain, sizeof(a.domain), "127.0.0.1");
    snprintf(a.user, sizeof(a.user), "%s", user.c_str());
    snprintf(a.psw, sizeof(a.psw), "%s", psw.c_str());
    snprintf(a.hslot_str, sizeof(a.hslot_str), "%s", hslot.c_str());
    a.port = port;
    return a;
}

std::vector<Args> argsOf(const std::vector<FakeRespServer::Request>& reqs) {
    std::vector<Args> out;
    for (const auto& r : reqs) out.push_back(r.args);
    return out;
}

// The client names a real server lists, one per connection.
std::string clientList(RedisServer& srv) { return srv.command({"CLIENT", "LIST"}).str; }

class AsyncWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        cfg = new GlobalConfig;
        cfg->config_path = dir.path();
        GlobalCTX::st_config = cfg;
    }
    void TearDown() override {
        user.wrapper.reset();  // before the loop's base goes
        GlobalCTX::st_config = nullptr;
        delete cfg;
    }

    // Makes the wrapper, connects it and expects the connect to start.
    void connect(AsyncRedisWrapper* w) {
        user.wrapper.reset(w);
        ASSERT_EQ(w->connect(), CONNECT_OK);
        EXPECT_EQ(w->getState(), (uint32_t)AW_CONNECTING);
    }
    AsyncSrcRedisWrapper* src(ServerAddrInfo& addr, const char* name = "src_conn") {
        return new AsyncSrcRedisWrapper(&user, 1, name, &addr, loop.base(), nullptr);
    }
    bool waitEvent() {
        return loop.runUntil([&] { return !user.events.empty(); });
    }
    // Connects `w`, expects the first callback to be `first` ("ready(0) ", "error(3) ", ...).
    void expectFirst(AsyncRedisWrapper* w, const std::string& first) {
        user.events.clear();
        connect(w);
        ASSERT_TRUE(waitEvent());
        EXPECT_EQ(user.kinds(), first);
    }
    // Starts `fake` answering CLIENT SETNAME and brings a source wrapper on it to on_ready.
    void readySourceOn(FakeRespServer& fake) {
        ASSERT_TRUE(fake.startTcp());
        fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
        srcAddr = address(fake.port());
        expectFirst(src(srcAddr), "ready(0) ");
        ASSERT_TRUE(user.wrapper);
    }
    // Connects `w`, expects on_ready after exactly `expected` requests on `fake`, then deletes it.
    void expectReadyAfter(AsyncRedisWrapper* w, const FakeRespServer& fake, const std::vector<Args>& expected) {
        expectFirst(w, "ready(0) ");
        EXPECT_EQ(argsOf(fake.requests()), expected);
        user.wrapper.reset();
    }

    Loop loop;
    testsupport::TempDir dir{"fwasync"};
    GlobalConfig* cfg = nullptr;
    ServerAddrInfo srcAddr;  // of readySourceOn's wrapper
    User user;
};

TEST_F(AsyncWrappers, SourceReachesReadyWithAndWithoutPassword) {
    for (std::string password : {"", "pw-for-src"}) {
        SCOPED_TRACE("password '" + password + "'");
        RedisServer::Options o;
        o.password = password;
        RedisServer srv(o);
        ASSERT_TRUE(srv.start());
        ServerAddrInfo addr = address(srv.port(), "", password);
        expectFirst(src(addr, "replica_service_source_monitoring"), "ready(0) ");
        ASSERT_TRUE(user.wrapper);
        EXPECT_EQ(user.wrapper->getState(), (uint32_t)AW_READY);
        EXPECT_NE(clientList(srv).find("name=replica_service_source_monitoring"), std::string::npos);

        // Later replies go to on_reply.
        static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
        EXPECT_EQ(user.wrapper->sendFormatted(kPing, sizeof(kPing) - 1, nullptr), REDIS_OK);
        ASSERT_TRUE(loop.runUntil([&] { return user.events.size() == 2; }));
        EXPECT_EQ(user.events[1].kind, "reply");
        EXPECT_EQ(user.events[1].text, "PONG");
        user.wrapper.reset();
        EXPECT_EQ(user.events.size(), 2u);  // deleting reports nothing
        EXPECT_EQ(user.foreignWrapper, 0);
    }
}

TEST_F(AsyncWrappers, WrongSourcePasswordIsRefused) {
    RedisServer::Options o;
    o.password = "right";
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = address(srv.port(), "", "wrong");
    connect(src(addr));
    ASSERT_TRUE(waitEvent());
    EXPECT_EQ(user.kinds(), "error(3) ");  // CONNECT_AUTH_FAILED
    EXPECT_EQ(user.wrapper->getState(), (uint32_t)AW_AUTH_REFUSED);
}

TEST_F(AsyncWrappers, StoreOverUnixSocketWithAndWithoutStorePassword) {
    struct Case {
        const char* name;
        std::string requirepass;
        std::string authFile;  // content of ccs-auth.conf; empty: no file
    };
    const Case cases[] = {
        {"no ccs-auth.conf", "", ""},
        {"ccs-auth.conf with the password", "store-pw", "# store\nrequirepass store-pw\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer::Options o;
        o.tcp = false;
        o.unixSocket = true;
        o.password = c.requirepass;
        RedisServer srv(o);
        ASSERT_TRUE(srv.start());
        unlink(dir.file("ccs-auth.conf").c_str());
        if (!c.authFile.empty()) {
            ASSERT_TRUE(dir.write("ccs-auth.conf", c.authFile));
        }
        cfg->ccsLog = true;
        cfg->ccs_unix_sock_path = srv.unixPath();
        expectFirst(new AsyncCcsWrapper(&user, 2, "syncer_main_mngr", loop.base()), "ready(0) ");
        EXPECT_NE(clientList(srv).find("name=syncer_main_mngr"), std::string::npos);
        user.wrapper.reset();
    }
}

TEST_F(AsyncWrappers, StoreWithoutPasswordSendsNoAuth) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startUnix());
    fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
    cfg->ccsLog = true;
    cfg->ccs_unix_sock_path = fake.unixPath();
    expectReadyAfter(new AsyncCcsWrapper(&user, 2, "syncer_main_mngr", loop.base()), fake,
                     {{"CLIENT", "SETNAME", "syncer_main_mngr"}});
}

TEST_F(AsyncWrappers, ConnectFailuresReturnedAtOnce) {
    CapturedLog log;
    // The store is not in use.
    AsyncCcsWrapper off(&user, 2, "syncer_main_mngr", loop.base());
    EXPECT_EQ(off.connect(), CONNECT_IO_ERROR);
    EXPECT_TRUE(log.contains("syncer_main_mngr Flow should not get to ccsConnect hence ccs flag is off"));
    // No socket at the store's path.
    cfg->ccsLog = true;
    cfg->ccs_unix_sock_path = dir.file("missing.sock");
    AsyncCcsWrapper missing(&user, 2, "syncer_main_mngr", loop.base());
    EXPECT_EQ(missing.connect(), CONNECT_FAILED);
    EXPECT_TRUE(log.contains("syncer_main_mngr fail to create redis context for ccs"));
    // A source whose name does not resolve (the resolver is replaced: nothing reaches DNS).
    AddrResolverSeam seam = addr_resolver_seam_default();
    seam.getaddrinfo_fn = [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; };
    AddrResolverSeam saved = addr_resolver_seam_set(seam);
    ServerAddrInfo named = address(6379);
    snprintf(named.domain, sizeof(named.domain), "source.invalid");
    named.mDomainIsIP = false;
    AsyncSrcRedisWrapper unresolved(&user, 1, "src_conn", &named, loop.base(), nullptr);
    EXPECT_EQ(unresolved.connect(), CONNECT_RESOLVE_FAILED);
    AsyncDstRedisWrapper dstUnresolved(&user, 0, "dst_conn", named, loop.base());
    EXPECT_EQ(dstUnresolved.connect(), CONNECT_RESOLVE_FAILED);
    addr_resolver_seam_set(saved);
    EXPECT_EQ(log.count("cannot resolve src domain: 'source.invalid'"), 2u);
    EXPECT_TRUE(user.events.empty());
}

// A port with nothing listening: the refused connect comes back as on_error.
TEST_F(AsyncWrappers, ClosedPortGivesOnError) {
    testsupport::ClosedPort closed;
    int port = closed.port();
    ASSERT_NE(port, 0);
    for (const char* deleteOn : {"", "error"}) {
        SCOPED_TRACE(std::string("delete on '") + deleteOn + "'");
        user.deleteOn = deleteOn;
        srcAddr = address(port);
        expectFirst(src(srcAddr), "error(11) ");  // CONNECT_FAILED
        if (user.wrapper) {
            EXPECT_EQ(user.wrapper->getState(), (uint32_t)AW_DISCONNECTED);
        }
        loop.runFor(50ms);
        EXPECT_EQ(user.events.size(), 1u);
    }
}

// A listener whose accept queue is full drops the SYN, so the connect can only time out.
TEST_F(AsyncWrappers, ConnectTimeoutGivesOnError) {
    int port = 0;
    int lfd = testsupport::listenTcp(0, &port, false);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(listen(lfd, 0), 0);  // room for one pending connection
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        fillers.push_back(c);
    }
    srcAddr = address(port);
    user.deleteOn = "error";
    auto start = std::chrono::steady_clock::now();
    expectFirst(src(srcAddr), "error(11) ");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(user.wrapper, nullptr);
    for (int c : fillers) close(c);
    close(lfd);
}

TEST_F(AsyncWrappers, SourceHandShakeOrderOnTheFake) {
    struct Case {
        const char* name;
        ServerAddrInfo (*addr)(int port);
        bool testing;
        std::vector<Args> expected;
    };
    const Case cases[] = {
        {"bound source", [](int p) { return address(p, "", "", "0-8191"); }, false,
         {{"CLIENT", "SETNAME", "shard_conn"}, {"replconf", "0-8191"}, {"CLIENT", "SETNAME", "shard_conn"}}},
        {"user in testing mode: no SASL, no AUTH", [](int p) { return address(p, "alice", "pw"); }, true,
         {{"CLIENT", "SETNAME", "shard_conn"}}},
        {"password", [](int p) { return address(p, "", "pw"); }, false,
         {{"AUTH", "pw"}, {"CLIENT", "SETNAME", "shard_conn"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
        fake.onPrefix({"replconf"}, kOk);
        fake.onPrefix({"AUTH"}, kOk);
        cfg->testing = c.testing;
        ServerAddrInfo addr = c.addr(fake.port());
        expectReadyAfter(src(addr, "shard_conn"), fake, c.expected);
    }
}

TEST_F(AsyncWrappers, SourceSaslExchange) {
    struct Case {
        const char* name;
        bool refuseUnencrypted;
        std::string password;
        const char* expected;
    };
    const Case cases[] = {
        {"digest-md5 accepted", false, "s3cret-Pw", "ready(0) "},
        {"wrong password", false, "not-it", "error(2) "},            // CONNECT_SASL_FAILED
        {"server demands TLS", true, "s3cret-Pw", "error(13) "},     // CONNECT_ENCRYPTION_REQUIRED
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SaslTestServer::Options o;
        o.refuseUnencrypted = c.refuseUnencrypted;
        testsupport::SaslTestServer sasl(o);
        ASSERT_TRUE(sasl.start());
        sasl.fake().onPrefix({"CLIENT", "SETNAME"}, kOk);
        ServerAddrInfo addr = address(sasl.port(), "alice", c.password);
        user.deleteOn = "error";
        expectFirst(src(addr), c.expected);
        if (user.wrapper) {
            EXPECT_EQ(user.wrapper->getState(), (uint32_t)AW_READY);
        }
        user.wrapper.reset();
    }
}

TEST_F(AsyncWrappers, DestinationHandShakes) {
    struct Case {
        const char* name;
        bool proxy;
        std::string psw;
        std::vector<Args> expected;
    };
    const Case cases[] = {
        {"through the proxy", true, "dst-pw",
         {{"LCONNECT", "12000", "dst-pw"}, {"CLIENT", "SETNAME", "dst_conn"}, {"UNHIDE"}}},
        {"through the proxy, no password", true, "", {{"LCONNECT", "12000", ""}, {"CLIENT", "SETNAME", "dst_conn"},
                                                     {"UNHIDE"}}},
        {"direct with password", false, "dst-pw", {{"AUTH", "dst-pw"}, {"CLIENT", "SETNAME", "dst_conn"}}},
        {"direct without password", false, "", {{"CLIENT", "SETNAME", "dst_conn"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        for (const char* cmd : {"LCONNECT", "AUTH", "UNHIDE"}) fake.onPrefix({cmd}, kOk);
        fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
        cfg->unhide_dst_conn = c.proxy;
        cfg->n_local_port = (uint32_t)fake.port();
        // Through the proxy the address's port is only named in LCONNECT.
        ServerAddrInfo addr = address(c.proxy ? 12000 : fake.port(), "", c.psw);
        expectReadyAfter(new AsyncDstRedisWrapper(&user, 0, "dst_conn", addr, loop.base()), fake, c.expected);
    }
}

TEST_F(AsyncWrappers, HandShakeRefusals) {
    struct Case {
        const char* name;
        bool proxy;
        Args refused;       // the step answered with an error
        std::string reply;  // its answer
        int status;
        uint32_t state;
        const char* logLine;
    };
    const Case cases[] = {
        {"LCONNECT error", true, {"LCONNECT"}, "-ERR no such db\r\n", CONNECT_AUTH_FAILED, AW_AUTH_REFUSED, ""},
        {"SETNAME error", false, {"CLIENT", "SETNAME"}, "-ERR no names\r\n", CONNECT_IO_ERROR, AW_SETNAME,
         "client setname: dst_conn replied with error: ERR no names"},
        {"SETNAME not a status", false, {"CLIENT", "SETNAME"}, ":1\r\n", CONNECT_IO_ERROR, AW_SETNAME,
         "client setname: unexpected reply type 3"},
        {"UNHIDE error", true, {"UNHIDE"}, "-ERR hidden\r\n", CONNECT_IO_ERROR, AW_UNHIDE,
         "unhide command on 'dst_conn' replied with error: ERR hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        for (const char* cmd : {"LCONNECT", "UNHIDE"}) fake.onPrefix({cmd}, kOk);
        fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
        fake.onPrefix(c.refused, c.reply);
        cfg->unhide_dst_conn = c.proxy;
        cfg->n_local_port = (uint32_t)fake.port();
        ServerAddrInfo addr = address(fake.port());
        expectFirst(new AsyncDstRedisWrapper(&user, 0, "dst_conn", addr, loop.base()),
                    "error(" + std::to_string(c.status) + ") ");
        EXPECT_EQ(user.wrapper->getState(), c.state);
        EXPECT_TRUE(log.contains(c.logLine)) << log.contents();
        user.wrapper.reset();
    }
}

TEST_F(AsyncWrappers, SourceBindingRefusals) {
    struct Case {
        const char* name;
        Args refused;
        const char* logLine;
    };
    const Case cases[] = {
        {"binding", {"replconf"}, "specific shard binding: shard_conn replied with error: ERR bad range"},
        {"second SETNAME", {"CLIENT", "SETNAME"}, "client setname (shard): shard_conn replied with error: ERR bad range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        fake.onPrefix({"CLIENT", "SETNAME"}, kOk, FakeRespServer::Times::Once);
        fake.onPrefix({"replconf"}, kOk);
        // Added after the first SETNAME rule, so it answers the second SETNAME (or the binding).
        fake.onPrefix(c.refused, "-ERR bad range\r\n");
        if (c.refused[0] == "CLIENT") fake.onPrefix({"CLIENT", "SETNAME"}, kOk, FakeRespServer::Times::Once);
        ServerAddrInfo addr = address(fake.port(), "", "", "0-100");
        user.deleteOn = "error";
        expectFirst(src(addr, "shard_conn"), "error(18) ");  // CONNECT_IO_ERROR
        EXPECT_TRUE(log.contains(c.logLine)) << log.contents();
    }
}

// A resolver that answers every name with 127.0.0.1 and counts its calls (nothing reaches DNS).
struct CountingResolver {
    static int calls;
    static int answer(const char*, const char*, const addrinfo*, addrinfo** res) {
        ++calls;
        auto* sa = new sockaddr_in();
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto* ai = new addrinfo();
        ai->ai_family = AF_INET;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
        *res = ai;
        return 0;
    }
    static void release(addrinfo* ai) {
        delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        delete ai;
    }
};
int CountingResolver::calls = 0;

// The resolver is asked once for an address: later connects reuse what it answered, until a
// connect to that address fails; then the next connect asks again.
TEST_F(AsyncWrappers, NameIsResolvedOnceAndAgainOnlyAfterAFailedConnect) {
    AddrResolverSeam seam = addr_resolver_seam_default();
    seam.getaddrinfo_fn = CountingResolver::answer;
    seam.freeaddrinfo_fn = CountingResolver::release;
    AddrResolverSeam saved = addr_resolver_seam_set(seam);
    CountingResolver::calls = 0;
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
    srcAddr = address(fake.port());
    snprintf(srcAddr.domain, sizeof(srcAddr.domain), "source.test");
    srcAddr.mDomainIsIP = false;

    for (int i = 0; i < 3; ++i) expectFirst(src(srcAddr), "ready(0) ");
    EXPECT_EQ(CountingResolver::calls, 1);
    // The destination wrapper's copy of a resolved address is resolved too.
    expectFirst(new AsyncDstRedisWrapper(&user, 0, "dst_conn", srcAddr, loop.base()), "ready(0) ");
    EXPECT_EQ(CountingResolver::calls, 1);

    fake.stop();
    expectFirst(src(srcAddr), "error(11) ");  // refused, at the address resolved before
    EXPECT_EQ(CountingResolver::calls, 1);
    ASSERT_TRUE(fake.restart());
    expectFirst(src(srcAddr), "ready(0) ");
    EXPECT_EQ(CountingResolver::calls, 2);
    expectFirst(src(srcAddr), "ready(0) ");
    EXPECT_EQ(CountingResolver::calls, 2);

    // Another host name in the same record is resolved anew.
    snprintf(srcAddr.domain, sizeof(srcAddr.domain), "other.test");
    expectFirst(src(srcAddr), "ready(0) ");
    EXPECT_EQ(CountingResolver::calls, 3);
    user.wrapper.reset();
    addr_resolver_seam_set(saved);
}

// A server that never answers a hand-shake step: the step's command time-out ends the connection.
TEST_F(AsyncWrappers, SilentServerDuringTheHandShakeTimesOut) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    fake.onPrefix({"CLIENT", "SETNAME"}, "");  // never answered
    srcAddr = address(fake.port());
    auto start = std::chrono::steady_clock::now();
    connect(src(srcAddr));
    ASSERT_TRUE(loop.runUntil([&] { return !user.events.empty(); }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(user.kinds(), "disconnect(-1) ");
    EXPECT_EQ(user.events[0].state, (uint32_t)AW_DISCONNECTED);
    EXPECT_EQ(argsOf(fake.requests()), (std::vector<Args>{{"CLIENT", "SETNAME", "src_conn"}}));
}

// Refuses the n-th request the wrapper sends (from 1; the hand-shake's own steps and the SASL
// negotiator's alike), as hiredis refuses to queue a command on a context it is closing.
template <class W>
class RefusingSends : public W {
public:
    template <class... A>
    explicit RefusingSends(int refuseAt, A&&... args) : W(std::forward<A>(args)...), mRefuseAt(refuseAt) {}
    int sendFormatted(const char* req, size_t len, void* priv) override {
        return refuse() ? REDIS_ERR : W::sendFormatted(req, len, priv);
    }
    int sendArgv(redisCallbackFn* fn, void* priv, int argc, const char** argv, const size_t* argvlen) override {
        return refuse() ? REDIS_ERR : W::sendArgv(fn, priv, argc, argv, argvlen);
    }

private:
    bool refuse() { return ++mSends == mRefuseAt; }
    int mRefuseAt;
    int mSends = 0;
};

// A hand-shake step that cannot be queued is a failed step: on_error at once, in the step's state,
// with nothing sent after it. The user deletes the wrapper inside on_error.
TEST_F(AsyncWrappers, RefusedHandShakeSendIsAFailedStep) {
    enum Kind { kSrc, kStore, kDst };
    struct Case {
        const char* name;
        Kind kind;
        ServerAddrInfo (*addr)(int port);
        bool proxy;
        int refuseAt;
        int status;
        uint32_t state;
        std::vector<Args> sentBefore;
    };
    auto plain = [](int p) { return address(p); };
    auto bound = [](int p) { return address(p, "", "", "0-100"); };
    auto withPassword = [](int p) { return address(p, "", "pw"); };
    auto withUser = [](int p) { return address(p, "alice", "pw"); };
    const Args setname = {"CLIENT", "SETNAME", "hs_conn"};
    const Case cases[] = {
        {"source CLIENT SETNAME", kSrc, plain, false, 1, CONNECT_IO_ERROR, AW_SETNAME, {}},
        {"source AUTH", kSrc, withPassword, false, 1, CONNECT_IO_ERROR, AW_AUTH, {}},
        {"source CLIENT SETNAME after AUTH", kSrc, withPassword, false, 2, CONNECT_IO_ERROR, AW_SETNAME,
         {{"AUTH", "pw"}}},
        {"source shard binding", kSrc, bound, false, 2, CONNECT_IO_ERROR, AW_BIND, {setname}},
        {"source CLIENT SETNAME after the binding", kSrc, bound, false, 3, CONNECT_IO_ERROR, AW_SETNAME_SHARD,
         {setname, {"replconf", "0-100"}}},
        {"source SASL mechanism list", kSrc, withUser, false, 1, CONNECT_SASL_FAILED, AW_SASL, {}},
        {"store CLIENT SETNAME", kStore, plain, false, 1, CONNECT_IO_ERROR, AW_SETNAME, {}},
        {"destination AUTH", kDst, withPassword, false, 1, CONNECT_IO_ERROR, AW_AUTH, {}},
        {"destination LCONNECT", kDst, plain, true, 1, CONNECT_IO_ERROR, AW_AUTH, {}},
        {"destination CLIENT SETNAME after LCONNECT", kDst, plain, true, 2, CONNECT_IO_ERROR, AW_SETNAME,
         {{"LCONNECT", "12000", ""}}},
        {"destination UNHIDE", kDst, plain, true, 3, CONNECT_IO_ERROR, AW_UNHIDE, {{"LCONNECT", "12000", ""}, setname}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        FakeRespServer fake;
        ASSERT_TRUE(c.kind == kStore ? fake.startUnix() : fake.startTcp());
        for (const char* cmd : {"LCONNECT", "AUTH", "UNHIDE", "replconf"}) fake.onPrefix({cmd}, kOk);
        fake.onPrefix({"CLIENT", "SETNAME"}, kOk);
        cfg->ccsLog = true;
        cfg->ccs_unix_sock_path = fake.unixPath();
        cfg->unhide_dst_conn = c.proxy;
        cfg->n_local_port = (uint32_t)fake.port();
        srcAddr = c.addr(c.proxy ? 12000 : fake.port());
        AsyncRedisWrapper* w = nullptr;
        if (c.kind == kSrc)
            w = new RefusingSends<AsyncSrcRedisWrapper>(c.refuseAt, &user, 1, "hs_conn", &srcAddr, loop.base(), nullptr);
        else if (c.kind == kStore)
            w = new RefusingSends<AsyncCcsWrapper>(c.refuseAt, &user, 2, "hs_conn", loop.base());
        else
            w = new RefusingSends<AsyncDstRedisWrapper>(c.refuseAt, &user, 0, "hs_conn", srcAddr, loop.base());
        user.deleteOn = "error";
        expectFirst(w, "error(" + std::to_string(c.status) + ") ");
        ASSERT_FALSE(user.events.empty());
        EXPECT_EQ(user.events[0].state, c.state);
        EXPECT_EQ(user.wrapper, nullptr);
        loop.runFor(100ms);
        EXPECT_EQ(user.events.size(), 1u);
        EXPECT_EQ(argsOf(fake.requests()), c.sentBefore);
        user.events.clear();
    }
}

// The store password cannot be read: on_error comes from inside the connect callback, and the
// user deletes the wrapper there.
TEST_F(AsyncWrappers, DeletedInsideOnErrorFromTheConnectCallback) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startUnix());
    ASSERT_TRUE(dir.write("ccs-auth.conf", "no password line here\n"));
    cfg->ccsLog = true;
    cfg->ccs_unix_sock_path = fake.unixPath();
    user.deleteOn = "error";
    connect(new AsyncCcsWrapper(&user, 2, "syncer_main_mngr", loop.base()));
    ASSERT_TRUE(waitEvent());
    EXPECT_EQ(user.kinds(), "error(3) ");  // CONNECT_AUTH_FAILED
    EXPECT_EQ(user.wrapper, nullptr);
    // The connection is closed with the context; nothing more reaches the user.
    ASSERT_TRUE(fake.waitForAccepted(1, 5s));
    ASSERT_TRUE(loop.runUntil([&] { return fake.connections().empty(); }));
    EXPECT_EQ(user.events.size(), 1u);
    EXPECT_TRUE(fake.requests().empty());
}

// The user deletes the wrapper inside on_reply while two more commands wait for their replies, one
// of them with a callback of the caller's own.
TEST_F(AsyncWrappers, DeletedInsideOnReplyWithCommandsPending) {
    FakeRespServer fake;
    fake.onExact({"PING"}, "+PONG\r\n");
    fake.onPrefix({"BLPOP"}, "");  // never answered
    readySourceOn(fake);

    static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
    static const char kBlpop[] = "*3\r\n$5\r\nBLPOP\r\n$1\r\nq\r\n$1\r\n0\r\n";
    const char* argv[] = {"BLPOP", "r", "0"};
    size_t argvlen[] = {5, 1, 1};
    struct Seen {
        int calls = 0;
        bool nullReply = false;
        bool detached = false;
    } seen;
    user.deleteOn = "reply";
    ASSERT_EQ(user.wrapper->sendFormatted(kPing, sizeof(kPing) - 1, nullptr), REDIS_OK);
    ASSERT_EQ(user.wrapper->sendFormatted(kBlpop, sizeof(kBlpop) - 1, nullptr), REDIS_OK);
    ASSERT_EQ(user.wrapper->sendArgv(
                  [](redisAsyncContext* ac, void* reply, void* priv) {
                      Seen* s = static_cast<Seen*>(priv);
                      s->calls++;
                      s->nullReply = reply == nullptr;
                      s->detached = ac->data == nullptr;
                  },
                  &seen, 3, argv, argvlen),
              REDIS_OK);
    ASSERT_TRUE(loop.runUntil([&] { return user.wrapper == nullptr; }));
    EXPECT_EQ(user.kinds(), "ready(0) reply(5) ");  // PONG, a status reply
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.nullReply);
    EXPECT_TRUE(seen.detached);
    loop.runFor(50ms);
    EXPECT_EQ(user.events.size(), 2u);
}

TEST_F(AsyncWrappers, DeletedInsideOnDisconnect) {
    FakeRespServer fake;
    user.deleteOn = "disconnect";
    readySourceOn(fake);
    fake.closeAll();
    ASSERT_TRUE(loop.runUntil([&] { return user.wrapper == nullptr; }));
    EXPECT_EQ(user.events.back().kind, "disconnect");
    EXPECT_NE(user.events.back().status, 0);
}

// disconnect() closes once the pending replies are in; the user hears of it with status 0.
TEST_F(AsyncWrappers, DisconnectAfterPendingReplies) {
    FakeRespServer fake;
    fake.onExact({"PING"}, "+PONG\r\n");
    readySourceOn(fake);
    static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
    ASSERT_EQ(user.wrapper->sendFormatted(kPing, sizeof(kPing) - 1, nullptr), REDIS_OK);
    user.wrapper->disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return user.has("disconnect"); }));
    EXPECT_EQ(user.kinds(), "ready(0) reply(5) disconnect(0) ");
    EXPECT_EQ(user.wrapper->getState(), (uint32_t)AW_DISCONNECTED);
    EXPECT_EQ(user.wrapper->getContext(), nullptr);
}

// A user that deletes its wrapper in on_disconnect (as the hub's users do) and also deletes it
// itself: freeing the connected context must not report a disconnection from the destructor.
TEST_F(AsyncWrappers, DeletingAConnectedWrapperReportsNothing) {
    FakeRespServer fake;
    user.deleteOn = "disconnect";
    readySourceOn(fake);
    user.wrapper.reset();
    EXPECT_EQ(user.kinds(), "ready(0) ");

    // deleteContext by the owner: the wrapper stays, disconnected, and nothing is reported.
    connect(src(srcAddr));
    ASSERT_TRUE(loop.runUntil([&] { return user.events.size() == 2; }));
    user.wrapper->deleteContext();
    EXPECT_EQ(user.wrapper->getState(), (uint32_t)AW_DISCONNECTED);
    EXPECT_EQ(user.wrapper->getFd(), -1);
    loop.runFor(50ms);
    EXPECT_EQ(user.kinds(), "ready(0) ready(0) ");
}

// A wrapper whose destructor does not call deleteContext: the base warns and still releases the
// context (LeakSanitizer would report a context left behind).
class BareWrapper : public AsyncRedisWrapper {
public:
    BareWrapper(AsyncRedisUser* user, event_base* base, int port)
        : AsyncRedisWrapper(user, 9, "bare", base), mPort(port) {}

protected:
    void onReply(redisReply*, void*) override {}
    connect_status_t internal_connect() override {
        redisOptions o{};
        REDIS_OPTIONS_SET_TCP(&o, "127.0.0.1", mPort);
        mAsyncCTX = connectWithOptions(&o);
        return mAsyncCTX != nullptr && mAsyncCTX->err == 0 ? CONNECT_OK : CONNECT_FAILED;
    }

private:
    int mPort;
};

TEST_F(AsyncWrappers, BaseDestructorWarnsWhenTheContextIsStillHeld) {
    CapturedLog log;
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    user.deleteOn = "disconnect";
    connect(new BareWrapper(&user, loop.base(), fake.port()));
    ASSERT_TRUE(fake.waitForAccepted(1, 5s));
    loop.runFor(50ms);
    user.wrapper.reset();
    EXPECT_TRUE(log.contains("mAsyncCTX should be NULL, check why deleteContext wasn't called"));
    loop.runFor(50ms);
    EXPECT_TRUE(user.events.empty());
}

}  // namespace
