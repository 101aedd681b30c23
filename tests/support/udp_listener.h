// A UDP socket on 127.0.0.1 and a free port that collects every datagram it receives, on a thread
// of its own; stands in for the local metrics agent. Every public method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class UdpListener {
public:
    UdpListener();
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    // Binds and starts receiving; false on failure.
    bool start();
    void stop();
    int port() const { return mPort; }

    // Every datagram received so far, in arrival order.
    std::vector<std::string> datagrams() const;
    size_t count() const;
    void clear();
    // Waits until at least n datagrams have arrived; true when they did before the deadline.
    bool waitForDatagrams(size_t n, std::chrono::milliseconds deadline);
    // The lines of all datagrams (a datagram may carry several, newline-separated).
    std::vector<std::string> lines() const;

private:
    void loop();

    int mFd = -1;
    int mWakeFd = -1;
    int mPort = 0;
    std::thread mThread;
    mutable std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<std::string> mDatagrams;  // guarded by mMutex
};

}  // namespace testsupport
