// TLS towards sources: contexts from the source's files (and the exit on an unloadable file),
// mutual TLS to a real redis-server over blocking and asynchronous connections, verification
// failures, the server name sent and checked (against a TLS listener that records it), the time
// limit of the blocking handshake and the failure paths that free the TLS object.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalConfig.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "core/ServerAddrInfo.h"
#include "core/source_tls.h"
#include "tests/support/captured_log.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_listener.h"
#include "tests/support/wait.h"

namespace {

using testsupport::CapturedLog;
using testsupport::RedisServer;
using testsupport::TestCertificates;
using testsupport::TlsListener;
using testsupport::waitFor;
using namespace std::chrono_literals;

// One set of certificates for the whole binary, made on first use. A raw pointer released by the
// environment's TearDown, which only the parent process runs: a death test's child leaves through
// exit(), which must not remove the files under the parent's feet.
TestCertificates* gCerts = nullptr;
bool gCertsTried = false;

class CertificatesEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete gCerts;
        gCerts = nullptr;
    }
};
::testing::Environment* const gCertsEnv = ::testing::AddGlobalTestEnvironment(new CertificatesEnvironment);

bool haveCerts() {
    if (!gCertsTried) {
        gCertsTried = true;
        initOpenSSL();
        gCerts = new TestCertificates();
        if (!gCerts->generate()) {
            delete gCerts;
            gCerts = nullptr;
        }
    }
    return gCerts != nullptr;
}
// Only after haveCerts() held.
const TestCertificates& certs() { return *gCerts; }

SslConfig clientFiles(const std::string& ca) {
    return SslConfig(certs().clientKeyFile().c_str(), certs().clientCertFile().c_str(), ca.c_str());
}

// A source address that connects to 127.0.0.1:port and names `domain` (no resolution).
ServerAddrInfo sourceAt(int port, const char* domain = "127.0.0.1", const char* sni = "") {
    ServerAddrInfo a;
    snprintf(a.service, sizeof(a.service), "redis");
    snprintf(a.domain, sizeof(a.domain), "%s", domain);
    snprintf(a.ip_addr, sizeof(a.ip_addr), "127.0.0.1");
    snprintf(a.replication_tls_sni, sizeof(a.replication_tls_sni), "%s", sni);
    a.port = port;
    return a;
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// ---- contexts from files ---------------------------------------------------------------------

struct FileCase {
    std::string name;
    std::string key, cert, ca;
    std::string message;  // the one error line expected before the exit
};

TEST(SourceTlsFilesDeathTest, UnloadableFileEndsWithTwo) {
    ASSERT_TRUE(haveCerts());
    const TestCertificates& c = certs();
    const std::string missing = c.dir() + "/missing.pem";
    const std::vector<FileCase> cases = {
        // The certificate and key load; the CA is the first to fail.
        {"missing ca", c.clientKeyFile(), c.clientCertFile(), missing, "error loading caFile : "},
        {"missing cert", c.clientKeyFile(), missing, c.caFile(), "error loading cert_file : "},
        {"missing key", missing, c.clientCertFile(), c.caFile(), "error loading keyfile : "},
        {"key of another certificate", c.serverKeyFile(), c.clientCertFile(), c.caFile(), "error loading keyfile : "},
        // Never prompts for the passphrase.
        {"passphrase key", c.encryptedClientKeyFile(), c.clientCertFile(), c.caFile(), "error loading keyfile : "},
        {"ca file not a certificate", c.clientKeyFile(), c.clientCertFile(), c.clientKeyFile(),
         "error loading caFile : "},
    };
    for (const FileCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        GlobalConfig cfg;
        auto src = std::make_unique<ServerAddrInfo>(sourceAt(1));
        src->uid = 3;
        src->pems = std::make_shared<SslConfig>(fc.key.c_str(), fc.cert.c_str(), fc.ca.c_str());
        const std::string expected = "sslContextInit with keyfile=" + fc.key + ", cert_file = " + fc.cert +
                                     ", caFile = " + fc.ca + "\n" + fc.message + "[^\n]+\n$";
        EXPECT_EXIT(addSrc(&cfg, src.get()), ::testing::ExitedWithCode(EXIT_TLS_FILE), expected);
        EXPECT_TRUE(cfg.sources.empty());
    }
}

TEST(SourceTlsFiles, SourceWithFilesGetsItsContext) {
    ASSERT_TRUE(haveCerts());
    GlobalConfig cfg;
    auto* src = new ServerAddrInfo(sourceAt(1));
    src->uid = 7;
    src->pems = std::make_shared<SslConfig>(clientFiles(certs().caFile()));
    ASSERT_EQ(1, addSrc(&cfg, src));
    ASSERT_EQ(1u, cfg.sslContexts.count(7));
    ASSERT_NE(nullptr, cfg.sslContexts.at(7));
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(cfg.sslContexts.at(7)));
    EXPECT_NE(0u, SSL_CTX_get_options(cfg.sslContexts.at(7)) & SSL_OP_NO_SSLv3);
    // Key passphrases are never asked for: the context's callback gives none.
    pem_password_cb* passphrase = SSL_CTX_get_default_passwd_cb(cfg.sslContexts.at(7));
    ASSERT_NE(nullptr, passphrase);
    char buf[64];
    EXPECT_EQ(0, passphrase(buf, sizeof(buf), 0, nullptr));

    auto* plain = new ServerAddrInfo(sourceAt(2));
    plain->uid = 8;
    ASSERT_EQ(1, addSrc(&cfg, plain));
    EXPECT_EQ(0u, cfg.sslContexts.count(8));
}

