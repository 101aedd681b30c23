/*
 * Runs a redis-server child in a temporary directory. start() picks ports and calls startOnce(),
 * which writes the configuration, spawns the server and polls until it has exited or is ready:
 * first the log must show its listeners, then a probe must reach this very process. mPid is above
 * zero only while a child is held that has not been reaped, and start(), stop() and running() all
 * decide by it. The log is appended to across starts, so each start looks only at what was added
 * since it began.
 */
#include "tests/support/redis_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {

// This limit holds for one startOnce() call. A server that runs into it is stopped and not tried
// again; only a taken port leads to another attempt.
constexpr auto kReadyDeadline = std::chrono::seconds(20);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr int kStartAttempts = 5;

// A configuration value in double quotes, with the characters the config parser unescapes.
std::string quote(const std::string& v) {
    // A raw newline would end the directive, so it is written as a backslash and an n; quotes and
    // backslashes get a backslash in front. The value a"b comes out as "a\"b".
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

RedisServer::RedisServer() : RedisServer(Options()) {}

RedisServer::RedisServer(Options options) : mOptions(std::move(options)), mDir("fwrs") {
    // The harness needs a plain way in to check readiness and to run command().
    if (!mOptions.tcp && !mOptions.unixSocket) mOptions.unixSocket = true;
    // Without a directory the path stays empty; start() then gives up before any server is
    // spawned.
    if (mOptions.unixSocket && mDir.ok()) mUnixPath = mDir.file("redis.sock");
}

RedisServer::~RedisServer() { stop(); }

// Runs again for every attempt, since the ports may have changed since the last one.
bool RedisServer::writeConfig() {
    std::string c;
    c += "daemonize no\n";
    c += "bind 127.0.0.1\n";
    // Port 0 turns the plain TCP listener off, leaving the unix socket or TLS.
    c += "port " + std::to_string(mOptions.tcp ? mPort : 0) + "\n";
    c += "dir " + quote(mDir.path()) + "\n";
    c += "logfile " + quote(logPath()) + "\n";
    // No snapshots and no append-only file: unless extraConfig changes that, a restarted server
    // comes up empty.
    c += "save \"\"\n";
    c += "appendonly no\n";
    if (!mUnixPath.empty()) {
        c += "unixsocket " + quote(mUnixPath) + "\n";
        c += "unixsocketperm 700\n";
    }
    if (!mOptions.password.empty()) c += "requirepass " + quote(mOptions.password) + "\n";
    if (mOptions.tls) {
        c += "tls-port " + std::to_string(mTlsPort) + "\n";
        if (!mOptions.tlsCertFile.empty()) c += "tls-cert-file " + quote(mOptions.tlsCertFile) + "\n";
        if (!mOptions.tlsKeyFile.empty()) c += "tls-key-file " + quote(mOptions.tlsKeyFile) + "\n";
        if (!mOptions.tlsCaFile.empty()) c += "tls-ca-cert-file " + quote(mOptions.tlsCaFile) + "\n";
        c += std::string("tls-auth-clients ") + (mOptions.tlsAuthClients ? "yes" : "no") + "\n";
    }
    if (mOptions.clusterEnabled) c += "cluster-enabled yes\ncluster-config-file nodes.conf\n";
    if (mOptions.replDisklessSync) c += std::string("repl-diskless-sync ") + (*mOptions.replDisklessSync ? "yes" : "no") + "\n";
    if (mOptions.enableDebugCommand) c += "enable-debug-command yes\n";
    // These lines come last, so for a directive with a single value they override what was written
    // above.
    for (const std::string& line : mOptions.extraConfig) c += line + "\n";
    return mDir.write("redis.conf", c);
}

// Leaves the client connected and logged in, or returns false. TLS is not used here: without plain
// TCP the constructor has made sure of a unix socket.
bool RedisServer::connectClient(RespClient* client) {
    bool ok = mOptions.tcp ? client->connectTcp(host(), mPort) : client->connectUnix(mUnixPath);
    if (!ok) return false;
    if (!mOptions.password.empty()) {
        RespReply r = client->command({"AUTH", mOptions.password});
        if (!r.isOk()) {
            client->close();
            return false;
        }
    }
    return true;
}

bool RedisServer::answersPing() {
    RespClient probe;
    // Keeps one silent peer from using up the whole readiness deadline.
    probe.setTimeout(std::chrono::milliseconds(1000));
    if (!connectClient(&probe)) return false;
    // -LOADING while a data set loads: not ready yet.
    if (!probe.command({"PING"}).is("PONG")) return false;
    // Another server may have taken the port first: only our own process counts.
    RespReply info = probe.command({"INFO", "server"});
    // The trailing "\r\n" makes the whole number match: without it, process 123 would also be
    // found in "process_id:1234".
    return info.str.find("process_id:" + std::to_string(mPid) + "\r\n") != std::string::npos;
}

bool RedisServer::listening(size_t logFrom) const {
    // The server logs one line once its TCP (or TLS) listeners are bound, another for the unix
    // socket. Until the first, a TCP port of ours may still belong to another test's listener (it
    // was only free a moment ago), which a probe would connect to and send requests.
    std::string log;
    readFile(logPath(), &log);
    if (log.size() <= logFrom) return false;
    bool tcp = mOptions.tcp || mOptions.tls;
    // The two searches differ in the capital R, so the unix socket's line, "... now ready to
    // accept connections", cannot pass for the TCP one.
    return log.find(tcp ? "Ready to accept connections" : "The server is now ready to accept connections", logFrom) !=
           std::string::npos;
}

// True means the server is up and mPid is set; on false no child is left and mPid is -1 or below.
// *portTaken tells start() whether another attempt makes sense.
bool RedisServer::startOnce(bool* portTaken) {
    *portTaken = false;
    if (!writeConfig()) {
        fprintf(stderr, "RedisServer: cannot write %s\n", mDir.file("redis.conf").c_str());
        return false;
    }
    std::string before;
    // Taken before the spawn: its length marks where this run's output begins, so a "Ready" line
    // or bind error of an earlier run is not counted.
    readFile(logPath(), &before);
    // Early failures (configuration errors) go to stdout before the log file is opened.
    int out = open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string error;
    mPid = spawnChild({mOptions.binary, mDir.file("redis.conf")}, out, out, &error);
    // The child has its own copies as stdout and stderr, so the parent's descriptor is no longer
    // needed.
    if (out >= 0) close(out);
    if (mPid < 0) {
        fprintf(stderr, "RedisServer: %s\n", error.c_str());
        return false;
    }
    bool exited = false;
    bool ready = waitFor(
        [&] {
            int status = 0;
            // Checked first so that a server that dies early ends the wait at once instead of
            // after the full deadline.
            if (reapIfExited(mPid, &status)) {
                exited = true;
                return true;
            }
            if (!listening(before.size())) return false;
            return answersPing();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kReadyDeadline), std::chrono::milliseconds(10));
    // The wait also ends with true when the child has exited, so `exited` has to be looked at too.
    if (ready && !exited) return true;
    if (exited) {
        mPid = -1;
        std::string log;
        readFile(logPath(), &log);
        if (log.size() > before.size() && log.find("Address already in use", before.size()) != std::string::npos) {
            *portTaken = true;
        }
    } else {
        // Still alive but not ready in time: it is stopped here so that it does not keep its ports
        // or outlive the attempt.
        stopChild(mPid, std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline));
        mPid = -1;
    }
    return false;
}

