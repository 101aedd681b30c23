// Buffered connection layer over socketpairs, loopback TCP and TLS (a self-signed certificate made
// with the openssl command, the far end an OpenSSL server driven by the test), and against a real
// redis-server. The event loop runs on the test thread; the far end is driven with blocking calls.
#include "runtime/io_layer.h"

#include <dirent.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/log.h"
#include "tests/support/captured_log.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// A self-signed RSA 2048 / SHA-256 certificate for 127.0.0.1 and the TLS contexts of both ends,
// made once per process in a private temporary directory.
class TlsMaterial {
public:
    static TlsMaterial& get() {
        static TlsMaterial m;
        return m;
    }
    bool ok() const { return mServer && mClient; }
    SSL_CTX* server() const { return mServer; }
    SSL_CTX* client() const { return mClient; }
    const std::string& certFile() const { return mCert; }
    const std::string& keyFile() const { return mKey; }

private:
    TlsMaterial() : mDir("fwt-tls") {
        if (!mDir.ok()) return;
        mCert = mDir.file("cert.pem");
        mKey = mDir.file("key.pem");
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                          mKey + " -out " + mCert + " >" + mDir.file("openssl.log") + " 2>&1";
        if (system(cmd.c_str()) != 0) return;
        SSL_CTX* server = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(server, mCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(server, mKey.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(server);
            return;
        }
        // The far end reads a close without close_notify as a plain end of stream.
        SSL_CTX_set_options(server, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(client, mCert.c_str(), nullptr) != 1) {
            SSL_CTX_free(server);
            SSL_CTX_free(client);
            return;
        }
        mServer = server;
        mClient = client;
    }
    ~TlsMaterial() {
        SSL_CTX_free(mServer);
        SSL_CTX_free(mClient);
    }
    testsupport::TempDir mDir;
    std::string mCert, mKey;
    SSL_CTX* mServer = nullptr;
    SSL_CTX* mClient = nullptr;
};

enum class Transport { SocketPair, Tcp, Tls };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
        case Transport::SocketPair:
            return "SocketPair";
        case Transport::Tcp:
            return "Tcp";
        case Transport::Tls:
            return "Tls";
    }
    return "Unknown";
}

// Loopback TCP connection: `client` connected to a fresh listener, `server` the accepted end.
bool tcpPair(int* client, int* server, uint16_t* serverPort) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bool ok = bind(lfd, (sockaddr*)&a, sizeof(a)) == 0 && listen(lfd, 1) == 0 &&
              getsockname(lfd, (sockaddr*)&a, &len) == 0;
    int c = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && c >= 0 && connect(c, (sockaddr*)&a, sizeof(a)) == 0;
    int s = ok ? accept(lfd, nullptr, nullptr) : -1;
    close(lfd);
    if (!ok || s < 0) {
        if (c >= 0) close(c);
        return false;
    }
    *client = c;
    *server = s;
    *serverPort = ntohs(a.sin_port);
    return true;
}

// Both ends of one connection. `local` goes to the layer (non-blocking, with `localSsl` for TLS);
// `peer` is the far end, driven by the test with blocking calls.
struct Pair {
    Transport transport = Transport::SocketPair;
    int local = -1;
    int peer = -1;
    uint16_t peerPort = 0;
    SSL* localSsl = nullptr;
    SSL* peerSsl = nullptr;

    ~Pair() {
        if (peerSsl) SSL_free(peerSsl);
        if (peer >= 0) close(peer);
    }

