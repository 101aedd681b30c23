// Line format, level gating, the line cap, the rate limiter and the assertion trail of the log.
#include "infra/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/captured_log.h"

namespace {

using FileLog = testsupport::CapturedLog;

// Writes through the logging macros into a captured log and checks the resulting lines, then
// covers the fallback to syslog and failing assertions. The capture is created with a level, and
// its text is read after the calls under test. Level gating happens before arguments are
// evaluated, so a counter with a side effect can show whether a message was built at all. Rate
// limiters keep their counts between hits, so the order of hit and done matters.
void assertDepthPositive(int depth) { brontel_assert_op(depth, >, 0); }

int g_evaluated = 0;
// The side effect is the point: it reveals whether a macro evaluated its arguments.
int countEvaluation() { return ++g_evaluated; }

TEST(LogFormat, FileLineHasTimeLevelThreadSourceAndFunction) {
    FileLog fl(LVL_INFO);
    BLOG_INFO("hello %d", 42);
    BLOG_REPORT("report line\n");
    auto lines = fl.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d info   : \[\d+\] \(log_test\.cc\.\d+\) )"
                  R"(TestBody:hello 42$)");
    EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
    std::regex re2(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d report : \[\d+\] .*:report line$)");
    EXPECT_TRUE(std::regex_match(lines[1], re2)) << lines[1];
    // A message ending in a newline gets no second one.
    EXPECT_EQ(fl.contents().find("\n\n"), std::string::npos);
}

TEST(LogLevels, GatingSkipsArgumentEvaluationAndThreadOverrideAdmits) {
    FileLog fl(LVL_INFO);
    g_evaluated = 0;
    BLOG_TRACE("not written %d", countEvaluation());
    EXPECT_EQ(g_evaluated, 0);
    // Reports are admitted at the info level, so this argument is evaluated once and the text
    // carries its value, 1.
    BLOG_REPORT("always %d", countEvaluation());
    EXPECT_EQ(g_evaluated, 1);
    // The override lets this thread write debug lines although the log stands at info; setting it
    // to 0 afterwards brings the log's own level back.
    log_set_thread_level(LVL_DEBUG);
    BLOG_DEBUG("override admits");
    log_set_thread_level(0);
    BLOG_DEBUG("gone again");
    auto text = fl.contents();
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("always 1"), std::string::npos);
    EXPECT_NE(text.find("override admits"), std::string::npos);
    EXPECT_EQ(text.find("gone again"), std::string::npos);
}

TEST(LogLevels, NamesTable) {
    struct Case {
        const char* name;
        bool ok;
        int level;
    } cases[] = {{"report", true, 0}, {"crit", true, 1}, {"error", true, 2}, {"warn", true, 3},
                 {"info", true, 4},   {"trace", true, 5}, {"debug", true, 6}, {"warning", false, 99},
                 {"INFO", false, 99}, {"", false, 99}};
    for (const auto& c : cases) {
        // 99 is no valid level, so finding it again shows that a refused name leaves the output
        // untouched. Names match exactly: "warning" and "INFO" are both refused.
        int out = 99;
        EXPECT_EQ(log_level_from_name(c.name, &out), c.ok) << c.name;
        EXPECT_EQ(out, c.level) << c.name;
    }
    int out = 7;
    EXPECT_FALSE(log_level_from_name(nullptr, &out));
    EXPECT_EQ(out, 7);
}