bool RedisServer::start() {
    if (running()) return true;
    if (!mDir.ok()) {
        fprintf(stderr, "RedisServer: no temporary directory\n");
        return false;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // Fresh ports are drawn on each attempt until one start succeeds. From then on they are
        // fixed, so clients find a restarted server at the same address.
        if (!mPortsChosen) {
            if (mOptions.tcp) mPort = freeTcpPort();
            if (mOptions.tls) mTlsPort = freeTcpPort();
            if ((mOptions.tcp && mPort == 0) || (mOptions.tls && mTlsPort == 0)) continue;
        }
        bool portTaken = false;
        if (startOnce(&portTaken)) {
            mPortsChosen = true;
            return true;
        }
        // Any other failure, such as a bad configuration line, would just repeat.
        if (!portTaken) break;
        // Another process bound the port between our probe and the server's bind. On a restart the
        // address must stay, so the same ports are tried again after the other side lets go.
        if (mPortsChosen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reportLog("failed to start");
    return false;
}

void RedisServer::stop() {
    {
        // The lock covers just the close, not the wait for the child. The closed client makes the
        // next command() connect anew, which is what a restarted server needs.
        std::lock_guard<std::mutex> lock(mClientMutex);
        mClient.close();
    }
    if (mPid <= 0) return;
    int status = 0;
    // Reaping first tells a server that had already died from one stopped here; the former is
    // always reported, the latter only after a test failure.
    bool endedByItself = reapIfExited(mPid, &status);
    if (!endedByItself) status = stopChild(mPid, std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline));
    mPid = -1;
    if (endedByItself) {
        reportLog(("ended by itself (" + describeStatus(status) + ")").c_str());
    } else if (::testing::Test::HasFailure()) {
        reportLog("stopped after a test failure");
    }
}

// Not a plain query: it reaps a child that has ended, clears mPid and prints the log, so the end
// is reported once and a later stop() finds nothing to do.
bool RedisServer::running() {
    if (mPid <= 0) return false;
    int status = 0;
    if (!reapIfExited(mPid, &status)) return true;
    mPid = -1;
    reportLog(("ended by itself (" + describeStatus(status) + ")").c_str());
    return false;
}

std::string RedisServer::logTail(size_t lines) const { return fileTail(logPath(), lines); }

void RedisServer::reportLog(const char* why) const {
    fprintf(stderr, "--- redis-server%s%s (port %d%s%s) %s; log %s:\n%s--- end of redis-server log\n",
            mOptions.name.empty() ? "" : " ", mOptions.name.c_str(), mPort, mUnixPath.empty() ? "" : ", unix ",
            mUnixPath.c_str(), why, logPath().c_str(), logTail().c_str());
}

RespReply RedisServer::command(const std::vector<std::string>& args) {
    // Held for the whole exchange, so commands from several threads take turns on the one
    // connection and each gets its own reply.
    std::lock_guard<std::mutex> lock(mClientMutex);
    // Connects on first use and again after the connection was closed. If that fails, the reply
    // carries the reason in `str`, so callers that print or check it need no separate error path.
    if (!mClient.connected() && !connectClient(&mClient)) {
        RespReply r;
        r.str = "cannot connect to redis-server: " + mClient.lastError();
        return r;
    }
    return mClient.command(args);
}

}  // namespace testsupport
