// A scripted RESP server for tests: listens on 127.0.0.1 (a free port) or a unix socket, serves
// many connections from one thread of its own (a poll loop), records every request with the id of
// its connection, and answers by rules. Unmatched requests go to a real backend when one is set
// (relay, one backend connection per client connection, replies returned byte for byte), else to
// the default rule. Tests can push raw bytes, close a connection or stall it.
//
// Rules: the most recently added matching rule answers; a rule matches by the whole argument vector
// (exact) or its first arguments (prefix), the command name case-insensitively and the other
// arguments exactly. Its answer is raw reply bytes, or the bytes a handler returns; an empty
// answer sends nothing (commands that get no reply, like REPLCONF ACK). A rule answers always or
// once. Handlers run on the server's thread, without the server's lock: they may call every method
// here except stop(), start*() and the destructor.
//
// Relaying a SYNC, PSYNC or CRDT.PSYNC turns the connection into a stream: from then on the
// backend's bytes go to the client as they arrive, and later relayed requests expect no reply.
// Bytes the backend sends while no reply is awaited (pub/sub messages) are passed on as they come.
//
// Every public method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class FakeRespServer {
public:
    struct Request {
        int conn = 0;  // connection id, from 1 in accept order
        std::vector<std::string> args;
        // args[0] in upper case ("" for an empty request).
        std::string command() const;
    };
    using Handler = std::function<std::string(const Request&)>;
    enum class Times { Always, Once };

    FakeRespServer();
    ~FakeRespServer();
    FakeRespServer(const FakeRespServer&) = delete;
    FakeRespServer& operator=(const FakeRespServer&) = delete;

    // Listen on 127.0.0.1 and a free port, or on a unix socket (an empty path: "fake.sock" in a
    // temporary directory of its own), and start the thread. False on failure.
    bool startTcp();
    bool startUnix(const std::string& path = "");
    // Listen on 127.0.0.1 and the given port (a fixed port a program under test expects). False
    // when it is taken; CTest entries sharing such a port take a resource lock.
    bool startTcpOn(int port);
    // Closes every connection and the listening socket and ends the thread (the address is then
    // refused); rules and recorded requests stay. restart() listens on the same address again.
    void stop();
    bool restart();

    std::string host() const { return "127.0.0.1"; }
    int port() const { return mPort; }                         // 0 on a unix socket
    const std::string& unixPath() const { return mUnixPath; }  // empty on TCP

    // Rules; each returns an id for removeRule().
    int onExact(const std::vector<std::string>& args, const std::string& reply, Times times = Times::Always);
    int onExact(const std::vector<std::string>& args, Handler handler, Times times = Times::Always);
    int onPrefix(const std::vector<std::string>& prefix, const std::string& reply, Times times = Times::Always);
    int onPrefix(const std::vector<std::string>& prefix, Handler handler, Times times = Times::Always);
    // What requests without a rule get when no backend is set (by default an error naming the
    // command).
    void setDefault(const std::string& reply);
    void setDefault(Handler handler);
    void removeRule(int id);
    void clearRules();

    // Relays requests without a rule to a real server; with a password the backend connection sends
    // AUTH first (its reply is not passed on). Takes effect for requests read from now on.
    void relayTo(const std::string& host, int port, const std::string& password = "");
    void relayToUnix(const std::string& path, const std::string& password = "");
    void stopRelay();

    // Recorded requests, in arrival order over all connections.
    std::vector<Request> requests() const;
    size_t requestCount() const;
    // The recorded requests whose arguments start with `prefix` (command case-insensitive).
    std::vector<Request> requestsMatching(const std::vector<std::string>& prefix) const;
    void clearRequests();
    // Waits until a request recorded at position `from` or later starts with `prefix`; true with it
    // in *out (and its position in *index) when one came before the deadline.
    bool waitForRequest(const std::vector<std::string>& prefix, std::chrono::milliseconds deadline,
                        Request* out = nullptr, size_t from = 0, size_t* index = nullptr);

    // Connections: the ids of the open ones, the number accepted since the start, a wait for that
    // number to reach n, and the id of the newest (0 before the first).
    std::vector<int> connections() const;
    size_t acceptedCount() const;
    bool waitForAccepted(size_t n, std::chrono::milliseconds deadline);
    int lastConnection() const;
    // The id of the open connection from the client's local port `clientPort` (on TCP), 0 when there
    // is none. Unlike the newest one, it cannot be a stranger's: another test's probe may connect
    // to a port that was free a moment ago.
    int connectionFrom(int clientPort) const;
    bool isOpen(int conn) const;
    // Bytes received on a connection so far (requests and all).
    size_t bytesReceived(int conn) const;

    // Sends raw bytes to a connection, ahead of replies still awaited from the backend. False when
    // the connection is not open.
    bool push(int conn, const std::string& bytes);
    // Closes a connection: at once, or once what is queued for it has been written.
    void close(int conn, bool flushFirst = false);
    void closeAll();
    // A stalled connection is neither read nor written (requests wait in the socket, replies in
    // the queue) until it is released.
    void stall(int conn, bool on = true);
    // New connections start stalled while this is on.
    void stallNew(bool on);

private:
    struct Rule;
    struct Pending;
    struct Conn;

    bool listenAndRun();
    void wake();
    void loop();
    void acceptAll();
    void readClient(Conn* c);
    void processInput(Conn* c, std::unique_lock<std::mutex>& lock);
    void dispatch(Conn* c, Request req, std::unique_lock<std::mutex>& lock);
    void relay(Conn* c, const Request& req);
    bool connectBackend(Conn* c);
    void readBackend(Conn* c);
    void queueReply(Conn* c, const std::string& bytes);
    void flushPending(Conn* c);
    void writeClient(Conn* c);
    void writeBackend(Conn* c);
    void closeConn(Conn* c);
    int addRule(bool exact, const std::vector<std::string>& args, const std::string& reply, Handler handler,
                Times times);

    mutable std::mutex mMutex;
    std::condition_variable mChanged;  // requests recorded, connections accepted
    std::unique_ptr<TempDir> mDir;     // for a default unix path
    int mPort = 0;
    std::string mUnixPath;
    int mListenFd = -1;
    int mWakeFd = -1;
    std::thread mThread;
    bool mStopping = false;

    std::vector<Rule> mRules;  // oldest first
    int mNextRuleId = 1;
    std::string mDefaultReply;
    Handler mDefaultHandler;

    std::string mBackendHost;  // empty: no relay
    int mBackendPort = 0;
    std::string mBackendUnix;
    std::string mBackendPassword;

    std::vector<Request> mRequests;
    std::map<int, std::unique_ptr<Conn>> mConns;  // open connections; erased only by the loop
    int mNextConnId = 1;
    std::map<int, size_t> mBytesReceived;  // by connection id, closed ones included
    size_t mAccepted = 0;
    bool mStallNew = false;
};

}  // namespace testsupport
