// Clock readings and elapsed-time arithmetic.
#include "infra/clock/time.h"

#include "infra/log.h"

namespace infra {
namespace clock {

Time& Time::operator-=(const Time& o) {
    m_time.tv_sec -= o.m_time.tv_sec;
    m_time.tv_nsec -= o.m_time.tv_nsec;
    // 5 s 100 ns minus 3 s 200 ns first gives 2 s and -100 ns; the borrow turns this into 1 s
    // 999999900 ns.
    if (m_time.tv_nsec < 0) {
        m_time.tv_nsec += 1000000000L;
        m_time.tv_sec -= 1;
    }
    // Has to follow the borrow: 3 s 100 ns minus 3 s 200 ns shows a negative tv_sec only after a
    // second is borrowed.
    if (m_time.tv_sec < 0) {
        m_time.tv_sec = 0;
        m_time.tv_nsec = 0;
    }
    return *this;
}

Time now_realtime_coarse() { return RealtimeCoarseClock::now(); }
Time now_realtime() { return RealtimeClock::now(); }
Time now_monotonic_coarse() { return MonotonicCoarseClock::now(); }
Time now_monotonic_raw() { return MonotonicRawClock::now(); }

int64_t elapsed_usecs(const Time& later, const Time& earlier) {
    Time d = later;
    d -= earlier;
    return d.m_time.tv_sec * 1000000LL + d.m_time.tv_nsec / 1000;
}

uint32_t since_secs_checked(const Time& now, const Time& start) {
    Time d = now;
    d -= start;
    int64_t s = d.secs();
    // The clamp in operator-= excludes negative values, so this fails only from 2^32 seconds
    // upward.
    brontel_assert(int64_t(uint32_t(s)) == s && "time_t(uint32_t(Time::secs())) == Time::secs()");
    return (uint32_t)s;
}

}  // namespace clock
}  // namespace infra
