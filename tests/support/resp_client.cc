/*
 * A blocking RESP client over one TCP or unix socket, with time limits on its waits. command()
 * encodes and sends a request, then readReply() parses mBuf and calls fill() for more bytes until
 * one reply is complete. Bytes beyond that reply stay in mBuf for the next read. A failed write or
 * read or a malformed reply goes through ioError(), which records the reason and closes the
 * socket, so the caller must connect again before the next command.
 */
#include "tests/support/resp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/net.h"

namespace testsupport {

RespClient::~RespClient() { close(); }

// The assignment first calls close() on this new object, so mFd must already be negative through
// its default initialiser.
RespClient::RespClient(RespClient&& other) noexcept { *this = std::move(other); }

RespClient& RespClient::operator=(RespClient&& other) noexcept {
    if (this != &other) {
        close();
        mFd = other.mFd;
        mBuf = std::move(other.mBuf);
        mError = std::move(other.mError);
        mTimeout = other.mTimeout;
        // Ownership of the descriptor has moved; without this the other object's destructor would
        // close it a second time.
        other.mFd = -1;
        other.mBuf.clear();
    }
    return *this;
}

void RespClient::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    // Leftover bytes from the old connection must not be taken for replies on the next one. mError
    // is kept so the reason stays readable.
    mBuf.clear();
}

bool RespClient::connectTcp(const std::string& host, int port) {
    close();
    // The qualification is needed because the member function of the same name hides the free one.
    mFd = testsupport::connectTcp(host, port, mTimeout, &mError);
    return mFd >= 0;
}

bool RespClient::connectUnix(const std::string& path) {
    close();
    mFd = testsupport::connectUnix(path, mTimeout, &mError);
    return mFd >= 0;
}

RespReply RespClient::ioError(const std::string& why) {
    mError = why;
    // close() leaves mError alone, which matters because callers pass mError itself as `why` and
    // it is read again below.
    close();
    RespReply r;
    r.type = RespReply::Type::IoError;
    r.str = why;
    return r;
}

bool RespClient::sendRaw(const std::string& bytes) {
    if (mFd < 0) {
        mError = "not connected";
        return false;
    }
    size_t off = 0;
    // One deadline covers all waiting in this call; partial writes do not extend it.
    auto end = std::chrono::steady_clock::now() + mTimeout;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the test
        // process. MSG_DONTWAIT keeps send() from blocking, so waiting happens only in the poll()
        // below.
        ssize_t n = ::send(mFd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ioError("write timed out");
                return false;
            }
            pollfd p{mFd, POLLOUT, 0};
            // The result is not needed: the loop tries send() again and works out the remaining
            // time if the socket is still full.
            poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        ioError(std::string("write: ") + strerror(errno));
        return false;
    }
    return true;
}

// Reads what the socket has into mBuf, waiting at most the timeout. False on close, error or
// time-out (mError says which).
bool RespClient::fill() {
    pollfd p{mFd, POLLIN, 0};
    int r;
    do {
        // The timeout applies to each wait, not to a whole reply, so a large reply arriving in
        // pieces may take longer in total.
        r = poll(&p, 1, static_cast<int>(mTimeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        mError = "read timed out";
        return false;
    }
    char buf[65536];
    ssize_t n;
    do {
        n = ::recv(mFd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the peer closed its side in an orderly way, which sets no errno.
    if (n == 0) {
        mError = "connection closed by peer";
        return false;
    }
    if (n < 0) {
        mError = std::string("read: ") + strerror(errno);
        return false;
    }
    mBuf.append(buf, n);
    return true;
}

RespReply RespClient::readReply() {
    if (mFd < 0) return ioError("not connected");
    for (;;) {
        size_t used = 0;
        RespReply reply;
        std::string why;
        // Parsing comes before reading, so a reply that arrived together with an earlier one is
        // returned without waiting on the socket.
        RespParse r = parseResp(mBuf.data(), mBuf.size(), &used, &reply, &why);
        if (r == RespParse::Complete) {
            mBuf.erase(0, used);
            return reply;
        }
        // After a malformed reply the start of the next one is unknown, so the connection cannot
        // be used further.
        if (r == RespParse::Error) return ioError("malformed reply: " + why);
        if (!fill()) return ioError(mError);
    }
}

// Takes exactly n bytes, buffered ones first, and leaves the rest for later reads. If the read
// fails, the bytes gathered so far are lost with the connection.
bool RespClient::readRaw(size_t n, std::string* out) {
    if (mFd < 0) {
        mError = "not connected";
        return false;
    }
    while (mBuf.size() < n) {
        if (!fill()) {
            ioError(mError);
            return false;
        }
    }
    out->assign(mBuf, 0, n);
    mBuf.erase(0, n);
    return true;
}

RespReply RespClient::command(const std::vector<std::string>& args) {
    if (!sendRaw(encodeCommand(args))) {
        // A new RespReply already has type IoError, so only the reason has to be filled in.
        RespReply r;
        r.str = mError;
        return r;
    }
    return readReply();
}

}  // namespace testsupport