// ---- mutual TLS to a real redis-server -------------------------------------------------------

class SourceTlsConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveCerts()) return;
        RedisServer::Options o;
        o.tls = true;
        o.tlsCertFile = certs().serverCertFile();
        o.tlsKeyFile = certs().serverKeyFile();
        o.tlsCaFile = certs().caFile();
        o.tlsAuthClients = true;
        sServer = new RedisServer(o);
        if (!sServer->start()) {
            delete sServer;
            sServer = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete sServer;
        sServer = nullptr;
    }
    void SetUp() override { ASSERT_NE(nullptr, sServer) << "no TLS redis-server"; }

    static RedisServer* sServer;
};
RedisServer* SourceTlsConnect::sServer = nullptr;

TEST_F(SourceTlsConnect, BlockingMutualTlsPing) {
    CtxPtr ctx(sslContextInit(clientFiles(certs().caFile())));
    ASSERT_NE(nullptr, ctx);
    ServerAddrInfo a = sourceAt(sServer->tlsPort());
    redisContext* c = nullptr;
    SSL* ssl = nullptr;
    ::testing::internal::CaptureStderr();
    connect_status_t st = a.connectRedisCtx(2, 3, ctx.get(), &ssl, &c);
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(CONNECT_OK, st);
    ASSERT_NE(nullptr, c);
    EXPECT_NE(nullptr, ssl);
    EXPECT_NE(std::string::npos, diagnostics.find("verify return:1\n")) << diagnostics;

    // The handshake's time limit does not stay on the socket.
    timeval rcv{1, 1};
    socklen_t len = sizeof(rcv);
    ASSERT_EQ(0, getsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len));
    EXPECT_EQ(0, rcv.tv_sec);
    EXPECT_EQ(0, rcv.tv_usec);

    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("PONG", r->str);
    freeReplyObject(r);
    redisFree(c);  // frees the TLS object too
}

