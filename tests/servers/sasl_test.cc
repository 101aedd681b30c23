// SASL authentication over "AUTH SASL:..." against the SASL test server (Cyrus SASL's server side
// behind a FakeRespServer): blocking and asynchronous DIGEST-MD5, refusals, mechanism choice and
// the failure statuses.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "servers/IAsyncRequestSender.h"
#include "servers/RedisSASLNegotiate.h"
#include "core/ServerAddrInfo.h"
#include "tests/support/captured_log.h"
#include "tests/support/sasl_test_server.h"

namespace {

using testsupport::CapturedLog;
using testsupport::FakeRespServer;
using testsupport::SaslTestServer;

// Fills the fixed-size fields with snprintf, which cuts a text that is too long and always ends it
// with a zero. The port is read from the server here, so the server has to be started first.
ServerAddrInfo addressOf(const SaslTestServer& srv, const std::string& user, const std::string& psw) {
    ServerAddrInfo a;
    snprintf(a.domain, sizeof(a.domain), "127.0.0.1");
    snprintf(a.ip_addr, sizeof(a.ip_addr), "127.0.0.1");
    snprintf(a.user, sizeof(a.user), "%s", user.c_str());
    snprintf(a.psw, sizeof(a.psw), "%s", psw.c_str());
    a.port = srv.port();
    return a;
}

// Runs one complete blocking exchange on a connection of its own and returns its status.
// CONNECT_FAILED means that the connection was not made, in which case steps is left as it was.
connect_status_t blockingAuth(const SaslTestServer& srv, const ServerAddrInfo& addr, bool testing,
                              int* steps = nullptr) {
    redisContext* c = redisConnect("127.0.0.1", srv.port());
    if (!c || c->err) {
        // redisConnect returns null only when it cannot allocate. On other errors it returns a
        // context with err set, and that one still has to be freed.
        if (c) redisFree(c);
        return CONNECT_FAILED;
    }
    connect_status_t st;
    {
        // The inner scope destroys the negotiation before redisFree, so it does not outlive the
        // connection it worked on. The step count has to be read inside the scope for the same
        // reason.
        RedisSASLNegotiate neg(&addr);
        st = neg.authenticate(c, testing);
        if (steps) *steps = neg.step();
    }
    redisFree(c);
    return st;
}

// Drives one asynchronous exchange on its own event loop, the way the asynchronous source
// connection does: the first step at connect time, then one step per reply.
class AsyncDriver : public IAsyncRequestSender {
public:
    explicit AsyncDriver(const ServerAddrInfo* addr) : mNeg(addr) {}

    // The last result of authenticateAsync that was not "waiting", or -1 on a connection failure
    // or a time-out.
    int run(int port) {
        event_base* base = event_base_new();
        mBase = base;
        mCtx = redisAsyncConnect("127.0.0.1", port);
        if (!mCtx || mCtx->err) return -1;
        // The static callbacks find their driver through this pointer, so it has to be set before
        // the event loop runs.
        mCtx->data = this;
        // The order of these two calls matters. Setting the connect callback makes hiredis ask the
        // event library for a write event, which works only when the adapter is already attached.
        redisLibeventAttach(mCtx, base);
        redisAsyncSetConnectCallback(mCtx, &AsyncDriver::onConnect);
        // Bounds a stalled exchange to 20 seconds. The timer only breaks the loop, so mResult
        // keeps its starting value of -1 and run() reports the time-out that way.
        timeval limit{20, 0};
        event* timer = evtimer_new(
            base, [](evutil_socket_t, short, void* b) { event_base_loopbreak(static_cast<event_base*>(b)); },
            base);
        evtimer_add(timer, &limit);
        event_base_dispatch(base);
        event_free(timer);
        // The member is cleared before the context is freed, because redisAsyncFree calls the
        // callbacks still pending, with a null reply, and they should not find a context that is
        // going away. The free also has to come before event_base_free, since the adapter's events
        // belong to that base. After a failed connect the pointer is already null and nothing is
        // freed here.
        redisAsyncContext* ctx = mCtx;
        mCtx = nullptr;
        if (ctx) redisAsyncFree(ctx);
        event_base_free(base);
        return mResult;
    }

    int getFd() override { return mCtx ? mCtx->c.fd : -1; }
    // Called by the negotiation from inside authenticateAsync. It only queues the request; the
    // answer arrives later in onReply, which takes the next step.
    int sendFormatted(const char* req, size_t len, void* priv) override {
        return redisAsyncFormattedCommand(mCtx, &AsyncDriver::onReply, priv, req, len);
    }

