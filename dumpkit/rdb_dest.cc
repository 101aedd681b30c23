// Destination sockets of a conversion (see rdb_dest.h). RDB thread only.
#include "dumpkit/rdb_dest.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>

#include "dumpkit/rdb_reply.h"

namespace dumpkit {

namespace {

// Commands go out through an append buffer and replies come back through a parse buffer, both
// worked from one loop on the calling thread. put and afterCommand return at once until a bound is
// reached. Then service alternates transfer, which sends what the socket takes and reads what has
// arrived, with poll, until the wanted condition holds. Each reply lowers the pending count that
// commandStarted raised, so a command that is not announced makes its own reply look like a stray
// one. Failures go into the shared ConvertStatus.
const size_t kFlushBytes = 64 * 1024;        // write once this much is buffered
const size_t kMaxUnsent = 1024 * 1024;       // wait when this much is still unsent
const uint64_t kMaxPending = 8192;           // wait when this many replies are outstanding
const int kPollSliceMs = 200;                // longest wait between two cancellation checks
const size_t kReadBytes = 64 * 1024;

// Atomic, so that the exported setter can be called from another thread during a conversion.
// service loads it again on each pass, so a new limit also applies to a wait already under way.
std::atomic<int> g_stallLimitMs{60000};

// Monotonic, so that setting the system clock neither triggers nor hides a stall.
int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    // Bytes are taken as unsigned char, so the hash does not depend on whether plain char is
    // signed.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

int dstStallLimitMs() { return g_stallLimitMs.load(std::memory_order_relaxed); }

DestConn::DestConn(int fd, unsigned index, ConvertStatus& st) : mFd(fd), mIndex(index), mSt(st) {
    if (mFd >= 0) mOut.reserve(kMaxUnsent + kFlushBytes);
}

// Long bytes (a key or element held whole) go in pieces, written out as the buffer fills, so that
// they are never copied whole into it: the buffer stays within its bound plus one piece.
bool DestConn::put(const void* p, size_t n) {
    if (!mSt.ok()) return false;
    if (mFd < 0) return true;
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        // 150000 bytes go as pieces of 65536, 65536 and 18928.
        size_t step = n < kFlushBytes ? n : kFlushBytes;
        mOut.append(c, step);
        c += step;
        n -= step;
        // Tested after the append, so unsent bytes can exceed kMaxUnsent by less than one piece.
        if (mOut.size() - mOutPos >= kMaxUnsent && !service(Until::Bounds)) return false;
    }
    return true;
}

void DestConn::expectNonEmpty(const std::string& text) {
    // Commands are numbered from 0, so the last one started is mCommands - 1; call this after
    // commandStarted, or the subtraction wraps. Checks are queued in command order, which is why
    // readReplies compares only the front one.
    if (mFd >= 0) mChecks.emplace_back(mCommands - 1, text);
}

bool DestConn::afterCommand() {
    if (!mSt.ok()) return false;
    if (mFd < 0) {
        // A sink's replies count as received at once; mCommands still keeps the total.
        mPending = 0;
        return true;
    }
    // Below both thresholds nothing is sent, which gathers small commands into larger writes. With
    // 70000 bytes unsent and few replies due, service makes one transfer and returns even if the
    // socket took nothing, since its own bound is 1 MiB.
    if (mOut.size() - mOutPos < kFlushBytes && mPending < kMaxPending) return true;
    return service(Until::Bounds);
}

bool DestConn::kick() {
    if (!mSt.ok()) return false;
    if (mFd < 0) return true;
    bool progressed = false;
    // A single pass without poll; no stall clock runs here, so the progress flag is dropped.
    return transfer(&progressed);
}

bool DestConn::finish() {
    if (!mSt.ok()) return false;
    if (mFd < 0) {
        mPending = 0;
        return true;
    }
    return service(Until::AllReplies);
}

bool DestConn::satisfied(Until until) const {
    size_t unsent = mOut.size() - mOutPos;
    switch (until) {
        case Until::Bounds:
            return unsent < kMaxUnsent && mPending < kMaxPending;
        case Until::Flushed:
            return unsent == 0;
        case Until::AllReplies:
            return unsent == 0 && mPending == 0;
    }
    return true;
}

// `salvage`: the connection already failed; only an error reply that arrived before the failure
// is recorded (it names the cause), nothing else.
bool DestConn::readReplies(bool* progressed, bool salvage) {
    char buf[kReadBytes];
    for (;;) {
        ssize_t n = recv(mFd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0 && salvage) return false;
        if (n == 0) return mSt.fail("destination connection %u was closed by the peer", mIndex);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return mSt.fail("reading from destination connection %u failed: %s", mIndex, strerror(errno));
        }
        *progressed = true;
        mIn.append(buf, static_cast<size_t>(n));
        size_t pos = 0;
        while (pos < mIn.size()) {
            size_t used;
            const char* err;
            size_t errLen;
            ReplyScan r = scanReply(mIn.data() + pos, mIn.size() - pos, &used, &err, &errLen);
            // A reply may be split across reads: its first part stays in mIn and is scanned again
            // once more bytes are appended.
            if (r == ReplyScan::Incomplete) break;
            if (r == ReplyScan::Malformed) {
                if (salvage) return false;
                return mSt.fail("destination connection %u sent a reply that cannot be parsed", mIndex);
            }
            if (mPending == 0) {
                if (salvage) return false;
                return mSt.fail("destination connection %u sent a reply to no command", mIndex);
            }
            --mPending;
            // Replies arrive in command order, so the reply numbered 2 answers the third command.
            uint64_t number = mReplies++;
            if (!mChecks.empty() && mChecks.front().first == number) {
                bool empty = used == 4 && memcmp(mIn.data() + pos, "*0\r\n", 4) == 0;
                std::string text;
                // Takes the text out before pop_front destroys the entry that owns it.
                text.swap(mChecks.front().second);
                mChecks.pop_front();
                if (empty && !err) return mSt.fail("%s", text.c_str());
            }
            pos += used;
            if (err) return mSt.destError(err, errLen);
        }
        // Cut once per read, not per reply: pos indexes into mIn during the scan, and moving the
        // tail for each small reply would be costly.
        mIn.erase(0, pos);
        // A short read suggests the socket is drained; whatever arrives later is picked up by the
        // next pass.
        if (static_cast<size_t>(n) < sizeof(buf)) break;
    }
    return true;
}

