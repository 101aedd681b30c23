/*
 * Runs a TLS server on its own thread, one connection at a time, with a pipe as the stop signal.
 * start() loads the certificate, opens the pipe and the listening socket and then starts loop(),
 * which accepts a connection and either holds it (silent mode) or hands it to serve() for the
 * handshake and the discarding of data. Each wait goes through waitFd(), which also watches the
 * pipe, so stop() can end the thread wherever it is waiting. The results shared with the test
 * thread, mSeen and mAccepted, are guarded by mMutex.
 */
#include "tests/support/tls_listener.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/net.h"

namespace testsupport {

namespace {

// Records the indicated server name into the connection's Seen (the SSL object's app data).
int recordServerName(SSL* ssl, int* /*alert*/, void* /*arg*/) {
    // The app data points at the Seen that serve() keeps on its stack; it is null once the
    // handshake is over.
    auto* seen = static_cast<TlsListener::Seen*>(SSL_get_app_data(ssl));
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (seen != nullptr && name != nullptr) {
        seen->nameSent = true;
        seen->name = name;
    }
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsListener::TlsListener(Options options) : mOptions(std::move(options)) {}

TlsListener::~TlsListener() {
    stop();
    if (mCtx != nullptr) SSL_CTX_free(mCtx);
}

bool TlsListener::start() {
    if (mThread.joinable()) return false;
    if (!mOptions.silent && mCtx == nullptr) {
        mCtx = SSL_CTX_new(TLS_server_method());
        if (mCtx == nullptr ||
            SSL_CTX_use_certificate_chain_file(mCtx, mOptions.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(mCtx, mOptions.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            char err[256];
            ERR_error_string_n(ERR_get_error(), err, sizeof(err));
            fprintf(stderr, "TlsListener: cannot load %s / %s: %s\n", mOptions.certFile.c_str(),
                    mOptions.keyFile.c_str(), err);
            ERR_clear_error();
            return false;
        }
        SSL_CTX_set_tlsext_servername_callback(mCtx, recordServerName);
    }
    if (pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("TlsListener: pipe2");
        return false;
    }
    mListenFd = listenTcp(0, &mPort, true);
    if (mListenFd < 0) {
        fprintf(stderr, "TlsListener: cannot listen on 127.0.0.1\n");
        stop();
        return false;
    }
    mThread = std::thread([this] { loop(); });
    return true;
}

void TlsListener::stop() {
    if (mThread.joinable()) {
        char b = 'x';
        // The thread does not read this byte, so the pipe stays readable and later calls of
        // waitFd() fail too: serve() returns first, then loop() ends.
        ssize_t n = write(mStopPipe[1], &b, 1);
        (void)n;
        mThread.join();
    }
    // Touched after the join, when the listener thread can no longer add to it.
    for (int fd : mHeld) close(fd);
    mHeld.clear();
    for (int* fd : {&mListenFd, &mStopPipe[0], &mStopPipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::vector<TlsListener::Seen> TlsListener::seen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
}

size_t TlsListener::accepted() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

bool TlsListener::waitFd(int fd, bool write) {
    pollfd p[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {mStopPipe[0], POLLIN, 0}};
    for (;;) {
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The stop pipe is checked first, so a stop wins over a ready descriptor.
        if (r < 0 || (p[1].revents & POLLIN) != 0) return false;
        // An error or hang-up counts as ready as well; the caller's next call on fd then reports
        // it.
        if (p[0].revents != 0) return true;
    }
}

void TlsListener::loop() {
    while (waitFd(mListenFd, false)) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mAccepted++;
        }
        if (mOptions.silent) {
            mHeld.push_back(fd);
            continue;
        }
        serve(fd);
        close(fd);
    }
}

void TlsListener::serve(int fd) {
    Seen seen;
    SSL* ssl = SSL_new(mCtx);
    if (ssl == nullptr) return;
    SSL_set_app_data(ssl, &seen);
    SSL_set_fd(ssl, fd);
    bool stopped = false;
    for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) {
            seen.handshakeDone = true;
            break;
        }
        int e = SSL_get_error(ssl, rc);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !waitFd(fd, e == SSL_ERROR_WANT_WRITE)) {
            // Wanting I/O at this point means that waitFd() gave up, whereas another code is a
            // failed handshake; both are recorded with handshakeDone false.
            stopped = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            break;
        }
    }
    // SSL_get_error() also looks at the thread's error queue, so entries left here could spoil the
    // result of a later call.
    ERR_clear_error();
    SSL_set_app_data(ssl, nullptr);
    {
        // Recorded before the discard loop, so seen() shows the connection while it is still open.
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back(seen);
    }
    // Read and discard until the client closes or the listener stops.
    while (seen.handshakeDone && !stopped) {
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0) continue;
        int e = SSL_get_error(ssl, n);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !waitFd(fd, e == SSL_ERROR_WANT_WRITE)) break;
    }
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace testsupport
