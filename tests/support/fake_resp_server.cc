/*
 * Runs a poll loop on one background thread that reads requests from client sockets, records them
 * and sends back scripted or relayed replies. Client bytes collect in `in`, processInput() cuts
 * them into requests, and dispatch() picks a rule, the relay or the default; the answer reaches
 * the socket through queueReply() and `out`. Relayed requests leave through `backendOut`, and
 * readBackend() fits the answers into `pending` so that replies keep request order. One mutex
 * guards the rules, records and connections; the loop lets it go only during poll and while a
 * handler runs. Other threads change state under that mutex and write to an eventfd when the loop
 * must act promptly.
 */
#include "tests/support/fake_resp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "tests/support/net.h"
#include "tests/support/resp.h"

namespace testsupport {

namespace {

// The connect runs on the server thread with the lock held, so this also bounds how long an
// unreachable backend can hold up the other connections.
constexpr auto kBackendConnectTimeout = std::chrono::milliseconds(2000);
// The size of one recv step on the stack, not a limit on requests or replies: the readers loop and
// append to a string.
constexpr size_t kReadChunk = 64 * 1024;

std::string upper(const std::string& s) {
    std::string u = s;
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (char& ch : u) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return u;
}

// An empty prefix matches every request. The size check beside strcasecmp matters because
// strcasecmp stops at a NUL byte, which a RESP argument may contain. For example {"proxy",
// "nodes"} matches PROXY nodes x, but not PROXY NODES.
bool startsWith(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    if (prefix.size() > args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        bool same = i == 0 ? strcasecmp(args[i].c_str(), prefix[i].c_str()) == 0 && args[i].size() == prefix[i].size()
                           : args[i] == prefix[i];
        if (!same) return false;
    }
    return true;
}

// Writes what the non-blocking socket takes now and drops it from `queue`; false when the socket
// failed (the peer is gone).
bool sendQueued(int fd, std::string* queue) {
    while (!queue->empty()) {
        // Without MSG_NOSIGNAL, a write to a peer that has gone would raise SIGPIPE and by default
        // end the whole test process.
        ssize_t n = send(fd, queue->data(), queue->size(), MSG_NOSIGNAL);
        if (n > 0) {
            queue->erase(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer counts as success with bytes left in the queue; the loop then asks
        // poll for POLLOUT and comes back for the rest.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Compares in upper case, so callers pass the result of Request::command() rather than the raw
// argument.
bool isSyncCommand(const std::string& cmd) { return cmd == "SYNC" || cmd == "PSYNC" || cmd == "CRDT.PSYNC"; }

}  // namespace

struct FakeRespServer::Rule {
    int id;
    bool exact;
    std::vector<std::string> args;
    std::string reply;
    Handler handler;  // used when set
    // A Once rule is erased as soon as it matches, before its handler runs.
    Times times;
};

// One reply owed to the client, in request order: ready bytes, or a reply still awaited from the
// backend (`discard`: the answer to the relay's own AUTH, not passed on).
struct FakeRespServer::Pending {
    // While this is true `bytes` is empty, and the entry holds back the replies queued behind it.
    bool waiting;
    bool discard;
    std::string bytes;
};

struct FakeRespServer::Conn {
    int id = 0;
    int fd = -1;
    int peerPort = 0;    // the client's port on TCP
    std::string in;      // read, not yet parsed
    std::string out;     // to write to the client
    std::deque<Pending> pending;  // front is always a waiting entry
    bool stalled = false;
    // Marks the connection as gone for the public methods at once; its descriptors stay open until
    // the loop's next pass closes them and erases the entry.
    bool closing = false;
    // Takes effect when both `out` and `pending` are empty, so answers still awaited from the
    // backend are delivered first.
    bool closeAfterFlush = false;
    bool eof = false;    // the client has shut down its side
    bool unread = false;  // input arrived or the connection was released since the last parse
    bool streaming = false;  // after a relayed sync: the backend's bytes pass through as they come
    // Stays -1 until the first request is relayed, so a connection answered by rules alone opens
    // no backend socket.
    int backendFd = -1;
    std::string backendIn;
    std::string backendOut;
};

std::string FakeRespServer::Request::command() const { return args.empty() ? "" : upper(args[0]); }

FakeRespServer::FakeRespServer() = default;

FakeRespServer::~FakeRespServer() { stop(); }

// A joinable thread means the server is running. Port 0 lets the system choose, and listenAndRun()
// stores the chosen port, which is how restart() finds the same address.
bool FakeRespServer::startTcp() {
    if (mThread.joinable()) return false;
    mUnixPath.clear();
    mPort = 0;
    return listenAndRun();
}

bool FakeRespServer::startTcpOn(int port) {
    if (mThread.joinable() || port <= 0) return false;
    mUnixPath.clear();
    mPort = port;
    if (listenAndRun()) return true;
    // Forgets the port that could not be bound, so that a later restart() reports failure instead
    // of trying it again.
    mPort = 0;
    return false;
}

bool FakeRespServer::startUnix(const std::string& path) {
    if (mThread.joinable()) return false;
    if (path.empty()) {
        // Held in a member because the directory must last beyond this call: restart() binds the
        // same path in it.
        mDir = std::make_unique<TempDir>("fwfk");
        if (!mDir->ok()) return false;
        mUnixPath = mDir->file("fake.sock");
    } else {
        mUnixPath = path;
    }
    mPort = 0;
    return listenAndRun();
}

// A server that is already running counts as success; one that has no address from an earlier
// start does not.
bool FakeRespServer::restart() {
    if (mThread.joinable()) return true;
    if (mUnixPath.empty() && mPort == 0) return false;
    return listenAndRun();
}

bool FakeRespServer::listenAndRun() {
    if (mUnixPath.empty()) {
        int bound = 0;
        mListenFd = listenTcp(mPort, &bound, true);
        if (mListenFd >= 0) mPort = bound;
    } else {
        mListenFd = listenUnix(mUnixPath, true);
    }
    if (mListenFd < 0) {
        fprintf(stderr, "FakeRespServer: cannot listen on %s: %s\n",
                mUnixPath.empty() ? ("127.0.0.1:" + std::to_string(mPort)).c_str() : mUnixPath.c_str(),
                strerror(errno));
        return false;
    }
    // Non-blocking, so reading it in the loop or writing it in wake() cannot hang while the lock
    // is held.
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        ::close(mListenFd);
        mListenFd = -1;
        return false;
    }
    // Still true from the previous stop() on a restart; it has to be reset before the thread
    // starts, or the loop would end at once.
    mStopping = false;
    mThread = std::thread([this] { loop(); });
    return true;
}

// The lock is released before the join because the loop needs it to return from poll and see
// mStopping. Sockets are closed after the join, when the loop can no longer be using them. Called
// from a handler, this would make the thread join itself.
void FakeRespServer::stop() {
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    wake();
    mThread.join();
    for (auto& [id, c] : mConns) {
        if (c->fd >= 0) ::close(c->fd);
        if (c->backendFd >= 0) ::close(c->backendFd);
    }
    mConns.clear();
    ::close(mListenFd);
    ::close(mWakeFd);
    mListenFd = mWakeFd = -1;
    // Closing a unix socket leaves its file behind.
    if (!mUnixPath.empty()) unlink(mUnixPath.c_str());
    mChanged.notify_all();
}

// The eventfd keeps a counter, so a wake sent before the loop reaches poll is not lost, and
// several in a row are taken by one read.
void FakeRespServer::wake() {
    uint64_t one = 1;
    if (mWakeFd >= 0) {
        ssize_t n = write(mWakeFd, &one, sizeof(one));
        (void)n;
    }
}

// ---- rules ----

int FakeRespServer::addRule(bool exact, const std::vector<std::string>& args, const std::string& reply,
                            Handler handler, Times times) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Ids are not reused, even after clearRules(), so an outdated id passed to removeRule() cannot
    // hit a newer rule.
    int id = mNextRuleId++;
    mRules.push_back(Rule{id, exact, args, reply, std::move(handler), times});
    return id;
}

int FakeRespServer::onExact(const std::vector<std::string>& args, const std::string& reply, Times times) {
    return addRule(true, args, reply, nullptr, times);
}
int FakeRespServer::onExact(const std::vector<std::string>& args, Handler handler, Times times) {
    // The empty reply is only a filler: dispatch() replaces it with what the handler returns.
    return addRule(true, args, "", std::move(handler), times);
}
int FakeRespServer::onPrefix(const std::vector<std::string>& prefix, const std::string& reply, Times times) {
    return addRule(false, prefix, reply, nullptr, times);
}
int FakeRespServer::onPrefix(const std::vector<std::string>& prefix, Handler handler, Times times) {
    return addRule(false, prefix, "", std::move(handler), times);
}

void FakeRespServer::setDefault(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDefaultReply = reply;
    // dispatch() looks at the default handler before the default reply, so a handler left in place
    // would hide the new text.
    mDefaultHandler = nullptr;
}

// The reply text is kept, so setting a null handler brings it back into use.
void FakeRespServer::setDefault(Handler handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDefaultHandler = std::move(handler);
}

void FakeRespServer::removeRule(int id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRules.erase(std::remove_if(mRules.begin(), mRules.end(), [id](const Rule& r) { return r.id == id; }),
                 mRules.end());
}

void FakeRespServer::clearRules() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRules.clear();
}

// Affects connections that have no backend socket yet; one that already relays keeps the socket it
// opened. Clearing the unix path is what makes connectBackend() choose TCP.
void FakeRespServer::relayTo(const std::string& host, int port, const std::string& password) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBackendHost = host;
    mBackendPort = port;
    mBackendUnix.clear();
    mBackendPassword = password;
}

void FakeRespServer::relayToUnix(const std::string& path, const std::string& password) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBackendHost.clear();
    mBackendUnix = path;
    mBackendPassword = password;
}

