// Time values and clock readings (`infra::clock`). Free of shared state: any thread may call.
#pragma once

#include <stdint.h>
#include <time.h>

namespace infra {
namespace clock {

struct Time {
    timespec m_time{0, 0};

    Time() = default;
    Time(int64_t sec, long nsec) { m_time.tv_sec = sec; m_time.tv_nsec = nsec; }
    explicit Time(const timespec& ts) : m_time(ts) {}

    int64_t secs() const { return m_time.tv_sec; }
    long nsecs() const { return m_time.tv_nsec; }

    bool operator==(const Time& o) const {
        return m_time.tv_sec == o.m_time.tv_sec && m_time.tv_nsec == o.m_time.tv_nsec;
    }
    bool operator!=(const Time& o) const { return !(*this == o); }
    bool operator>(const Time& o) const {
        return m_time.tv_sec > o.m_time.tv_sec ||
               (m_time.tv_sec == o.m_time.tv_sec && m_time.tv_nsec > o.m_time.tv_nsec);
    }
    bool operator>=(const Time& o) const { return *this > o || *this == o; }
    bool operator<(const Time& o) const { return o > *this; }
    bool operator<=(const Time& o) const { return o >= *this; }

    // Field-by-field subtraction with a borrowed second. A result below zero (a real-time clock set
    // back between the two readings) becomes zero instead of ending the process.
    Time& operator-=(const Time& o);
};

Time now_realtime_coarse();
Time now_realtime();
Time now_monotonic_coarse();
Time now_monotonic_raw();

// Microseconds from `earlier` to `later`; 0 when `later` is before `earlier`.
int64_t elapsed_usecs(const Time& later, const Time& earlier);

// Readings of one clock, with the seconds elapsed since a start reading on that same clock.
template <clockid_t Id>
struct Clock {
    static Time now() {
        Time t;
        clock_gettime(Id, &t.m_time);
        return t;
    }
    struct Since {
        // Whole seconds since `start`, truncated; 0 when the clock went back. Asserts that the
        // value fits 32 bits.
        static uint32_t secs(const Time& start);
    };
};

using RealtimeCoarseClock = Clock<CLOCK_REALTIME_COARSE>;
using RealtimeClock = Clock<CLOCK_REALTIME>;
using MonotonicCoarseClock = Clock<CLOCK_MONOTONIC_COARSE>;
using MonotonicRawClock = Clock<CLOCK_MONOTONIC_RAW>;

uint32_t since_secs_checked(const Time& now, const Time& start);

template <clockid_t Id>
uint32_t Clock<Id>::Since::secs(const Time& start) {
    return since_secs_checked(now(), start);
}

}  // namespace clock
}  // namespace infra
