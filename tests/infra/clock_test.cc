// Time arithmetic and the partial-text helper.
#include <gtest/gtest.h>

#include <string>

#include "infra/clock/time.h"
#include "infra/partial_buffer.h"

using infra::clock::Time;

// Checks time subtraction, ordering and elapsed time, then the shortening of long texts. Elapsed
// times take the later moment first and give zero when the order is reversed.
TEST(ClockTime, SubtractionBorrowsASecond) {
    // 2.1 s minus 1.2 s: the nanoseconds borrow a second, so 1100000000 - 200000000 = 900000000
    // and the seconds become 2 - 1 - 1 = 0.
    Time a(2, 100000000), b(1, 200000000);
    a -= b;
    EXPECT_EQ(a.secs(), 0);
    EXPECT_EQ(a.nsecs(), 900000000);
    EXPECT_EQ(infra::clock::elapsed_usecs(Time(2, 100000000), Time(1, 200000000)), 900000);
}

TEST(ClockTime, Comparisons) {
    Time a(5, 10), b(5, 20), c(6, 0);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a >= Time(5, 10));
    EXPECT_TRUE(a == Time(5, 10));
    EXPECT_TRUE(c > b);
    EXPECT_TRUE(c >= b);
}

TEST(ClockTime, ClockSetBackGivesZeroNotACrash) {
    Time later(100, 0), earlier(50, 0);
    EXPECT_EQ(infra::clock::elapsed_usecs(earlier, later), 0);
    Time future = infra::clock::now_realtime_coarse();
    future.m_time.tv_sec += 1000;
    // The result is unsigned, so a negative difference would otherwise wrap to a huge age.
    EXPECT_EQ(infra::clock::RealtimeCoarseClock::Since::secs(future), 0u);
}

TEST(ClockTime, SinceCountsWholeSeconds) {
    Time start = infra::clock::now_monotonic_coarse();
    start.m_time.tv_sec -= 3;
    uint32_t s = infra::clock::MonotonicCoarseClock::Since::secs(start);
    EXPECT_GE(s, 3u);
    // The clock may pass a second boundary between the two readings, hence 4.
    EXPECT_LE(s, 4u);
}

TEST(PartialBuffer, ShortTextsStayWholeLongOnesKeepHeadAndTail) {
    std::string t1022(1022, 'a');
    partial_buffer_data p;
    get_partial_buffer(t1022.data(), t1022.size(), &p);
    EXPECT_EQ(p.length, 1022u);
    EXPECT_EQ(std::string(p.text), t1022);

    // 510 + 3 + 510 = 1023 is one over the limit; ".." replaces the middle, leaving 1022. size
    // keeps the original length.
    std::string t1023 = std::string(510, 'h') + "MID" + std::string(510, 't');
    get_partial_buffer(t1023.data(), t1023.size(), &p);
    EXPECT_EQ(p.size, 1023u);
    EXPECT_EQ(p.length, 1022u);
    EXPECT_EQ(std::string(p.text), std::string(510, 'h') + ".." + std::string(510, 't'));

    get_partial_buffer_sized("abcdefghij", 10, 6, &p);
    EXPECT_EQ(std::string(p.text), "ab..ij");
    get_partial_buffer_sized("abcdef", 6, 6, &p);
    EXPECT_EQ(std::string(p.text), "abcdef");
}
