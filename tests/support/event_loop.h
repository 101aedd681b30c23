// A test thread's own libevent loop for code whose callbacks run on an event base: woken every
// 10 ms so that runUntil can look at its condition between events. Header-only; used by the one
// thread that made it.
#pragma once

#include <event2/event.h>

#include <chrono>
#include <functional>

namespace testsupport {

class EventLoop {
public:
    EventLoop() : mBase(event_base_new()) {
        mTick = event_new(mBase, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
        timeval tv{0, 10000};
        event_add(mTick, &tv);
    }
    ~EventLoop() {
        event_free(mTick);
        event_base_free(mBase);
    }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    event_base* base() const { return mBase; }
    // Runs the loop until `cond` holds (true) or `deadline` has passed (false).
    bool runUntil(const std::function<bool()>& cond,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            event_base_loop(mBase, EVLOOP_ONCE);
        }
        return true;
    }
    // Runs the loop for `span`, to see that nothing more happens.
    void runFor(std::chrono::milliseconds span) {
        runUntil([] { return false; }, span);
    }

private:
    event_base* mBase;
    event* mTick;
};

}  // namespace testsupport