    bool open(Transport t) {
        transport = t;
        if (t == Transport::SocketPair) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
            local = sv[0];
            peer = sv[1];
        } else if (!tcpPair(&local, &peer, &peerPort)) {
            return false;
        }
        if (t == Transport::Tls && !handshake()) return false;
        return evutil_make_socket_nonblocking(local) == 0;
    }

    bool handshake() {
        TlsMaterial& m = TlsMaterial::get();
        if (!m.ok()) return false;
        peerSsl = SSL_new(m.server());
        SSL_set_fd(peerSsl, peer);
        std::atomic<int> accepted{0};
        std::thread server([&] { accepted = SSL_accept(peerSsl); });
        localSsl = SSL_new(m.client());
        SSL_set_fd(localSsl, local);
        int connected = SSL_connect(localSsl);
        server.join();
        return connected == 1 && accepted == 1;
    }

    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            int n = peerSsl ? SSL_write(peerSsl, bytes.data() + done, (int)(bytes.size() - done))
                            : (int)::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }

    // Blocking read of up to `cap` bytes; 0 at the end of the stream, -1 on an error.
    long recv(char* buf, size_t cap) {
        if (!peerSsl) return (long)::recv(peer, buf, cap, 0);
        int n = SSL_read(peerSsl, buf, (int)cap);
        if (n > 0) return n;
        return SSL_get_error(peerSsl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    // `n` bytes, or fewer when the stream ends or fails first.
    std::string recvExactly(size_t n) {
        std::string got;
        char buf[256];
        while (got.size() < n) {
            long r = recv(buf, std::min(sizeof(buf), n - got.size()));
            if (r <= 0) break;
            got.append(buf, (size_t)r);
        }
        return got;
    }

    // Everything until the end of the stream; false on an error.
    bool recvAll(std::string* out) {
        char buf[65536];
        for (;;) {
            long n = recv(buf, sizeof(buf));
            if (n == 0) return true;
            if (n < 0) return false;
            out->append(buf, (size_t)n);
        }
    }

    // An orderly close (with close_notify for TLS).
    void closePeer() {
        if (peerSsl) SSL_shutdown(peerSsl);
        close(peer);
        peer = -1;
    }

    // The far end's transport closes with no TLS close_notify (a peer process that died).
    void dropPeer() {
        close(peer);
        peer = -1;
    }

    // Unblocks a far end that is stuck in a read on another thread (failure paths).
    void abortPeer() { shutdown(peer, SHUT_RDWR); }

    // A connection reset (TCP only): linger 0, then close.
    void resetPeer() {
        linger lg{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(peer);
        peer = -1;
    }

    // Waits until the local end has bytes to read in the kernel.
    bool localReadable() {
        pollfd p{local, POLLIN, 0};
        return poll(&p, 1, 10000) == 1;
    }
};

// The owner of a record: records its callbacks; `onRead` runs inside cb_on_read.
struct Owner {
    std::vector<std::string> events;
    std::vector<uint32_t> reads;
    uint64_t reported = 0;
    std::function<void(io_conn*, uint32_t)> onRead;

    static Owner* of(io_conn* c) { return static_cast<Owner*>(c->ctx); }
    static io_conn_callbacks callbacks() {
        io_conn_callbacks cbs{};
        cbs.cb_connect_failed = [](void* ctx) { static_cast<Owner*>(ctx)->events.push_back("connect_failed"); };
        cbs.cb_on_close = [](io_conn* c) { of(c)->events.push_back("close"); };
        cbs.cb_on_reset = [](io_conn* c) { of(c)->events.push_back("reset"); };
        cbs.cb_on_read = [](io_conn* c, uint32_t n) {
            Owner* o = of(c);
            o->reads.push_back(n);
            o->reported += n;
            if (o->onRead) o->onRead(c, n);
        };
        return cbs;
    }
};

bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

size_t openDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::string pattern(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Runs `base` until `cond` holds, at most `deadline`.
bool pumpBase(event_base* base, const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s) {
    return testsupport::waitFor(
        [&] {
            event_base_loop(base, EVLOOP_NONBLOCK);
            return cond();
        },
        deadline, 1ms);
}

class IoLayerBase {
protected:
    void setUpBase(Transport t) {
        mBase = event_base_new();
        ASSERT_NE(mBase, nullptr);
        ASSERT_TRUE(mPair.open(t));
    }
    void tearDownBase() {
        if (mPair.local >= 0 && !mHanded) close(mPair.local);
        if (mPair.localSsl && !mHanded) SSL_free(mPair.localSsl);
        event_base_free(mBase);
    }

    // A record with a bufferevent over the local end; the layer then owns socket and TLS object.
    io_conn* open(const char* name = "test-conn", Owner* owner = nullptr) {
        io_conn_callbacks cbs = Owner::callbacks();
        io_conn* c = conn_new(mPair.local, owner ? owner : &mOwner, name, &cbs);
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        int r = mPair.localSsl ? conn_create_ssl_bufferevent(c, mBase, mPair.local, mPair.localSsl)
                               : conn_create_bufferevent(c, mBase, mPair.local);
        EXPECT_EQ(r, 0);
        mHanded = true;
        return c;
    }

    // Runs the loop until `cond` holds, at most `deadline`.
    bool pump(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s) {
        return pumpBase(mBase, cond, deadline);
    }

    // One pass of the loop over whatever is ready now.
    void spin(int passes = 20) {
        for (int i = 0; i < passes; ++i) event_base_loop(mBase, EVLOOP_NONBLOCK);
    }

    bool released() const { return !fdIsOpen(mPair.local); }

    // After a pending close: the far end reads to the end of the stream on its own thread while
    // the loop runs until the record is released; true when both ended cleanly.
    bool readUntilReleased(std::string* received) {
        std::atomic<bool> done{false};
        bool clean = false;
        std::thread reader([&] {
            clean = mPair.recvAll(received);
            done = true;
        });
        bool ok = pump([&] { return done && released(); }, 30s);
        if (!ok) mPair.abortPeer();
        reader.join();
        return ok && clean;
    }

    event_base* mBase = nullptr;
    Pair mPair;
    Owner mOwner;
    bool mHanded = false;
};

class IoLayer : public IoLayerBase, public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { setUpBase(GetParam()); }
    void TearDown() override { tearDownBase(); }
};

TEST_P(IoLayer, RecordsTheAddressesOfBothEnds) {
    io_conn* c = open("a-name-that-is-rather-long-and-is-cut-at-one-hundred-and-twenty-seven-characters-"
                      "a-name-that-is-rather-long-and-is-cut-at-one-hundred-and-twenty-seven");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(strlen(io_conn_name(c)), 127u);
    EXPECT_EQ(io_conn_fd(c), mPair.local);
    EXPECT_TRUE(c->flags & CONN_FLAG_CONNECTED);
    EXPECT_EQ((c->flags & CONN_FLAG_SSL) != 0, GetParam() == Transport::Tls);
    EXPECT_STREQ(io_conn_description(c), "");
    if (GetParam() == Transport::SocketPair) {
        EXPECT_STREQ(io_conn_local_addr(c), "");
        EXPECT_EQ(io_conn_local_port(c), 0);
        EXPECT_EQ(io_conn_remote_port(c), 0);
    } else {
        EXPECT_STREQ(io_conn_local_addr(c), "127.0.0.1");
        EXPECT_STREQ(io_conn_remote_addr(c), "127.0.0.1");
        EXPECT_NE(io_conn_local_port(c), 0);
        EXPECT_EQ(io_conn_remote_port(c), mPair.peerPort);
    }
    io_conn_set_name(c, "renamed");
    EXPECT_STREQ(io_conn_name(c), "renamed");
    EXPECT_EQ(io_conn_name(nullptr), nullptr);
    conn_free(c);
    EXPECT_TRUE(released());
    EXPECT_TRUE(mOwner.events.empty());
}

TEST_P(IoLayer, UnparsedBytesAreNotReportedAgain) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    // The owner parses all but the last 10 bytes it has.
    mOwner.onRead = [](io_conn* conn, uint32_t) {
        evbuffer* in = io_get_read_buf(conn);
        size_t len = evbuffer_get_length(in);
        if (len > 10) evbuffer_drain(in, len - 10);
    };
    ASSERT_TRUE(mPair.send(pattern(30)));
    ASSERT_TRUE(pump([&] { return mOwner.reported >= 30; }));
    EXPECT_EQ(mOwner.reported, 30u);
    EXPECT_EQ(io_conn_available_read_bytes(c), 10u);

    mOwner.onRead = nullptr;
    ASSERT_TRUE(mPair.send("12345"));
    ASSERT_TRUE(pump([&] { return mOwner.reported >= 35; }));
    spin();
    EXPECT_EQ(mOwner.reported, 35u);
    EXPECT_EQ(mOwner.reads.back(), 5u);
    EXPECT_EQ(io_conn_available_read_bytes(c), 15u);

    // Bytes written by the owner reach the far end.
    ASSERT_EQ(io_write(c, "pong", 4), 0);
    evbuffer* more = evbuffer_new();
    evbuffer_add(more, "!!", 2);
    ASSERT_EQ(io_write_buffer(c, more), 0);
    EXPECT_EQ(evbuffer_get_length(more), 0u);
    evbuffer_free(more);
    ASSERT_TRUE(pump([&] { return io_conn_pending_write_bytes(c) == 0; }));
    EXPECT_EQ(mPair.recvExactly(6), "pong!!");
    conn_free(c);
    EXPECT_TRUE(mOwner.events.empty());
}

TEST_P(IoLayer, HeldReadsDeliverNothingUntilResumed) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(io_is_conn_hold_read(c));
    io_hold_read(c);
    EXPECT_TRUE(io_is_conn_hold_read(c));
    ASSERT_TRUE(mPair.send(pattern(20)));
    ASSERT_TRUE(mPair.localReadable());
    spin();
    EXPECT_TRUE(mOwner.reads.empty());
    EXPECT_EQ(io_conn_available_read_bytes(c), 0u);

    io_resume_read(c);
    EXPECT_FALSE(io_is_conn_hold_read(c));
    ASSERT_TRUE(pump([&] { return mOwner.reported >= 20; }));
    EXPECT_EQ(mOwner.reported, 20u);
    conn_free(c);
}