// Backend sockets already open stay open and their awaited replies still arrive; later requests
// without a rule get the default.
void FakeRespServer::stopRelay() {
    std::lock_guard<std::mutex> lock(mMutex);
    mBackendHost.clear();
    mBackendUnix.clear();
}

// ---- recording ----

std::vector<FakeRespServer::Request> FakeRespServer::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

size_t FakeRespServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

std::vector<FakeRespServer::Request> FakeRespServer::requestsMatching(const std::vector<std::string>& prefix) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Request> out;
    for (const Request& r : mRequests) {
        if (startsWith(r.args, prefix)) out.push_back(r);
    }
    return out;
}

void FakeRespServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.clear();
}

// The position `i` survives between wakeups, so each record is tested once. To find the next
// match, pass the returned index plus 1 as `from`; with two records and `from` 2, the wait is for
// a third. Positions are indexes into mRequests and lose their meaning after clearRequests().
bool FakeRespServer::waitForRequest(const std::vector<std::string>& prefix, std::chrono::milliseconds deadline,
                                    Request* out, size_t from, size_t* index) {
    std::unique_lock<std::mutex> lock(mMutex);
    size_t i = from;
    auto found = [&] {
        for (; i < mRequests.size(); ++i) {
            if (startsWith(mRequests[i].args, prefix)) return true;
        }
        return false;
    };
    if (!mChanged.wait_for(lock, deadline, found)) return false;
    if (out) *out = mRequests[i];
    if (index) *index = i;
    return true;
}

