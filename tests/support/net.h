// Loopback socket helpers of the test harness: free ports, listening and connecting sockets
// (TCP on 127.0.0.1, unix paths), all close-on-exec so that child processes inherit none of them.
// Plain functions, usable from any thread; every returned descriptor belongs to the caller.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed). Another
// process may take it before the caller binds it: starters retry on a bind failure. 0 on failure.
int freeTcpPort();

// A TCP port on 127.0.0.1 where connects are refused for as long as the object lives: a socket is
// bound to it but never listens, so no other process (no other test running in parallel) can take
// the port meanwhile, as it could a port that was merely free a moment ago. port() is 0 when no
// port could be bound.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

// A listening TCP socket on 127.0.0.1:port (port 0: any), non-blocking when asked; *boundPort gets
// the port. -1 on failure.
int listenTcp(int port, int* boundPort, bool nonBlocking);
// A bound UDP socket on 127.0.0.1 (port 0: any); *boundPort gets the port. -1 on failure.
int bindUdp(int port, int* boundPort);
// A listening unix stream socket at `path` (an old file there is removed first). -1 on failure.
int listenUnix(const std::string& path, bool nonBlocking);

// Blocking connects with a deadline; the returned socket is blocking. -1 on failure, with the
// reason in *error when given.
int connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
               std::string* error = nullptr);
int connectUnix(const std::string& path, std::chrono::milliseconds timeout, std::string* error = nullptr);

bool setNonBlocking(int fd, bool on);

// The local port of a bound or connected socket; 0 on failure.
int localPort(int fd);

}  // namespace testsupport