TEST_P(IoLayer, OrderlyPeerCloseCallsCloseAndReleases) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    mPair.closePeer();
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, std::vector<std::string>{"close"});
}

// Over TLS the close comes without close_notify, which OpenSSL reports as an error of its own:
// still an end of stream, not a reset.
TEST_P(IoLayer, PeerCloseWithoutTlsShutdownIsAnEndOfStream) {
    testsupport::CapturedLog log;
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    mPair.dropPeer();
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, std::vector<std::string>{"close"});
    EXPECT_TRUE(log.contains("closed by peer")) << log.contents();
}

TEST_P(IoLayer, ResetCallsResetThenClose) {
    if (GetParam() == Transport::SocketPair) GTEST_SKIP() << "a socketpair cannot be reset";
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    mPair.resetPeer();
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, (std::vector<std::string>{"reset", "close"}));
}

// The far end reads everything the owner queued before its close, then the end of the stream;
// bytes that arrive while the close is pending are never reported.
TEST_P(IoLayer, CloseAfterDrainDeliversEveryPendingByte) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(mPair.send("late bytes"));
    const std::string payload = pattern(8 << 20);
    ASSERT_EQ(io_write(c, payload.data(), payload.size()), 0);
    io_close(c, false);
    EXPECT_TRUE(c->flags & CONN_FLAG_CLOSE_PENDING);
    EXPECT_FALSE(c->flags & CONN_FLAG_CLOSED);

    std::string received;
    ASSERT_TRUE(readUntilReleased(&received));
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
    EXPECT_TRUE(mOwner.reads.empty());
    EXPECT_TRUE(mOwner.events.empty());
}

