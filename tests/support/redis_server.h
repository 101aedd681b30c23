// A real redis-server child process for tests: on a free 127.0.0.1 port and/or a unix socket in
// its own temporary directory, started by start(), ready once it answers PING, stopped by stop()
// or the destructor (SIGTERM, then SIGKILL after a deadline). Its log stays in the temporary
// directory while the object lives and its tail goes to stderr when the current test has failed or
// the server ended by itself. Owned and driven by one test thread; command() may be called from
// any thread (it serialises on its own connection).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/resp.h"
#include "tests/support/resp_client.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class RedisServer {
public:
    struct Options {
        std::string binary = "/usr/bin/redis-server";
        bool tcp = true;          // listen on 127.0.0.1:port(); false writes "port 0"
        bool unixSocket = false;  // listen on unixPath() as well
        std::string password;     // requirepass (AUTH is then sent by the harness client)
        // TLS on its own port tlsPort(), beside the plain port; the harness client always uses the
        // plain port or the unix socket (one is added when neither is asked for).
        bool tls = false;
        std::string tlsCertFile, tlsKeyFile, tlsCaFile;
        bool tlsAuthClients = false;
        bool clusterEnabled = false;
        std::optional<bool> replDisklessSync;  // unset: the server's default
        bool enableDebugCommand = false;
        // Further configuration lines, written as given after the harness's own.
        std::vector<std::string> extraConfig;
        // The server's role in the test ("source", "store"), shown with its log tail.
        std::string name;
    };

    RedisServer();
    explicit RedisServer(Options options);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Starts the server and waits until it answers PING. The first start picks free ports (and
    // picks again when another process took one first); a start after stop() reuses them, so
    // clients can reconnect to the same address. False (with the log tail on stderr) on failure.
    bool start();
    // Stops the server (SIGTERM, SIGKILL after 10 seconds) and reaps it. Idempotent.
    void stop();
    // True while the started process has not ended.
    bool running();

    pid_t pid() const { return mPid; }
    std::string host() const { return "127.0.0.1"; }
    int port() const { return mPort; }        // 0 without TCP
    int tlsPort() const { return mTlsPort; }  // 0 without TLS
    const std::string& unixPath() const { return mUnixPath; }  // empty without a unix socket
    const std::string& password() const { return mOptions.password; }
    const std::string& dir() const { return mDir.path(); }
    std::string logPath() const { return mDir.file("redis.log"); }
    // The last `lines` lines of the server's log.
    std::string logTail(size_t lines = 40) const;

    // Sends one command over the harness's own connection (connected and authenticated on first
    // use, again after a failure or a restart) and returns the reply. Thread-safe.
    RespReply command(const std::vector<std::string>& args);
    // Connects `client` the way the harness's own connection does (TCP when configured, else the
    // unix socket; AUTH with the password): for users that need a connection of their own, such
    // as a writer thread. False with client->lastError() (or a refused AUTH) on failure.
    bool connect(RespClient* client) { return connectClient(client); }

private:
    bool startOnce(bool* portTaken);
    // Whether the log written after offset `logFrom` says the server listens.
    bool listening(size_t logFrom) const;
    bool writeConfig();
    bool answersPing();
    bool connectClient(RespClient* client);
    void reportLog(const char* why) const;

    Options mOptions;
    TempDir mDir;
    pid_t mPid = -1;
    int mPort = 0;
    int mTlsPort = 0;
    std::string mUnixPath;
    bool mPortsChosen = false;
    std::mutex mClientMutex;
    RespClient mClient;  // guarded by mClientMutex
};

}  // namespace testsupport