TEST_F(SourceTlsConnect, BlockingWrongCaFailsAfterItsTries) {
    CtxPtr ctx(sslContextInit(clientFiles(certs().otherCaFile())));
    ASSERT_NE(nullptr, ctx);
    CapturedLog log;
    ServerAddrInfo a = sourceAt(sServer->tlsPort());
    redisContext* c = nullptr;
    SSL* ssl = nullptr;
    EXPECT_EQ(CONNECT_FAILED, a.connectRedisCtx(2, 3, ctx.get(), &ssl, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(nullptr, ssl);
    EXPECT_EQ(3u, log.count("could not create secure connection to source. Error: "));
    EXPECT_TRUE(log.contains("failed to connect (try_no = 3 out of 3) 127.0.0.1:")) << log.contents();
    EXPECT_EQ(0u, log.count("failed to connect (non-final)"));
}

// Drives one asynchronous connection on its own event loop: PING once connected, until the reply
// or the disconnect arrives (or a 20-second guard).
struct AsyncRun {
    event_base* base = nullptr;
    int connectStatus = -100;
    int disconnectStatus = -100;
    bool gotReply = false;
    std::string reply;
    bool timedOut = false;
};

void runAsync(redisAsyncContext* ac, AsyncRun* run) {
    ac->data = run;
    ASSERT_EQ(REDIS_OK, redisLibeventAttach(ac, run->base));
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
        static_cast<AsyncRun*>(c->data)->connectStatus = status;
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int status) {
        auto* r = static_cast<AsyncRun*>(c->data);
        r->disconnectStatus = status;
        event_base_loopbreak(r->base);
    });
    redisAsyncCommand(
        ac,
        [](redisAsyncContext* c, void* reply, void*) {
            auto* r = static_cast<AsyncRun*>(c->data);
            auto* rep = static_cast<redisReply*>(reply);
            r->gotReply = rep != nullptr;
            if (rep != nullptr && rep->str != nullptr) r->reply = rep->str;
            if (rep != nullptr) event_base_loopbreak(r->base);
        },
        nullptr, "PING");
    timeval guard{20, 0};
    event* timer = evtimer_new(
        run->base,
        [](evutil_socket_t, short, void* arg) {
            auto* r = static_cast<AsyncRun*>(arg);
            r->timedOut = true;
            event_base_loopbreak(r->base);
        },
        run);
    evtimer_add(timer, &guard);
    event_base_dispatch(run->base);
    event_free(timer);
}