// ---- connections ----

std::vector<int> FakeRespServer::connections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<int> ids;
    for (const auto& [id, c] : mConns) {
        // A connection marked closing remains in the map until the loop's next pass, so it is
        // filtered out here.
        if (!c->closing) ids.push_back(id);
    }
    return ids;
}

// The total runs on across stop() and restart(), as do the connection ids.
size_t FakeRespServer::acceptedCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

bool FakeRespServer::waitForAccepted(size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, deadline, [&] { return mAccepted >= n; });
}

int FakeRespServer::connectionFrom(int clientPort) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [id, c] : mConns) {
        if (!c->closing && c->peerPort == clientPort) return id;
    }
    return 0;
}

// The connection may already be closed; isOpen() tells.
int FakeRespServer::lastConnection() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNextConnId - 1;
}

bool FakeRespServer::isOpen(int conn) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mConns.find(conn);
    return it != mConns.end() && !it->second->closing;
}

// True means queued, not sent: the loop writes the bytes after the wake, or after the release if
// the connection is stalled.
bool FakeRespServer::push(int conn, const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mConns.find(conn);
        if (it == mConns.end() || it->second->closing) return false;
        it->second->out += bytes;
    }
    wake();
    return true;
}

// Sets flags only. Closing the descriptor here could pull it from under a poll in progress, so
// that is left to the loop.
void FakeRespServer::close(int conn, bool flushFirst) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mConns.find(conn);
        if (it == mConns.end()) return;
        if (flushFirst) {
            it->second->closeAfterFlush = true;
        } else {
            it->second->closing = true;
        }
    }
    wake();
}

void FakeRespServer::closeAll() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& [id, c] : mConns) c->closing = true;
    }
    wake();
}

void FakeRespServer::stall(int conn, bool on) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mConns.find(conn);
        if (it == mConns.end()) return;
        it->second->stalled = on;
        // Bytes already in `in` raise no new poll event, so this flag is what gets them parsed
        // after a release.
        it->second->unread = true;
    }
    wake();
}