TEST_P(IoLayer, CloseWithNothingPendingIsImmediate) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    io_close(c, false);
    EXPECT_TRUE(c->flags & CONN_FLAG_CLOSED);
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_TRUE(mOwner.events.empty()) << ::testing::PrintToString(mOwner.events);
    char buf[8];
    EXPECT_EQ(mPair.recv(buf, sizeof(buf)), 0);
}

// Reads held, then closed at once: the layer still gets the event that ends the connection and
// gives the descriptor back.
TEST_P(IoLayer, ImmediateCloseWithReadsHeldFreesTheDescriptor) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    size_t before = openDescriptors();
    io_hold_read(c);
    ASSERT_TRUE(mPair.send(pattern(100)));
    ASSERT_TRUE(mPair.localReadable());
    spin();
    io_close(c, true);
    EXPECT_TRUE(c->flags & CONN_FLAG_CLOSED);
    ASSERT_TRUE(pump([&] { return openDescriptors() == before - 1; }));
    EXPECT_TRUE(released());
    EXPECT_TRUE(mOwner.reads.empty());
    // The owner closed it: it is told nothing more.
    EXPECT_TRUE(mOwner.events.empty()) << ::testing::PrintToString(mOwner.events);
}

// The owner gives the record up from inside its own read callback (as a draining syncer does at a
// request boundary): the release waits for the callback to return, and nothing follows it.
TEST_P(IoLayer, FreeInsideReadCallbackIsDeferred) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    bool stillOpenInside = false;
    mOwner.onRead = [&](io_conn* conn, uint32_t) {
        conn_free(conn);
        stillOpenInside = fdIsOpen(mPair.local) && conn->bev != nullptr;
    };
    ASSERT_TRUE(mPair.send("x"));
    ASSERT_TRUE(pump([&] { return !mOwner.reads.empty(); }));
    EXPECT_TRUE(stillOpenInside);
    EXPECT_TRUE(released());
    mPair.closePeer();
    spin();
    EXPECT_TRUE(mOwner.events.empty());
    EXPECT_EQ(mOwner.reads.size(), 1u);
}