TEST_F(SourceTlsConnect, AsyncPingOrFailureAtTheDisconnect) {
    struct Case {
        std::string name;
        std::string ca;
        bool verifies;
    };
    const std::vector<Case> cases = {
        {"mutual TLS", certs().caFile(), true},
        {"server certificate from another CA", certs().otherCaFile(), false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CtxPtr ctx(sslContextInit(clientFiles(tc.ca)));
        ASSERT_NE(nullptr, ctx);
        ServerAddrInfo a = sourceAt(sServer->tlsPort());
        redisAsyncContext* ac = nullptr;
        SSL* ssl = nullptr;
        // The handshake normally runs on the loop, so a certificate that does not verify fails
        // there; when the server's answer is already in when the handshake starts, it fails here.
        connect_status_t st = a.connectRedisAyncCtx(2, ctx.get(), &ssl, &ac);
        if (!tc.verifies && st == CONNECT_ENCRYPTION_REQUIRED) {
            EXPECT_EQ(nullptr, ac);
            continue;
        }
        ASSERT_EQ(CONNECT_OK, st);
        ASSERT_NE(nullptr, ac);
        EXPECT_NE(nullptr, ssl);
        AsyncRun run;
        run.base = event_base_new();
        ASSERT_NE(nullptr, run.base);
        runAsync(ac, &run);
        EXPECT_FALSE(run.timedOut);
        if (tc.verifies) {
            EXPECT_EQ(REDIS_OK, run.connectStatus);
            EXPECT_EQ("PONG", run.reply);
            redisAsyncFree(ac);
        } else {
            // hiredis has freed the context after the failed handshake. The status it reports
            // depends on which side notices first (our failed verification, or the server's close
            // after our alert), so only the disconnect itself is checked.
            EXPECT_FALSE(run.gotReply);
            EXPECT_NE(-100, run.disconnectStatus);
        }
        event_base_free(run.base);
    }
}

TEST_F(SourceTlsConnect, ServerNameTooLongFreesEverything) {
    CtxPtr ctx(sslContextInit(clientFiles(certs().caFile())));
    ASSERT_NE(nullptr, ctx);
    CapturedLog log;
    // 299 characters fit the field but not a server name indication.
    const std::string longName(299, 'n');
    ServerAddrInfo a = sourceAt(sServer->tlsPort(), "127.0.0.1", longName.c_str());
    redisContext* c = nullptr;
    SSL* ssl = nullptr;
    EXPECT_EQ(CONNECT_FAILED, a.connectRedisCtx(2, 2, ctx.get(), &ssl, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(2u, log.count("could not set server name indication (sni: " + longName + ")"));
    EXPECT_EQ(2u, log.count("127.0.0.1:" + std::to_string(sServer->tlsPort()) + " Couldn't create new SSL instance"));

    redisAsyncContext* ac = nullptr;
    EXPECT_EQ(CONNECT_ENCRYPTION_REQUIRED, a.connectRedisAyncCtx(2, ctx.get(), &ssl, &ac));
    EXPECT_EQ(nullptr, ac);
    EXPECT_EQ(3u, log.count("Couldn't create new SSL instance"));
}

// ---- server names, against a listener that records them ----------------------------------------

struct NameCase {
    std::string name;
    bool otherNameCert;  // the listener shows the certificate for other.test instead of localhost
    std::string domain, sni;
    bool connects;
    bool nameSent;
};

TEST(SourceTlsName, SentAndChecked) {
    ASSERT_TRUE(haveCerts());
    const TestCertificates& c = certs();
    TlsListener localhost({c.serverCertFile(), c.serverKeyFile(), false});
    TlsListener other({c.otherNameCertFile(), c.otherNameKeyFile(), false});
    ASSERT_TRUE(localhost.start());
    ASSERT_TRUE(other.start());
    CtxPtr ctx(sslContextInit(clientFiles(c.caFile())));
    ASSERT_NE(nullptr, ctx);

    const std::vector<NameCase> cases = {
        {"ip entry, no name sent", false, "127.0.0.1", "", true, false},
        {"dns entry from the domain, no name sent", false, "localhost", "", true, false},
        {"configured name sent and checked", false, "127.0.0.1", "localhost", true, true},
        {"configured name not in the certificate", false, "127.0.0.1", "other.test", false, true},
        {"other name refused for the ip", true, "127.0.0.1", "", false, false},
        {"other name refused for the domain", true, "localhost", "", false, false},
        {"other name accepted when configured", true, "127.0.0.1", "other.test", true, true},
    };
    for (const NameCase& nc : cases) {
        SCOPED_TRACE(nc.name);
        TlsListener& l = nc.otherNameCert ? other : localhost;
        size_t before = l.seen().size();
        ServerAddrInfo a = sourceAt(l.port(), nc.domain.c_str(), nc.sni.c_str());
        redisContext* rc = nullptr;
        SSL* ssl = nullptr;
        connect_status_t st = a.connectRedisCtx(2, 1, ctx.get(), &ssl, &rc);
        EXPECT_EQ(nc.connects ? CONNECT_OK : CONNECT_FAILED, st);
        if (rc != nullptr) redisFree(rc);
        ASSERT_TRUE(waitFor([&] { return l.seen().size() == before + 1; }, 10s));
        TlsListener::Seen seen = l.seen().back();
        EXPECT_EQ(nc.nameSent, seen.nameSent);
        EXPECT_EQ(nc.nameSent ? nc.sni : std::string(), seen.name);
        if (nc.connects) {
            EXPECT_TRUE(seen.handshakeDone);
        }
    }
}

TEST(SourceTlsName, SilentServerCannotHoldTheBlockingHandshake) {
    ASSERT_TRUE(haveCerts());
    TlsListener silent({"", "", true});
    ASSERT_TRUE(silent.start());
    CtxPtr ctx(sslContextInit(clientFiles(certs().caFile())));
    ASSERT_NE(nullptr, ctx);
    ServerAddrInfo a = sourceAt(silent.port());
    CapturedLog log;
    std::atomic<bool> done{false};
    connect_status_t st = CONNECT_OK;
    redisContext* rc = nullptr;
    std::thread t([&] {
        SSL* ssl = nullptr;
        st = a.connectRedisCtx(1, 2, ctx.get(), &ssl, &rc);
        done = true;
    });
    bool finished = waitFor([&] { return done.load(); }, 30s);
    silent.stop();  // a handshake still waiting sees the close
    t.join();
    EXPECT_TRUE(finished) << "the blocking handshake waited for a silent server";
    EXPECT_EQ(CONNECT_FAILED, st);
    EXPECT_EQ(nullptr, rc);
    EXPECT_EQ(2u, silent.accepted());
    EXPECT_EQ(2u, log.count("could not create secure connection to source. Error: TLS handshake timed out"));
}

// ---- through the source connection wrapper -------------------------------------------------------

// Records what the wrapper reports and ends the loop at the first report.
struct RecordingUser : AsyncRedisUser {
    event_base* base = nullptr;
    std::vector<std::string> events;
    int errorStatus = -1, disconnectStatus = -1;
    void on_error(AsyncRedisWrapper*, connect_status_t status) override {
        events.push_back("error");
        errorStatus = status;
        event_base_loopbreak(base);
    }
    void on_ready(AsyncRedisWrapper*) override {
        events.push_back("ready");
        event_base_loopbreak(base);
    }
    void on_disconnect(AsyncRedisWrapper*, int status) override {
        events.push_back("disconnect");
        disconnectStatus = status;
        event_base_loopbreak(base);
    }
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
};

TEST_F(SourceTlsConnect, SourceWrapperReadyOrError) {
    struct Case {
        std::string name;
        std::string ca;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"mutual TLS", certs().caFile(), {"ready"}},
        {"server certificate from another CA", certs().otherCaFile(), {"error"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CtxPtr ctx(sslContextInit(clientFiles(tc.ca)));
        ASSERT_NE(nullptr, ctx);
        ServerAddrInfo a = sourceAt(sServer->tlsPort());
        CapturedLog log;
        RecordingUser user;
        user.base = event_base_new();
        ASSERT_NE(nullptr, user.base);
        auto w = std::make_unique<AsyncSrcRedisWrapper>(&user, 1, "tls-source", &a, user.base, ctx.get());
        connect_status_t st = w->connect();
        if (tc.events == std::vector<std::string>{"error"} && st == CONNECT_ENCRYPTION_REQUIRED) {
            // The handshake failed before the loop ran: the same verdict, reported at once.
            w->deleteContext();
            w.reset();
            event_base_free(user.base);
            continue;
        }
        ASSERT_EQ(CONNECT_OK, st);
        timeval guard{20, 0};
        event_base_loopexit(user.base, &guard);
        event_base_dispatch(user.base);
        EXPECT_EQ(tc.events, user.events);
        if (user.errorStatus != -1) {
            EXPECT_EQ(CONNECT_ENCRYPTION_REQUIRED, user.errorStatus);
            // The verification's own reason ("... certificate ..."), not hiredis's errno text.
            std::string line;
            std::stringstream lines(log.contents());
            while (std::getline(lines, line) &&
                   line.find("tls-source: could not create secure connection to source. Error: ") == std::string::npos) {
            }
            EXPECT_NE(std::string::npos, line.find("certificate")) << log.contents();
            EXPECT_EQ(AW_DISCONNECTED, w->getState());
            EXPECT_EQ(nullptr, w->getContext());
        }
        w->deleteContext();
        w.reset();
        event_base_free(user.base);
    }
}

}  // namespace