size_t FakeRespServer::bytesReceived(int conn) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mBytesReceived.find(conn);
    return it == mBytesReceived.end() ? 0 : it->second;
}

// Needs no wake: the flag is read at accept time, and connections accepted earlier keep their
// state.
void FakeRespServer::stallNew(bool on) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStallNew = on;
}

// ---- the loop (server thread) ----

void FakeRespServer::loop() {
    std::unique_lock<std::mutex> lock(mMutex);
    std::vector<pollfd> fds;
    std::vector<std::pair<int, bool>> owners;  // per pollfd after the first two: conn id, backend side
    while (!mStopping) {
        // Requests buffered while a connection was stalled, and closes asked for by other threads.
        for (auto it = mConns.begin(); it != mConns.end();) {
            Conn* c = it->second.get();
            if (!c->closing && !c->stalled && c->unread) processInput(c, lock);
            // Awaited backend replies count as unsent output here, so the close waits for them
            // too.
            if (c->closeAfterFlush && c->out.empty() && c->pending.empty()) c->closing = true;
            if (c->closing) {
                closeConn(c);
                it = mConns.erase(it);
                mChanged.notify_all();
            } else {
                ++it;
            }
        }
        fds.clear();
        owners.clear();
        // Slots 0 and 1 are fixed and connections follow from slot 2, hence owners[i - 2] below.
        // With one relayed connection of id 3, fds[2] is its client side and fds[3] its backend
        // side, described by owners[1] = {3, true}.
        fds.push_back({mWakeFd, POLLIN, 0});
        fds.push_back({mListenFd, POLLIN, 0});
        for (auto& [id, c] : mConns) {
            // A stalled connection, or a finished one with nothing to write, is left out of the
            // poll: a hung-up socket would otherwise wake the loop at once, again and again.
            short ev = 0;
            if (!c->stalled) {
                if (!c->eof) ev |= POLLIN;
                if (!c->out.empty()) ev |= POLLOUT;
            }
            // poll ignores a negative descriptor; keeping the slot keeps `owners` in step with
            // `fds`.
            fds.push_back({ev ? c->fd : -1, ev, 0});
            owners.emplace_back(id, false);
            // The backend is polled even while the client is stalled; its replies gather in `out`
            // until the release.
            if (c->backendFd >= 0) {
                fds.push_back({c->backendFd, static_cast<short>(POLLIN | (c->backendOut.empty() ? 0 : POLLOUT)), 0});
                owners.emplace_back(id, true);
            }
        }
        lock.unlock();
        int r = poll(fds.data(), fds.size(), 1000);
        lock.lock();
        if (r < 0 && errno != EINTR) break;
        // After a timeout or a signal no socket is handled, but the top of the loop still looks at
        // the flags.
        if (r <= 0) continue;
        if (fds[0].revents) {
            // Resets the counter to zero; otherwise the eventfd would stay readable and poll would
            // return immediately from then on.
            uint64_t v;
            ssize_t n = read(mWakeFd, &v, sizeof(v));
            (void)n;
        }
        if (fds[1].revents & POLLIN) acceptAll();
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = mConns.find(owners[i - 2].first);
            // Another thread may have closed the connection during poll, or a handler may have
            // done so earlier in this pass.
            if (it == mConns.end() || it->second->closing) continue;
            Conn* c = it->second.get();
            bool backend = owners[i - 2].second;
            if (backend) {
                if (c->backendFd < 0) continue;
                if (fds[i].revents & POLLOUT) writeBackend(c);
                // poll reports hang-ups and errors without being asked; reading turns them into an
                // end of stream or an error code.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readBackend(c);
            } else {
                // The poll set was built before the lock was let go: a stall asked for meanwhile
                // holds the replies already queued as well.
                if (!c->stalled && (fds[i].revents & POLLOUT)) writeClient(c);
                if (!c->closing && !c->stalled && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    readClient(c);
                    if (!c->closing) processInput(c, lock);
                }
            }
        }
    }
}

// Takes all queued connections until accept4 fails, which relies on a non-blocking listening
// socket. The new ones enter the poll set on the next pass.
void FakeRespServer::acceptAll() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof(peer);
        int fd = accept4(mListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->id = mNextConnId++;
        c->fd = fd;
        // Unix peers have no port and keep 0.
        if (peer.ss_family == AF_INET) c->peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        // Set before the connection is first polled, so none of its requests can slip through.
        c->stalled = mStallNew;
        mConns[c->id] = std::move(c);
        ++mAccepted;
        mChanged.notify_all();
    }
}