TEST(LogCap, LongMessageIsCutToTheCapPlusNewline) {
    FileLog fl(LVL_INFO);
    std::string big(5000, 'x');
    BLOG_INFO("%s", big.c_str());
    auto text = fl.contents();
    // The cap covers the whole line including its time and source prefix, so fewer than
    // LOG_LINE_MAX of the 5000 characters survive. The newline is added on top of the cap.
    ASSERT_EQ(text.size(), LOG_LINE_MAX + 1);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(LogRateLimit, HitsWithinIntervalWriteOneLineAndCountsCarryOver) {
    FileLog fl(LVL_INFO);
    // With an interval of 3600 only the first of the 100 hits is let through, with total 1 and
    // delta 1. The other 99 are still counted.
    RateLimitedLog rl(3600);
    for (int i = 0; i < 100; ++i) {
        long total, delta;
        if (rl.hit(&total, &delta)) {
            BLOG_ERROR("calls:%ld(%ld) failing site", total, delta);
            rl.done(delta);
        }
    }
    auto lines = fl.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("calls:1(1) failing site"), std::string::npos) << lines[0];
    EXPECT_EQ(rl.total(), 100u);

    // A limiter with a zero interval writes every time; its counts reflect all hits.
    RateLimitedLog every(0);
    long total = 0, delta = 0;
    ASSERT_TRUE(every.hit(&total, &delta));
    // done(delta) marks that many hits as reported. The second hit therefore sees total 2 but
    // delta 1; without this call the first hit would be counted as unreported again.
    every.done(delta);
    ASSERT_TRUE(every.hit(&total, &delta));
    EXPECT_EQ(total, 2);
    EXPECT_EQ(delta, 1);
    every.done(delta);
}

TEST(LogRateLimit, MacroSiteWritesOncePerInterval) {
    FileLog fl(LVL_INFO);
    // The macro supplies the two %ld values itself and the caller passes only what follows them.
    // The limiter belongs to the call site and lasts across loop passes, so just the pass with i =
    // 0 is written.
    for (int i = 0; i < 50; ++i) BLOG_RL(60, LVL_WARN, "calls:%ld(%ld) macro site %d", i);
    auto lines = fl.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("calls:1(1) macro site 0"), std::string::npos);
}

TEST(LogErrno, TextIsWrittenAndErrnoPreserved) {
    char buf[200];
    // The helper has to leave errno as it found it, so that code which logs an error can still
    // test errno afterwards.
    errno = ENOENT;
    convert_errno_to_strerr(buf, sizeof(buf));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(buf, "No such file or directory");
}

TEST(LogBacktrace, FramesGoBetweenMarkers) {
    FileLog fl(LVL_INFO);
    log_backtrace(LVL_ERROR);
    auto text = fl.contents();
    auto start = text.find(">>>>BACKTRACE PRINT: START<<<<");
    auto end = text.find(">>>>BACKTRACE PRINT: END<<<<");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(start, end);
    EXPECT_GT(end - start, 40u);
}

TEST(LogOpen, UnopenableFileFallsBackToSyslog) {
    brontel_log log;
    log.kind = LOG_KIND_FILE;
    log.path = "/nonexistent-dir-ferrowd/x.log";
    log.ident = "ferrowd";
    testing::internal::CaptureStderr();
    // A file that cannot be opened is not a failure for the caller: the call returns 0, changes
    // kind to syslog and explains the switch on stderr.
    EXPECT_EQ(log_error_open(&log), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.kind, LOG_KIND_SYSLOG);
    EXPECT_NE(err.find("ERROR: opening errorlog '/nonexistent-dir-ferrowd/x.log' failed. error: "), std::string::npos);
    EXPECT_NE(err.find(", Switching to syslog."), std::string::npos);
    log_error_close(&log);
}

TEST(LogAssertDeathTest, FailedAssertionLogsExpressionAndValues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The comparison form reports the source text and value of both operands, so the literal shows
    // up as (0=0). The plain form can only show its expression and errno.
    EXPECT_DEATH(assertDepthPositive(0), "ASSERT FAILED: brontel_assert\\(depth > 0\\) failed because \\(depth=0\\) & \\(0=0\\)");
    EXPECT_DEATH(brontel_assert(1 == 2), "ASSERT FAILED: brontel_assert\\(1 == 2\\) failed \\(errno: ");
}

TEST(ThreadedLog, EightThreadsWriteIntactLines) {
    FileLog fl(LVL_INFO);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) BLOG_INFO("thread %d line %d %s", t, i, "payload-payload-payload");
        });
    }
    // The log is read after the joins, when the threads have finished writing.
    for (auto& th : threads) th.join();
    auto lines = fl.lines();
    // 8 threads with 500 lines each must give exactly 4000. The full-line pattern then catches
    // lines that were mixed together, which the count alone might miss.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d info   : \[\d+\] \(log_test\.cc\.\d+\) )"
                  R"(operator\(\):thread \d line \d+ payload-payload-payload$)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

}  // namespace
