/*
 * Each socket is created close-on-exec and then bound, made to listen or connected; when a later
 * step fails, it is closed before -1 is returned. Both connect functions end in
 * connectWithDeadline, which takes over the descriptor they opened. Where port 0 is passed, the
 * kernel picks the port and boundPortOf reads it back from the socket. Failures of the connects
 * are put into words by setError from errno, so errno has to be intact when it runs.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Port and address go in network byte order. Port 0 leaves the choice to the kernel at bind time.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int boundPortOf(int fd) {
    sockaddr_in a{};
    socklen_t alen = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) return 0;
    return ntohs(a.sin_port);
}

// False when the path and its terminating NUL do not fit sun_path: with the 108 bytes Linux gives
// it, 107 characters pass and 108 do not. Without the check the copy below would run past the
// array.
bool fillUnix(const std::string& path, sockaddr_un* a) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof(a->sun_path)) return false;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Call this before close() or anything else that may overwrite errno.
void setError(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
}

// Connects a fresh socket with a deadline: non-blocking connect, poll for writability, check
// SO_ERROR, then back to blocking.
int connectWithDeadline(int fd, const sockaddr* addr, socklen_t alen, std::chrono::milliseconds timeout,
                        std::string* error) {
    // A blocking connect would wait as long as the kernel likes; in non-blocking mode the wait
    // moves to poll, which takes the timeout.
    setNonBlocking(fd, true);
    if (connect(fd, addr, alen) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            setError(error, "connect");
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            // A poll that times out returns 0 and sets no errno, so one is supplied for the
            // message.
            if (r == 0) errno = ETIMEDOUT;
            setError(error, "connect");
            close(fd);
            return -1;
        }
        int soerr = 0;
        socklen_t slen = sizeof(soerr);
        // A socket also turns writable when its connect has failed, so only SO_ERROR tells the two
        // outcomes apart. It is copied to errno because setError reads it there.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen);
        if (soerr != 0) {
            errno = soerr;
            setError(error, "connect");
            close(fd);
            return -1;
        }
    }
    setNonBlocking(fd, false);
    return fd;
}

}  // namespace

int localPort(int fd) { return boundPortOf(fd); }

// Reads the current flags first and changes one bit, so other status flags of the descriptor
// survive.
bool setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

int freeTcpPort() {
    int port = 0;
    int fd = listenTcp(0, &port, false);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

// On failure mFd stays or returns to -1 and mPort stays 0, which the destructor and port() rely
// on.
ClosedPort::ClosedPort() {
    // No SO_REUSEADDR: with it another socket could bind the port as well.
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return;
    sockaddr_in a = loopback(0);
    if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(mFd);
        mFd = -1;
        return;
    }
    mPort = boundPortOf(mFd);
}

ClosedPort::~ClosedPort() {
    if (mFd >= 0) close(mFd);
}

int listenTcp(int port, int* boundPort, bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT, as
    // after a quick restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    if (boundPort) *boundPort = boundPortOf(fd);
    return fd;
}

int bindUdp(int port, int* boundPort) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    if (boundPort) *boundPort = boundPortOf(fd);
    return fd;
}

int listenUnix(const std::string& path, bool nonBlocking) {
    sockaddr_un a;
    if (!fillUnix(path, &a)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // Bind fails with EADDRINUSE if the path exists, even when no process listens there any more.
    // An overlong path has already returned above, so nothing is removed for it.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* error) {
    // Only the family and port of this address matter: inet_pton replaces the loopback address
    // with the one in `host`, or fails and IPv6 is tried.
    sockaddr_in a = loopback(port);
    // Numeric addresses only: tests never resolve names.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) != 1) {
            if (error) *error = "not a numeric address: " + host;
            return -1;
        }
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            setError(error, "socket");
            return -1;
        }
        return connectWithDeadline(fd, reinterpret_cast<sockaddr*>(&a6), sizeof(a6), timeout, error);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, "socket");
        return -1;
    }
    int one = 1;
    // Sends small writes at once; Nagle's algorithm could hold a short request back until earlier
    // data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return connectWithDeadline(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), timeout, error);
}

int connectUnix(const std::string& path, std::chrono::milliseconds timeout, std::string* error) {
    sockaddr_un a;
    if (!fillUnix(path, &a)) {
        if (error) *error = "unix path too long: " + path;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, "socket");
        return -1;
    }
    return connectWithDeadline(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), timeout, error);
}

}  // namespace testsupport