void FakeRespServer::readClient(Conn* c) {
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            c->in.append(buf, n);
            c->unread = true;
            mBytesReceived[c->id] += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of stream or error: the client is gone (what it sent before is still served).
        c->closeAfterFlush = true;
        // Only the client's sending side may be shut, so replies still go out; POLLIN is dropped
        // because a socket at end of stream stays readable.
        c->eof = true;
        return;
    }
}

// Handles pipelined requests in one go and erases the consumed bytes once at the end. If `in`
// holds 24 bytes, a 14-byte PING and 10 bytes of a second one, `off` stops at 14 and the 10 bytes
// wait for more input. The loop condition is tested again after each dispatch because a handler
// may stall or close this very connection.
void FakeRespServer::processInput(Conn* c, std::unique_lock<std::mutex>& lock) {
    // Cleared before parsing, so that a stall() called by a handler below can set it again and the
    // remaining requests are picked up after the release.
    c->unread = false;
    size_t off = 0;
    while (!c->closing && !c->stalled && off < c->in.size()) {
        size_t used = 0;
        Request req;
        req.conn = c->id;
        std::string why;
        RespParse r = parseRequest(c->in.data() + off, c->in.size() - off, &used, &req.args, &why);
        if (r == RespParse::Incomplete) {
            off += used;  // blank lines
            break;
        }
        if (r == RespParse::Error) {
            // As a server would: report the protocol error and drop the connection.
            queueReply(c, respError("ERR Protocol error: " + why));
            c->closeAfterFlush = true;
            // After a malformed request there is no telling where the next one starts, so the rest
            // is dropped.
            off = c->in.size();
            break;
        }
        off += used;
        // dispatch() reads args[0], so an empty request must not reach it.
        if (req.args.empty()) continue;
        dispatch(c, std::move(req), lock);
    }
    c->in.erase(0, off);
    // An unfinished request at the end is discarded once the connection is due to close.
    if (c->closeAfterFlush) c->in.clear();
}

// The order of choice is newest matching rule, relay, default handler, default text, then an error
// naming the command.
void FakeRespServer::dispatch(Conn* c, Request req, std::unique_lock<std::mutex>& lock) {
    // Recorded before it is answered, so waitForRequest() can return while the reply is still on
    // its way.
    mRequests.push_back(req);
    mChanged.notify_all();
    const Rule* match = nullptr;
    for (auto it = mRules.rbegin(); it != mRules.rend(); ++it) {
        // Equal lengths turn the prefix test into a whole match.
        bool hit = it->exact ? it->args.size() == req.args.size() && startsWith(req.args, it->args)
                             : startsWith(req.args, it->args);
        if (hit) {
            match = &*it;
            break;
        }
    }
    std::string reply;
    Handler handler;
    if (match) {
        // Copied because erasing a Once rule leaves `match` dangling, and because other threads
        // may change the rules while the handler runs unlocked.
        reply = match->reply;
        handler = match->handler;
        if (match->times == Times::Once) {
            int id = match->id;
            mRules.erase(std::find_if(mRules.begin(), mRules.end(), [id](const Rule& r) { return r.id == id; }));
        }
    } else if (!mBackendHost.empty() || !mBackendUnix.empty()) {
        relay(c, req);
        return;
    } else if (mDefaultHandler) {
        handler = mDefaultHandler;
    } else if (!mDefaultReply.empty()) {
        reply = mDefaultReply;
    } else {
        reply = respError("ERR no rule for '" + req.args[0] + "'");
    }
    if (handler) {
        // The handler may call back into the server; the connection stays in the map meanwhile, as
        // only this thread erases connections.
        lock.unlock();
        reply = handler(req);
        lock.lock();
    }
    if (!reply.empty()) queueReply(c, reply);
}

bool FakeRespServer::connectBackend(Conn* c) {
    std::string error;
    c->backendFd = mBackendUnix.empty() ? connectTcp(mBackendHost, mBackendPort, kBackendConnectTimeout, &error)
                                        : connectUnix(mBackendUnix, kBackendConnectTimeout, &error);
    if (c->backendFd < 0) {
        fprintf(stderr, "FakeRespServer: relay connection %d: %s\n", c->id, error.c_str());
        return false;
    }
    // The read and send loops end on EAGAIN; a blocking socket would hang the server thread there.
    setNonBlocking(c->backendFd, true);
    if (!mBackendPassword.empty()) {
        // Queued before the caller adds its request, so AUTH goes out first. The matching discard
        // entry swallows its reply, and the next backend reply then lands on the request itself.
        c->backendOut += encodeCommand({"AUTH", mBackendPassword});
        c->pending.push_back(Pending{true, true, ""});
    }
    return true;
}

