/*
 * Collects datagrams on a thread of its own, which polls the socket together with an eventfd.
 * start() opens both and launches loop(); loop() appends what arrives to mDatagrams under mMutex
 * and signals mArrived for waitForDatagrams(). stop() makes the eventfd readable, joins the thread
 * and then closes both descriptors.
 */
#include "tests/support/udp_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tests/support/net.h"

namespace testsupport {

UdpListener::UdpListener() = default;

UdpListener::~UdpListener() { stop(); }

bool UdpListener::start() {
    if (mThread.joinable()) return true;
    mFd = bindUdp(0, &mPort);
    if (mFd < 0) return false;
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        close(mFd);
        mFd = -1;
        return false;
    }
    // The inner loop in loop() ends when recv() finds the queue empty, which needs a non-blocking
    // socket; a blocking one would hang there and miss the wake-up.
    setNonBlocking(mFd, true);
    mThread = std::thread([this] { loop(); });
    return true;
}

void UdpListener::stop() {
    if (!mThread.joinable()) return;
    uint64_t one = 1;
    ssize_t n = write(mWakeFd, &one, sizeof(one));
    (void)n;
    mThread.join();
    close(mFd);
    close(mWakeFd);
    mFd = mWakeFd = -1;
}

void UdpListener::loop() {
    std::vector<char> buf(65536);
    for (;;) {
        pollfd fds[2] = {{mFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // Checked before reading, so datagrams still queued when the stop is seen are dropped.
        if (r < 0 || fds[1].revents) return;
        for (;;) {
            ssize_t n = recv(mFd, buf.data(), buf.size(), 0);
            if (n < 0) break;
            std::lock_guard<std::mutex> lock(mMutex);
            // An empty datagram gives n == 0 and is stored as an empty string.
            mDatagrams.emplace_back(buf.data(), n);
            mArrived.notify_all();
        }
    }
}

std::vector<std::string> UdpListener::datagrams() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDatagrams;
}

size_t UdpListener::count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDatagrams.size();
}

void UdpListener::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDatagrams.clear();
}

bool UdpListener::waitForDatagrams(size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    // n is compared with what is held now, not with new arrivals, so a clear() restarts the count
    // from zero.
    return mArrived.wait_for(lock, deadline, [&] { return mDatagrams.size() >= n; });
}

std::vector<std::string> UdpListener::lines() const {
    std::vector<std::string> out;
    for (const std::string& d : datagrams()) {
        std::istringstream s(d);
        std::string line;
        while (std::getline(s, line)) {
            if (!line.empty()) out.push_back(line);
        }
    }
    return out;
}

}  // namespace testsupport