// A peer that streams: one read callback takes everything already queued on a plain socket, not
// libevent's 4 KiB per readiness event; the bytes arrive whole and in order, and the end of the
// stream that follows them is still reported as a close.
TEST_P(IoLayer, OneReadTakesWhatIsQueuedAndTheEndStillFollows) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    const std::string payload = pattern(48 * 1024);
    ASSERT_TRUE(mPair.send(payload));
    if (GetParam() != Transport::Tls) {
        int queued = 0;
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return ioctl(mPair.local, FIONREAD, &queued) == 0 && queued == (int)payload.size(); }, 10s, 1ms));
    }
    std::string got;
    mOwner.onRead = [&](io_conn* conn, uint32_t) {
        evbuffer* in = io_get_read_buf(conn);
        size_t len = evbuffer_get_length(in);
        std::string chunk(len, '\0');
        evbuffer_remove(in, &chunk[0], len);
        got += chunk;
    };
    ASSERT_TRUE(pump([&] { return got.size() >= payload.size(); }));
    EXPECT_TRUE(got == payload);
    if (GetParam() != Transport::Tls) {
        EXPECT_EQ(mOwner.reads.size(), 1u);
        EXPECT_EQ(mOwner.reads.front(), payload.size());
    }
    mPair.closePeer();
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, std::vector<std::string>{"close"});
}

// io_send and io_send_buffer: on a plain socket with nothing queued the bytes leave before the
// loop runs again; behind queued bytes they wait their turn, so the far end reads everything in
// the order it was written.
TEST_P(IoLayer, SendWritesAtOnceOrQueuesBehindWhatIsPending) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(io_send(c, "now", 3), 0);
    evbuffer* more = evbuffer_new();
    evbuffer_add(more, "+buf", 4);
    ASSERT_EQ(io_send_buffer(c, more), 0);
    EXPECT_EQ(evbuffer_get_length(more), 0u);
    if (GetParam() != Transport::Tls) {
        EXPECT_EQ(io_conn_pending_write_bytes(c), 0u);
        EXPECT_EQ(mPair.recvExactly(7), "now+buf");
    }

    // More than the socket takes at once is queued; what is sent after it follows it.
    const std::string payload = pattern(8 << 20);
    ASSERT_EQ(io_send(c, payload.data(), payload.size()), 0);
    EXPECT_GT(io_conn_pending_write_bytes(c), 0u);
    ASSERT_EQ(io_send(c, "tail", 4), 0);
    evbuffer_add(more, "+end", 4);
    ASSERT_EQ(io_send_buffer(c, more), 0);
    evbuffer_free(more);
    io_close(c, false);
    std::string received;
    ASSERT_TRUE(readUntilReleased(&received));
    std::string expected = (GetParam() == Transport::Tls ? std::string("now+buf") : std::string()) + payload + "tail+end";
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(mOwner.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, IoLayer,
                         ::testing::Values(Transport::SocketPair, Transport::Tcp, Transport::Tls), transportName);

// After io_close, immediate or pending, the owner hears nothing more of the record, whatever the far
// end does meanwhile, and the layer releases the record by itself. An owner freed right after its
// close (also one that closed inside its own read callback) is never called: a callback would read
// freed memory, which AddressSanitizer reports.
enum class PeerEnd { Close, Drop, Reset };
enum class OwnerFate { Kept, FreedAfterClose, ClosesInReadThenFreed };

struct CloseCase {
    Transport transport;
    bool immediate;
    PeerEnd peer;
    OwnerFate owner;
};

std::string closeCaseName(const CloseCase& k) {
    static const char* const transports[] = {"socketpair", "tcp", "tls"};
    static const char* const peers[] = {"peer closes", "peer drops without TLS shutdown", "peer resets"};
    static const char* const owners[] = {"owner kept", "owner freed after the close",
                                         "closed inside its read callback, owner freed"};
    return std::string(transports[(int)k.transport]) + ", " + (k.immediate ? "immediate" : "pending") + ", " +
           peers[(int)k.peer] + ", " + owners[(int)k.owner];
}