void FakeRespServer::relay(Conn* c, const Request& req) {
    if (c->backendFd < 0 && !connectBackend(c)) {
        queueReply(c, respError("ERR relay backend unavailable"));
        return;
    }
    c->backendOut += encodeCommand(req.args);
    // The data after a sync is not a plain sequence of replies, so no entry is queued for it.
    // Replies owed from before the sync are still parsed in turn, and pass-through begins once
    // they are delivered.
    if (isSyncCommand(req.command())) c->streaming = true;
    else if (!c->streaming) c->pending.push_back(Pending{true, false, ""});
    writeBackend(c);
}

// Parsing serves only to find where each reply ends; the raw bytes are what goes to the client. An
// incomplete reply stays in `backendIn` for the next read.
void FakeRespServer::readBackend(Conn* c) {
    char buf[kReadChunk];
    bool gone = false;
    for (;;) {
        ssize_t n = recv(c->backendFd, buf, sizeof(buf), 0);
        if (n > 0) {
            c->backendIn.append(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        gone = true;
        break;
    }
    size_t off = 0;
    while (!c->pending.empty() && off < c->backendIn.size()) {
        size_t used = 0;
        RespReply ignored;
        std::string why;
        RespParse r = parseResp(c->backendIn.data() + off, c->backendIn.size() - off, &used, &ignored, &why);
        if (r == RespParse::Incomplete) break;
        if (r == RespParse::Error) {
            fprintf(stderr, "FakeRespServer: relay connection %d: backend reply unreadable (%s); passing bytes on\n",
                    c->id, why.c_str());
            // Reply boundaries are lost at this point, so nothing can be matched any more;
            // emptying the list sends the rest through raw.
            c->pending.clear();
            break;
        }
        Pending& front = c->pending.front();
        if (front.discard) {
            c->pending.pop_front();
        } else {
            front.waiting = false;
            front.bytes.assign(c->backendIn, off, used);
        }
        off += used;
        // Needed after a discarded reply too: scripted replies may be queued right behind it.
        flushPending(c);
    }
    if (c->pending.empty()) {
        c->out.append(c->backendIn, off, std::string::npos);
        off = c->backendIn.size();
    }
    c->backendIn.erase(0, off);
    if (!c->stalled) writeClient(c);
    // Handled last, so that replies received together with the end of stream still reach the
    // client.
    if (gone) {
        // A proxy drops its client when the server side goes away.
        ::close(c->backendFd);
        c->backendFd = -1;
        // These answers can no longer come, and leaving them would keep closeAfterFlush from ever
        // taking effect.
        c->pending.clear();
        c->closeAfterFlush = true;
    }
}

// A scripted reply must not overtake relayed ones, so it joins `pending` while any answer is
// awaited. Otherwise it is written at once, without another poll pass, unless the connection is
// stalled.
void FakeRespServer::queueReply(Conn* c, const std::string& bytes) {
    if (c->closing) return;  // closed at once (perhaps by the handler that made the reply)
    if (c->pending.empty()) {
        c->out += bytes;
    } else {
        c->pending.push_back(Pending{false, false, bytes});
    }
    if (!c->stalled) writeClient(c);
}

// Stops at the first entry still waiting. For a relayed GET, a scripted PING and another relayed
// GET, the first backend answer releases two replies and the third stays, which keeps a waiting
// entry at the front.
void FakeRespServer::flushPending(Conn* c) {
    while (!c->pending.empty() && !c->pending.front().waiting) {
        c->out += c->pending.front().bytes;
        c->pending.pop_front();
    }
}

void FakeRespServer::writeClient(Conn* c) {
    if (!sendQueued(c->fd, &c->out)) c->closing = true;
}

// Losing the backend during a write closes the client at once, without flushing, unlike an end of
// stream seen in readBackend().
void FakeRespServer::writeBackend(Conn* c) {
    if (!sendQueued(c->backendFd, &c->backendOut)) c->closing = true;
}

// The loop calls this just before it erases the entry, as Conn does not close its descriptors
// itself.
void FakeRespServer::closeConn(Conn* c) {
    if (c->fd >= 0) ::close(c->fd);
    if (c->backendFd >= 0) ::close(c->backendFd);
    c->fd = c->backendFd = -1;
}

}  // namespace testsupport