    std::vector<int> steps;  // every result, in order

private:
    static void onConnect(const redisAsyncContext* ac, int status) {
        AsyncDriver* self = static_cast<AsyncDriver*>(ac->data);
        if (status != REDIS_OK) {
            self->mCtx = nullptr;  // hiredis frees a context whose connect failed
            event_base_loopbreak(self->mBase);
            return;
        }
        // There is no reply yet at connect time, so null tells the negotiation to begin with its
        // first request.
        self->step(nullptr);
    }
    static void onReply(redisAsyncContext* ac, void* reply, void*) {
        // A null reply comes only when the context is being freed.
        if (reply) static_cast<AsyncDriver*>(ac->data)->step(static_cast<redisReply*>(reply));
    }
    // Passes one reply to the negotiation and records the result. While the result is
    // ASYNC_WAITING the loop goes on, because another request is under way; any other value is
    // final and ends run(). That value is either ASYNC_DONE or a connect_status_t converted to
    // int.
    void step(redisReply* reply) {
        int rc = mNeg.authenticateAsync(this, reply);
        steps.push_back(rc);
        if (rc != RedisSASLNegotiate::ASYNC_WAITING) {
            mResult = rc;
            event_base_loopbreak(mBase);
        }
    }

    RedisSASLNegotiate mNeg;
    event_base* mBase = nullptr;
    redisAsyncContext* mCtx = nullptr;
    int mResult = -1;
};

// Collects the payloads of the AUTH requests in the order they arrived. Only the form with a
// single argument counts; an AUTH with a user and a password is left out.
std::vector<std::string> authArgs(const FakeRespServer& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
        if (r.command() == "AUTH" && r.args.size() == 2) out.push_back(r.args[1]);
    return out;
}

TEST(Sasl, BlockingDigestMd5SucceedsAndKeepsThePasswordOutOfTheLog) {
    SaslTestServer srv;
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = addressOf(srv, "alice", "s3cret-Pw");
    CapturedLog log(LVL_DEBUG);
    // blockingAuth does not write this when the connection fails, so a -2 in the check below would
    // point to that and not to the negotiation.
    int steps = -2;
    EXPECT_EQ(blockingAuth(srv, addr, false, &steps), CONNECT_OK) << log.contents();
    EXPECT_EQ(srv.succeeded(), 1);
    // Two challenges (the server's nonce, then its rspauth), counted from 0 after the mechanism list.
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(log.contains("step = 1, bulk to process len"));
    std::vector<std::string> args = authArgs(srv.fake());
    // Guards the indexing below. The exchange needs at least four requests: the list, the
    // mechanism, the response and the final empty answer.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "SASL:mech_list");
    EXPECT_EQ(args[1], "SASL:DIGEST-MD5");
    // 14 is the length of "SASL:username=". Only this start is compared, because the rest of the
    // response depends on the server's nonce.
    EXPECT_EQ(args[2].compare(0, 14, "SASL:username="), 0) << args[2];
    EXPECT_EQ(args.back(), "SASL:");  // the empty answer to the server's rspauth
    EXPECT_TRUE(log.contains("chosenmech = DIGEST-MD5"));
    // The capture is at debug level, so the check covers the detailed trace as well, where the
    // lengths of the messages are logged.
    EXPECT_FALSE(log.contains("s3cret-Pw"));
    EXPECT_FALSE(log.contains("SASL negotiation failed"));
}

// Each row fails at a different stage: the list request, the choice of a mechanism or the password
// check. The testing flag changes which mechanisms are acceptable, and with it the log line:
// DIGEST-MD5 alone is mandatory outside testing, while either DIGEST-MD5 or CRAM-MD5 will do in
// testing.
TEST(Sasl, BlockingRefusals) {
    struct Case {
        const char* name;
        SaslTestServer::Options opts;
        std::string psw;
        bool testing;
        connect_status_t expected;
        const char* logText;
    };
    SaslTestServer::Options base;
    SaslTestServer::Options tlsOnly = base;
    tlsOnly.refuseUnencrypted = true;
    SaslTestServer::Options cramOnly = base;
    cramOnly.mechList = "CRAM-MD5";
    SaslTestServer::Options plainOnly = base;
    plainOnly.mechList = "PLAIN LOGIN";
    SaslTestServer::Options empty = base;
    empty.mechList = "";
    const Case cases[] = {
        {"wrong password", base, "not-it", false, CONNECT_SASL_FAILED,
         "SASL negotiation failed 'ERR SASL authentication failed'"},
        {"encryption required", tlsOnly, "s3cret-Pw", false, CONNECT_ENCRYPTION_REQUIRED,
         "mech_list_request failed not a bulk 'ERR unencrypted connection is prohibited'"},
        {"cram only outside testing", cramOnly, "s3cret-Pw", false, CONNECT_SASL_FAILED,
         "server doesn't offer mandatory mech 'DIGEST-MD5'"},
        {"neither mechanism in testing", plainOnly, "s3cret-Pw", true, CONNECT_SASL_FAILED,
         "server doesn't offer mandatory mechs 'DIGEST-MD5' or 'CRAM-MD5'"},
        {"empty list", empty, "s3cret-Pw", false, CONNECT_SASL_FAILED, "mech_list_request returned an empty string"},
    };
    for (const Case& c : cases) {
        // Every row has its own server, since the options are fixed at construction and
        // succeeded() must start from 0.
        SaslTestServer srv(c.opts);
        ASSERT_TRUE(srv.start()) << c.name;
        ServerAddrInfo addr = addressOf(srv, "alice", c.psw);
        CapturedLog log(LVL_DEBUG);
        EXPECT_EQ(blockingAuth(srv, addr, c.testing), c.expected) << c.name << "\n" << log.contents();
        EXPECT_TRUE(log.contains(c.logText)) << c.name << "\n" << log.contents();
        // The newline is part of the match. It separates this closing line, logged for every
        // failure, from "SASL negotiation failed '...'", which carries the server's text and
        // appears for a wrong password.
        EXPECT_TRUE(log.contains("SASL negotiation failed\n")) << c.name;
        EXPECT_EQ(srv.succeeded(), 0) << c.name;
    }
}

TEST(Sasl, CramMd5OnlyInTestingModeAndOnlyBlocking) {
    SaslTestServer::Options o;
    o.mechList = "CRAM-MD5";
    SaslTestServer srv(o);
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = addressOf(srv, "alice", "s3cret-Pw");
    EXPECT_EQ(blockingAuth(srv, addr, true), CONNECT_OK);
    EXPECT_EQ(srv.succeeded(), 1);
    EXPECT_EQ(authArgs(srv.fake()).at(1), "SASL:CRAM-MD5");

    // The asynchronous path has no testing flag, so the list that has just worked for the blocking
    // call is refused here. The success count stays at 1.
    AsyncDriver driver(&addr);
    EXPECT_EQ(driver.run(srv.port()), (int)CONNECT_SASL_FAILED);
    EXPECT_EQ(srv.succeeded(), 1);
}

TEST(Sasl, DigestPreferredOverOtherMechanisms) {
    SaslTestServer::Options o;
    // DIGEST-MD5 stands after CRAM-MD5, and testing mode would accept both, so the result shows
    // that the order of the server's list does not decide.
    o.mechList = "PLAIN CRAM-MD5 DIGEST-MD5 SCRAM-SHA-256";
    SaslTestServer srv(o);
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = addressOf(srv, "alice", "s3cret-Pw");
    EXPECT_EQ(blockingAuth(srv, addr, true), CONNECT_OK);
    EXPECT_EQ(authArgs(srv.fake()).at(1), "SASL:DIGEST-MD5");
}

TEST(Sasl, AsyncDigestMd5) {
    SaslTestServer srv;
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = addressOf(srv, "alice", "s3cret-Pw");
    {
        CapturedLog log(LVL_DEBUG);
        // The block ends the driver and its log capture before the second exchange below sets up
        // its own.
        AsyncDriver driver(&addr);
        EXPECT_EQ(driver.run(srv.port()), RedisSASLNegotiate::ASYNC_DONE) << log.contents();
        EXPECT_EQ(srv.succeeded(), 1);
        // mech_list, mechanism, response, empty answer to rspauth: four waits, then done.
        EXPECT_EQ(driver.steps, (std::vector<int>{0, 0, 0, 0, 1}));
        EXPECT_FALSE(log.contains("s3cret-Pw"));
    }
    std::vector<std::string> args = authArgs(srv.fake());
    // Four requests match the four waiting results. The fifth step only takes in the reply to the
    // last request and sends nothing.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "SASL:mech_list");
    EXPECT_EQ(args[1], "SASL:DIGEST-MD5");
    EXPECT_EQ(args[3], "SASL:");

    ServerAddrInfo wrong = addressOf(srv, "alice", "not-it");
    CapturedLog log;
    // A new driver is needed for each exchange, because the negotiation inside it keeps its
    // progress from step to step.
    AsyncDriver refused(&wrong);
    EXPECT_EQ(refused.run(srv.port()), (int)CONNECT_SASL_FAILED);
    EXPECT_TRUE(log.contains("SASL negotiation failed 'ERR SASL authentication failed'")) << log.contents();
    EXPECT_TRUE(log.contains("SASL negotiation failed\n"));
}

TEST(Sasl, AsyncEncryptionRequired) {
    SaslTestServer::Options o;
    o.refuseUnencrypted = true;
    SaslTestServer srv(o);
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = addressOf(srv, "alice", "s3cret-Pw");
    AsyncDriver driver(&addr);
    // The refusal comes in reply to the very first request, and the asynchronous path must report
    // it with the same status as the blocking one.
    EXPECT_EQ(driver.run(srv.port()), (int)CONNECT_ENCRYPTION_REQUIRED);
}

// The longest accepted host name has 63 characters: with 63 the failure stays a general one, with
// 64 it becomes CONNECT_HOSTNAME_TOO_LONG. An errno of ENAMETOOLONG leads to the same status
// without a look at the name, which may then be null.
TEST(Sasl, ClientCreationFailureStatusByHostNameLength) {
    CapturedLog log;
    EXPECT_EQ(sasl_client_new_failure_status(SASL_FAIL, 0, std::string(63, 'h').c_str()), CONNECT_SASL_FAILED);
    EXPECT_TRUE(log.contains("cannot create sasl_client. res: -1, errno: 0"));
    EXPECT_EQ(sasl_client_new_failure_status(SASL_FAIL, 0, std::string(64, 'h').c_str()), CONNECT_HOSTNAME_TOO_LONG);
    EXPECT_TRUE(log.contains("cannot create sasl client due to hostname being longer than 63 chars. hostname: " +
                             std::string(64, 'h')));
    EXPECT_EQ(sasl_client_new_failure_status(SASL_FAIL, ENAMETOOLONG, nullptr), CONNECT_HOSTNAME_TOO_LONG);
}

TEST(Sasl, CallbacksWithoutContext) {
    CapturedLog log(LVL_DEBUG);
    const char* user = nullptr;
    unsigned len = 0;
    // On failure the output pointer must stay as it was, which the next line checks.
    EXPECT_NE(RedisSASLNegotiate::get_user(nullptr, SASL_CB_USER, &user, &len), SASL_OK);
    EXPECT_EQ(user, nullptr);
    EXPECT_TRUE(log.contains("get_user context == NULL"));
    // The process-wide log callback writes; a per-connection one stays silent and fails.
    EXPECT_EQ(RedisSASLNegotiate::print_log(nullptr, SASL_LOG_ERR, "broken"), SASL_OK);
    EXPECT_TRUE(log.contains("internal: SASL (severity 1): broken"));
    // A pass-level message is dropped but still answered with SASL_OK, so success from this
    // callback does not mean that something was written.
    EXPECT_EQ(RedisSASLNegotiate::print_log(nullptr, SASL_LOG_PASS, "pass-level trace"), SASL_OK);
    EXPECT_FALSE(log.contains("pass-level trace"));
    // Any non-null pointer can play the per-connection context here, so the address of an int is
    // enough.
    int dummy = 0;
    EXPECT_NE(RedisSASLNegotiate::print_log(&dummy, SASL_LOG_ERR, "hidden"), SASL_OK);
    EXPECT_FALSE(log.contains("hidden"));
}

// Six exchanges run at the same time, each with its own connection and negotiation object. They
// share only the address, which blockingAuth takes as const, and the server.
TEST(SaslThreads, ConcurrentExchanges) {
    SaslTestServer srv;
    ASSERT_TRUE(srv.start());
    ServerAddrInfo addr = addressOf(srv, "alice", "s3cret-Pw");
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (blockingAuth(srv, addr, false) == CONNECT_OK) ++ok;
        });
    // All threads are joined before the counts are read and before the server and the address,
    // which the threads hold by reference, go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(srv.succeeded(), 6);
}

}  // namespace
