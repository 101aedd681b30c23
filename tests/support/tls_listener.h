// A small TLS server for tests on a free 127.0.0.1 port: it completes TLS handshakes with a given
// server certificate and records, for each connection, the server name the client indicated (if
// any) and whether the handshake completed; after a handshake it reads and discards until the
// client closes. In silent mode it accepts connections and never answers, for clients that must
// not wait for ever. One connection is served at a time, on the listener's own thread; the test
// thread starts and stops it, and seen() may be called from any thread.
#pragma once

#include <openssl/ossl_typ.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TlsListener {
public:
    struct Options {
        std::string certFile, keyFile;  // the server's certificate and key (not needed when silent)
        bool silent = false;            // accept, then never read or write
    };
    // What one connection showed.
    struct Seen {
        bool nameSent = false;  // the client indicated a server name
        std::string name;       // that name
        bool handshakeDone = false;
    };

    explicit TlsListener(Options options);
    ~TlsListener();
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    // Listens and starts the thread; false (reason on stderr) on failure.
    bool start();
    // Stops the thread and closes every connection (a waiting client sees the close). Idempotent.
    void stop();

    int port() const { return mPort; }
    // One entry per connection whose handshake ended (completed or failed), in order. Thread-safe.
    std::vector<Seen> seen() const;
    // Connections accepted so far (silent mode included). Thread-safe.
    size_t accepted() const;

private:
    void loop();
    void serve(int fd);
    // Waits until `fd` is ready for reading (or writing); false when stop() was asked.
    bool waitFd(int fd, bool write);

    Options mOptions;
    SSL_CTX* mCtx = nullptr;
    int mListenFd = -1;
    int mStopPipe[2] = {-1, -1};
    int mPort = 0;
    std::thread mThread;
    std::vector<int> mHeld;  // silent mode: accepted and held; listener thread only

    mutable std::mutex mMutex;  // guards what follows
    std::vector<Seen> mSeen;
    size_t mAccepted = 0;
};

}  // namespace testsupport