class CloseRig : public IoLayerBase {
public:
    void run(const CloseCase& k) {
        setUpBase(k.transport);
        if (::testing::Test::HasFatalFailure()) return;
        auto owner = std::make_unique<Owner>();
        io_conn* c = open("closing", owner.get());
        ASSERT_NE(c, nullptr);
        // A pending close waits for this much output, which the far end never reads.
        const std::string payload = pattern(8 << 20);
        uint32_t flagsAfterClose = 0;
        auto closeIt = [&](io_conn* conn) {
            if (!k.immediate) {
                ASSERT_EQ(io_write(conn, payload.data(), payload.size()), 0);
            }
            io_close(conn, k.immediate);
            flagsAfterClose = conn->flags;
        };
        if (k.owner == OwnerFate::ClosesInReadThenFreed) {
            owner->onRead = [&](io_conn* conn, uint32_t) { closeIt(conn); };
            ASSERT_TRUE(mPair.send("x"));
            ASSERT_TRUE(pump([&] { return flagsAfterClose != 0; }));
        } else {
            closeIt(c);
        }
        EXPECT_TRUE(flagsAfterClose & (k.immediate ? CONN_FLAG_CLOSED : CONN_FLAG_CLOSE_PENDING)) << flagsAfterClose;
        if (k.owner != OwnerFate::Kept) owner.reset();
        switch (k.peer) {
            case PeerEnd::Close:
                mPair.closePeer();
                break;
            case PeerEnd::Drop:
                mPair.dropPeer();
                break;
            case PeerEnd::Reset:
                mPair.resetPeer();
                break;
        }
        EXPECT_TRUE(pump([&] { return released(); }));
        spin();
        if (owner) {
            EXPECT_TRUE(owner->events.empty()) << ::testing::PrintToString(owner->events);
            EXPECT_TRUE(owner->reads.empty());
        }
    }
    ~CloseRig() {
        if (mBase) tearDownBase();
    }
};

TEST(IoLayerClose, NoOwnerCallbackAfterCloseAndTheLayerReleases) {
    std::vector<CloseCase> cases;
    for (Transport t : {Transport::SocketPair, Transport::Tcp, Transport::Tls})
        for (bool immediate : {true, false})
            for (PeerEnd p : {PeerEnd::Close, PeerEnd::Drop, PeerEnd::Reset})
                for (OwnerFate o : {OwnerFate::Kept, OwnerFate::FreedAfterClose, OwnerFate::ClosesInReadThenFreed}) {
                    // A socketpair cannot be reset; without TLS a drop is a close.
                    if (p == PeerEnd::Reset && t == Transport::SocketPair) continue;
                    if (p == PeerEnd::Drop && t != Transport::Tls) continue;
                    cases.push_back({t, immediate, p, o});
                }
    for (const CloseCase& k : cases) {
        SCOPED_TRACE(closeCaseName(k));
        CloseRig rig;
        rig.run(k);
    }
}

// Over a socketpair. Errors raised while a callback of the same record runs: a plain bufferevent
// runs its event callback synchronously, so the error is raised from inside cb_on_read.
class IoLayerPlain : public IoLayerBase, public ::testing::Test {
protected:
    void SetUp() override { setUpBase(Transport::SocketPair); }
    void TearDown() override { tearDownBase(); }

    static void raiseError(io_conn* c) {
        errno = ECONNRESET;
        bufferevent_trigger_event(c->bev, BEV_EVENT_ERROR | BEV_EVENT_READING, 0);
    }
};

TEST_F(IoLayerPlain, ErrorDuringReadCallbackIsReleasedAfterIt) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    uint32_t preemptSeen = 0;
    bool aliveAfterError = false;
    mOwner.onRead = [&](io_conn* conn, uint32_t) {
        mOwner.events.push_back("read");
        preemptSeen = conn->preempt;
        raiseError(conn);
        aliveAfterError = conn->bev != nullptr && fdIsOpen(mPair.local);
        mOwner.events.push_back("read-end");
    };
    ASSERT_TRUE(mPair.send("x"));
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(preemptSeen, 1u);
    EXPECT_TRUE(aliveAfterError);
    EXPECT_EQ(mOwner.events, (std::vector<std::string>{"read", "reset", "read-end", "close"}));
}

