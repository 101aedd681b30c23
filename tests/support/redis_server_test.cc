/*
 * Runs real redis-server processes under different Options and checks what a test relies on:
 * replies, addresses, authentication, restart, TLS and cleanup. Each test fills in Options, calls
 * start(), then talks to the server through command() on the harness's own connection, through a
 * separate RespClient, or through redis-cli for TLS. The cleanup checks copy the pid and paths out
 * first, because they are compared after the RedisServer object is gone. The last test covers the
 * opposite case, a configuration the server rejects, where the log must still be readable.
 */
#include "tests/support/redis_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/resp_client.h"
#include "tests/support/test_certificates.h"

namespace testsupport {
namespace {

// Any stat() failure counts as absent, so the cleanup checks expect false once the directory or
// socket is removed.
bool pathExists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

TEST(RedisServer, TcpServerAnswersAndLeavesNothingBehind) {
    // Held by pointer so that reset() runs the destructor in the middle of the test and its
    // effects can be checked afterwards.
    auto srv = std::make_unique<RedisServer>();
    ASSERT_TRUE(srv->start());
    pid_t pid = srv->pid();
    std::string dir = srv->dir();
    EXPECT_TRUE(processExists(pid));
    EXPECT_GT(srv->port(), 0);
    EXPECT_TRUE(srv->unixPath().empty());

    EXPECT_TRUE(srv->command({"SET", "k", "v"}).isOk());
    EXPECT_TRUE(srv->command({"GET", "k"}).is("v"));
    // CONFIG GET answers with a flat name, value list, so the value sits at index 1; the type and
    // size are asserted before it is indexed.
    RespReply cfg = srv->command({"CONFIG", "GET", "save"});
    ASSERT_EQ(cfg.type, RespReply::Type::Array) << cfg.describe();
    ASSERT_EQ(cfg.elements.size(), 2u);
    EXPECT_EQ(cfg.elements[1].str, "");
    // at() throws on an error reply, whose elements are empty, where operator[] would read out of
    // bounds.
    EXPECT_TRUE(srv->command({"CONFIG", "GET", "appendonly"}).elements.at(1).is("no"));

    // A second connection sees the key too, which shows that the port is reachable by clients
    // other than the harness's own.
    RespClient other;
    ASSERT_TRUE(other.connectTcp("127.0.0.1", srv->port())) << other.lastError();
    EXPECT_TRUE(other.command({"GET", "k"}).is("v"));

    srv.reset();
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(pathExists(dir));
}

TEST(RedisServer, UnixSocketOnlyWithPassword) {
    RedisServer::Options o;
    o.tcp = false;
    o.unixSocket = true;
    // The space makes this a check of the configuration quoting as well: an unquoted value would
    // be split into two arguments.
    o.password = "s3cret pass";
    auto srv = std::make_unique<RedisServer>(o);
    ASSERT_TRUE(srv->start());
    EXPECT_EQ(srv->port(), 0);
    ASSERT_FALSE(srv->unixPath().empty());
    // On Linux sun_path holds 108 bytes including the terminating NUL, so a longer path could not
    // be bound or connected to.
    EXPECT_LT(srv->unixPath().size(), 108u);
    pid_t pid = srv->pid();
    std::string path = srv->unixPath();

    RespClient c;
    // This client connects directly, without the harness's AUTH, so its first command meets the
    // password check.
    ASSERT_TRUE(c.connectUnix(path)) << c.lastError();
    RespReply noauth = c.command({"GET", "k"});
    EXPECT_TRUE(noauth.isError()) << noauth.describe();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(noauth.str.rfind("NOAUTH", 0), 0u) << noauth.describe();
    RespReply wrong = c.command({"AUTH", "wrong"});
    EXPECT_TRUE(wrong.isError()) << wrong.describe();
    EXPECT_TRUE(c.command({"AUTH", "s3cret pass"}).isOk());
    EXPECT_TRUE(c.command({"SET", "k", "1"}).isOk());
    // The harness's own connection authenticates by itself.
    EXPECT_TRUE(srv->command({"GET", "k"}).is("1"));

    srv.reset();
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(pathExists(path));
}

TEST(RedisServer, RestartKeepsTheAddress) {
    RedisServer::Options o;
    o.unixSocket = true;
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    int port = srv.port();
    std::string path = srv.unixPath();
    pid_t first = srv.pid();
    ASSERT_TRUE(srv.command({"SET", "k", "v"}).isOk());

    srv.stop();
    EXPECT_FALSE(srv.running());
    EXPECT_FALSE(processExists(first));
    // The harness connection has to report the dead server as an I/O error here and then connect
    // anew after the second start().
    EXPECT_TRUE(srv.command({"PING"}).isIoError());

    ASSERT_TRUE(srv.start());
    EXPECT_EQ(srv.port(), port);
    EXPECT_EQ(srv.unixPath(), path);
    EXPECT_NE(srv.pid(), first);
    // No persistence: the data set starts empty again.
    EXPECT_EQ(srv.command({"GET", "k"}).type, RespReply::Type::Nil);
    RespClient c;
    ASSERT_TRUE(c.connectUnix(path)) << c.lastError();
    EXPECT_TRUE(c.command({"PING"}).is("PONG"));
}

TEST(RedisServer, OptionsReachTheServer) {
    RedisServer::Options o;
    o.enableDebugCommand = true;
    // An explicit false differs from leaving the optional unset, which would keep the server's
    // default.
    o.replDisklessSync = false;
    o.extraConfig = {"maxmemory 10mb", "hz 20"};
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    // The server reports the limit in bytes: 10mb is 10 * 1024 * 1024 = 10485760.
    EXPECT_TRUE(srv.command({"CONFIG", "GET", "maxmemory"}).elements.at(1).is("10485760"));
    EXPECT_TRUE(srv.command({"CONFIG", "GET", "hz"}).elements.at(1).is("20"));
    EXPECT_TRUE(srv.command({"CONFIG", "GET", "repl-diskless-sync"}).elements.at(1).is("no"));
    EXPECT_TRUE(srv.command({"SET", "k", "v"}).isOk());
    // DEBUG is refused unless it was enabled, so an array with one digest for the one key shows
    // that the option took effect.
    RespReply digest = srv.command({"DEBUG", "DIGEST-VALUE", "k"});
    ASSERT_EQ(digest.type, RespReply::Type::Array) << digest.describe();
    EXPECT_EQ(digest.elements.size(), 1u);
    EXPECT_NE(srv.logTail().find("Ready to accept connections"), std::string::npos) << srv.logTail();
}

TEST(RedisServer, ClusterEnabled) {
    RedisServer::Options o;
    o.clusterEnabled = true;
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    RespReply info = srv.command({"CLUSTER", "INFO"});
    ASSERT_EQ(info.type, RespReply::Type::Bulk) << info.describe();
    // Only the field name is checked, since a lone node with no slots assigned does not report a
    // healthy state.
    EXPECT_NE(info.str.find("cluster_state:"), std::string::npos);
}

// redis-cli speaks TLS for the check; the harness's own client stays on the plain port.
TEST(RedisServer, TlsPortWithClientCertificates) {
    TestCertificates certs;
    ASSERT_TRUE(certs.generate());
    RedisServer::Options o;
    o.tls = true;
    o.tlsCertFile = certs.serverCertFile();
    o.tlsKeyFile = certs.serverKeyFile();
    o.tlsCaFile = certs.caFile();
    o.tlsAuthClients = true;
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    ASSERT_GT(srv.tlsPort(), 0);
    EXPECT_NE(srv.tlsPort(), srv.port());
    // The key is written over the plain port; reading it back below through TLS shows that both
    // ports lead to the same server.
    EXPECT_TRUE(srv.command({"SET", "k", "over tls"}).isOk());

    // Runs redis-cli against the TLS port with the given certificate arguments and returns the
    // finished process for its output and exit code. EXPECT is used because ASSERT returns void
    // and would not compile in a lambda that returns a value.
    auto cli = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(srv.tlsPort()), "--tls"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"GET", "k"});
        auto p = std::make_unique<FerrowdProcess>("/usr/bin/redis-cli");
        EXPECT_TRUE(p->start(args));
        EXPECT_TRUE(p->wait(std::chrono::seconds(20)));
        return p;
    };
    auto good = cli({"--cacert", certs.caFile(), "--cert", certs.clientCertFile(), "--key", certs.clientKeyFile()});
    EXPECT_EQ(good->stdoutText(), "over tls\n") << good->stderrText();
    // Without a client certificate the server refuses the handshake.
    auto noCert = cli({"--cacert", certs.caFile()});
    // Both the exit code and the output are checked, so a run that fails but still prints the
    // value would not pass.
    EXPECT_NE(noCert->exitCode(), 0);
    EXPECT_EQ(noCert->stdoutText().find("over tls"), std::string::npos);
    // A client trusting another CA refuses the server.
    auto wrongCa = cli({"--cacert", certs.otherCaFile(), "--cert", certs.clientCertFile(), "--key",
                        certs.clientKeyFile()});
    EXPECT_NE(wrongCa->exitCode(), 0);
    EXPECT_EQ(wrongCa->stdoutText().find("over tls"), std::string::npos);
}

TEST(RedisServer, BadConfigurationFailsToStart) {
    RedisServer::Options o;
    // Redis exits on an unknown directive, so start() has to notice the ended process instead of
    // waiting for a PING answer.
    o.extraConfig = {"no-such-directive yes"};
    RedisServer srv(o);
    EXPECT_FALSE(srv.start());
    EXPECT_EQ(srv.pid(), -1);
    EXPECT_FALSE(srv.running());
    // The log outlives the failed start because its directory belongs to srv, so the reason can
    // still be read here.
    EXPECT_NE(srv.logTail().find("no-such-directive"), std::string::npos) << srv.logTail();
}

}  // namespace
}  // namespace testsupport