bool DestConn::transfer(bool* progressed) {
    while (mOutPos < mOut.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
        // could end the process.
        ssize_t n = send(mFd, mOut.data() + mOutPos, mOut.size() - mOutPos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Saved first, because the recv in readReplies may overwrite errno.
            int err = errno;
            // A destination that refuses a command may answer with an error and close at once
            // (a bulk above its limit): that reply, not the failed write, tells why.
            bool ignored = false;
            readReplies(&ignored, true);
            return mSt.fail("writing to destination connection %u failed: %s", mIndex, strerror(err));
        }
        *progressed = true;
        mOutPos += static_cast<size_t>(n);
    }
    // Sent bytes stay in front of mOutPos until all is sent or they reach 1 MiB, so the unsent
    // tail is not moved after every partial send.
    if (mOutPos == mOut.size()) {
        mOut.clear();
        mOutPos = 0;
    } else if (mOutPos >= kMaxUnsent) {
        mOut.erase(0, mOutPos);
        mOutPos = 0;
    }
    // Replies are read even when only writing is wanted: a peer blocked on sending its replies
    // would stop reading commands, and both sides would wait forever.
    return readReplies(progressed);
}

bool DestConn::service(Until until) {
    // The limit runs from the last byte moved in either direction, not from the start of the wait,
    // so a slow but moving socket does not fail.
    int64_t lastProgress = nowMs();
    for (;;) {
        bool progressed = false;
        if (!transfer(&progressed)) return false;
        if (satisfied(until)) return true;
        int64_t now = nowMs();
        if (progressed) lastProgress = now;
        int limit = dstStallLimitMs();
        if (now - lastProgress >= limit)
            return mSt.fail("destination connection %u made no progress for %d ms (%llu replies outstanding)", mIndex,
                            limit, static_cast<unsigned long long>(mPending));
        if (!mSt.pollCancel()) return false;
        struct pollfd pfd;
        pfd.fd = mFd;
        // POLLOUT only with bytes to send; an idle socket is nearly always writable, and poll
        // would return at once and spin.
        pfd.events = POLLIN | (mOutPos < mOut.size() ? POLLOUT : 0);
        pfd.revents = 0;
        int64_t left = limit - (now - lastProgress);
        // With a limit of 60000 ms and 59950 ms gone, this waits 50 ms instead of the full slice,
        // so the limit is noticed on time.
        int r = poll(&pfd, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
        if (r < 0 && errno != EINTR) return mSt.fail("waiting on destination connection %u failed: %s", mIndex, strerror(errno));
        if (!mSt.pollCancel()) return false;
        // Hang-ups and socket errors are not tested here; the next transfer meets them in send or
        // recv and reports the cause.
        if (r > 0 && (pfd.revents & POLLNVAL)) return mSt.fail("destination connection %u is not an open socket", mIndex);
    }
}

DestPool::DestPool(const int* fds, uint32_t n, ConvertStatus& st) {
    // Without sockets there is one sink, so the list is never empty; first() and the modulo in
    // forKey rely on that.
    if (n == 0) mConns.emplace_back(new DestConn(-1, 0, st));
    for (uint32_t i = 0; i < n; ++i) mConns.emplace_back(new DestConn(fds[i], i, st));
}

DestConn& DestPool::forKey(const std::string& key) {
    if (mConns.size() == 1) return *mConns[0];
    // The same key bytes give the same index throughout, which keeps the commands of one key in
    // order on one connection.
    return *mConns[fnv1a(key) % mConns.size()];
}

bool DestPool::finish() {
    for (auto& c : mConns) {  // everything written first, so that all sockets work at once
        if (!c->kick()) return false;
    }
    for (auto& c : mConns) {
        if (!c->finish()) return false;
    }
    return true;
}

uint64_t DestPool::commands() const {
    uint64_t n = 0;
    for (auto& c : mConns) n += c->commands();
    return n;
}

}  // namespace dumpkit

// Zero and negative values become 1 ms; a limit of 0 would fail every wait on its first pass.
extern "C" void rdb_set_dst_stall_limit_ms(int ms) { dumpkit::g_stallLimitMs.store(ms > 0 ? ms : 1, std::memory_order_relaxed); }