TEST_F(IoLayerPlain, ImmediateCloseAfterNestedErrorSuppressesClose) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    mOwner.onRead = [&](io_conn* conn, uint32_t) {
        raiseError(conn);
        io_close(conn, true);
    };
    ASSERT_TRUE(mPair.send("x"));
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, std::vector<std::string>{"reset"});
}

TEST_F(IoLayerPlain, FreeInsideResetCallbackReleasesOnce) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    c->cbs.cb_on_reset = [](io_conn* conn) {
        Owner::of(conn)->events.push_back("reset");
        conn_free(conn);
    };
    mOwner.onRead = [&](io_conn* conn, uint32_t) { raiseError(conn); };
    ASSERT_TRUE(mPair.send("x"));
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, std::vector<std::string>{"reset"});
}

TEST_F(IoLayerPlain, ErrorWithoutSystemErrorCountsAsEndOfFile) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    mOwner.onRead = [&](io_conn* conn, uint32_t) {
        errno = 0;
        bufferevent_trigger_event(conn->bev, BEV_EVENT_ERROR | BEV_EVENT_READING, 0);
    };
    ASSERT_TRUE(mPair.send("x"));
    ASSERT_TRUE(pump([&] { return released(); }));
    EXPECT_EQ(mOwner.events, std::vector<std::string>{"close"});
}

TEST_F(IoLayerPlain, RecordWithoutBufferevent) {
    io_conn_callbacks cbs = Owner::callbacks();
    io_conn* c = conn_new(mPair.local, &mOwner, "bare", &cbs);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(CONN_IS_ALIVE(c));
    EXPECT_EQ(io_conn_fd(c), -1);
    EXPECT_EQ(io_write(c, "x", 1), -1);
    EXPECT_EQ(io_conn_available_read_bytes(c), 0u);
    io_hold_read(c);
    EXPECT_FALSE(io_is_conn_hold_read(c));
    io_resume_read(c);
    io_resume_read(nullptr);
    io_close(nullptr, true);
    conn_free(nullptr);
    conn_free(c);
    // Without a bufferevent the socket stays the caller's.
    EXPECT_TRUE(fdIsOpen(mPair.local));
}

TEST_F(IoLayerPlain, CleanupKeepsTheRecord) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    conn_cleanup(c);
    EXPECT_FALSE(CONN_IS_ALIVE(c));
    EXPECT_TRUE(released());
    EXPECT_STREQ(io_conn_name(c), "test-conn");
    conn_free(c);
}

// The warning is rate-limited process-wide, so only one test closes twice.
TEST_F(IoLayerPlain, SecondCloseWarnsOnceAndChangesNothing) {
    testsupport::CapturedLog log(LVL_INFO);
    io_conn* c = open("twice");
    ASSERT_NE(c, nullptr);
    const std::string payload = pattern(8 << 20);
    ASSERT_EQ(io_write(c, payload.data(), payload.size()), 0);
    io_close(c, false);
    uint32_t flags = c->flags;
    io_close(c, true);
    io_close(c, false);
    EXPECT_EQ(c->flags, flags);
    const std::string line = "Attempt to close a connection when it was already closed. Second close action is "
                             "canceled. Connection details: twice , c->flags = 18, memory address {";
    EXPECT_EQ(log.count(line), 1u) << log.contents();
    EXPECT_EQ(log.count("calls:"), 1u) << "written once per second at most";

    // The pending close still completes.
    std::string received;
    std::thread reader([&] { mPair.recvAll(&received); });
    bool ok = pump([&] { return released(); }, 30s);
    if (!ok) mPair.abortPeer();
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(received.size(), payload.size());
}

// Against a real redis-server, plain and over TLS: the socket and the TLS session come from a
// blocking connection that was set up first, as a shard syncer's do.
class IoLayerRedis : public ::testing::TestWithParam<bool> {};

TEST_P(IoLayerRedis, PipelinedCommandsAndRepliesThenPeerClose) {
    const bool tls = GetParam();
    TlsMaterial& m = TlsMaterial::get();
    ASSERT_TRUE(m.ok());
    testsupport::RedisServer::Options o;
    if (tls) {
        o.tls = true;
        o.tlsCertFile = m.certFile();
        o.tlsKeyFile = m.keyFile();
        o.tlsCaFile = m.certFile();
    }
    testsupport::RedisServer server(o);
    ASSERT_TRUE(server.start());

    redisContext* rc = redisConnect("127.0.0.1", tls ? server.tlsPort() : server.port());
    ASSERT_TRUE(rc != nullptr && rc->err == 0);
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(m.client());
        if (redisInitiateSSL(rc, ssl) != REDIS_OK) {
            redisFree(rc);
            FAIL() << "TLS handshake with the server failed";
        }
        SSL_up_ref(ssl);  // the layer's reference; the context drops its own
    }
    int fd = redisFreeKeepFd(rc);
    ASSERT_EQ(evutil_make_socket_nonblocking(fd), 0);

    event_base* base = event_base_new();
    Owner owner;
    size_t oks = 0;
    owner.onRead = [&](io_conn* c, uint32_t) {
        evbuffer* in = io_get_read_buf(c);
        char reply[5];
        while (evbuffer_get_length(in) >= 5) {
            evbuffer_remove(in, reply, 5);
            if (memcmp(reply, "+OK\r\n", 5) == 0) ++oks;
        }
    };
    io_conn_callbacks cbs = Owner::callbacks();
    io_conn* c = conn_new(fd, &owner, "redis", &cbs);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(tls ? conn_create_ssl_bufferevent(c, base, fd, ssl) : conn_create_bufferevent(c, base, fd), 0);
    EXPECT_EQ(io_conn_remote_port(c), tls ? server.tlsPort() : server.port());

    const int n = 2000;
    evbuffer* out = evbuffer_new();
    for (int i = 0; i < n; ++i) {
        std::string k = "key:" + std::to_string(i), v = "value:" + std::to_string(i);
        evbuffer_add_printf(out, "*3\r\n$3\r\nSET\r\n$%zu\r\n%s\r\n$%zu\r\n%s\r\n", k.size(), k.c_str(),
                            v.size(), v.c_str());
    }
    ASSERT_EQ(io_write_buffer(c, out), 0);
    evbuffer_free(out);
    ASSERT_TRUE(pumpBase(base, [&] { return oks == (size_t)n; }));
    EXPECT_EQ(owner.reported, 5u * n);
    EXPECT_EQ(server.command({"GET", "key:1999"}).str, "value:1999");

    // QUIT: the server answers and closes; the layer reports the close and frees everything.
    ASSERT_EQ(io_write(c, "*1\r\n$4\r\nQUIT\r\n", 14), 0);
    ASSERT_TRUE(pumpBase(base, [&] { return !owner.events.empty() && owner.events.back() == "close"; }));
    EXPECT_EQ(oks, (size_t)n + 1);
    EXPECT_FALSE(fdIsOpen(fd));
    event_base_free(base);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, IoLayerRedis, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

// Cross-thread: the held bit is read by another thread while the record's thread holds, resumes
// and reads (the detailed report of a shard syncer reads it from the manager's thread).
class IoLayerThreaded : public IoLayerBase, public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { setUpBase(GetParam()); }
    void TearDown() override { tearDownBase(); }
};

TEST_P(IoLayerThreaded, HeldBitIsReadFromAnotherThread) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> heldSeen{0};
    std::thread observer([&] {
        while (!stop) heldSeen += io_is_conn_hold_read(c) ? 1 : 0;
    });
    for (int i = 0; i < 200; ++i) {
        io_hold_read(c);
        spin(1);
        io_resume_read(c);
        ASSERT_TRUE(mPair.send("ab"));
        spin(1);
    }
    ASSERT_TRUE(pump([&] { return mOwner.reported >= 400; }));
    stop = true;
    observer.join();
    EXPECT_EQ(mOwner.reported, 400u);
    conn_free(c);
}

TEST_P(IoLayerThreaded, DrainWithFarEndOnItsOwnThread) {
    io_conn* c = open();
    ASSERT_NE(c, nullptr);
    std::string received;
    std::thread reader([&] { mPair.recvAll(&received); });
    const std::string payload = pattern(1 << 20);
    for (size_t off = 0; off < payload.size(); off += 4096) ASSERT_EQ(io_write(c, payload.data() + off, 4096), 0);
    io_close(c, false);
    bool ok = pump([&] { return released(); }, 30s);
    if (!ok) mPair.abortPeer();
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(received == payload);
}

INSTANTIATE_TEST_SUITE_P(Transports, IoLayerThreaded,
                         ::testing::Values(Transport::SocketPair, Transport::Tcp, Transport::Tls), transportName);

}  // namespace
