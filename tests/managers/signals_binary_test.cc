// The ferrowd binary and its signals, as an operator sends them: a real destination, a source that
// does not answer (the tree keeps restarting without shard syncers), the log file read back.
// SIGTERM and SIGUSR2 end the process with their texts and code 0; SIGHUP compares the file and
// never stops the process; SIGUSR1 replaces the allocator report and never follows a planted link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/ferrowd_config.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

constexpr const char* MALLOC_REPORT = "/tmp/syncer_malloc_report.txt";

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SignalsBinary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(p.available()) << p.binary();
        ASSERT_TRUE(dst.start());
        cfg.destination("redis://" + dst.host() + ":" + std::to_string(dst.port()), 3)
            .addSource(1, "redis://127.0.0.1:" + std::to_string(freeTcpPort()))
            .useCcs(false)
            .configPath(dir.path())
            .logFile(dir.file("ferrowd.log"))
            .logLevel("info")
            .brnUnixSocketPrefix(dir.file("brn"));
        p.watchLogFile(dir.file("ferrowd.log"));
    }
    // Started, with the signal handlers in place (the first establishment report is handled on
    // the main loop, after they were installed).
    void startRestarting() {
        ASSERT_TRUE(p.startWithConfig(cfg.json()));
        ASSERT_TRUE(p.waitForLine("run new syncer", seconds(30)));
        ASSERT_TRUE(p.waitForLine("established of", seconds(30)));
    }
    void expectExit(int code, const std::string& text) {
        ASSERT_TRUE(p.wait(seconds(30)));
        EXPECT_EQ(p.exitCode(), code);
        EXPECT_TRUE(p.waitForLine("Sending EXIT event status = " + std::to_string(code) + " data = '" + text + "'",
                                  seconds(5)));
    }

    TempDir dir{"fwsig"};
    RedisServer dst;
    FerrowdConfig cfg;
    FerrowdProcess p;
};

TEST_F(SignalsBinary, SigtermWhileRestartingExitsZeroWithoutPositions) {
    startRestarting();
    ASSERT_TRUE(p.signal(SIGTERM));
    expectExit(0, "exiting due to shutdown, psync info is unavailable for next run");
    EXPECT_TRUE(p.waitForLine("exiting due to shutdown, psync info is unavailable for next run", seconds(1)));
}

TEST_F(SignalsBinary, Sigusr2ExitsZeroAtOnce) {
    startRestarting();
    ASSERT_TRUE(p.signal(SIGUSR2));
    expectExit(0, "action shutdown");
}

TEST_F(SignalsBinary, SighupComparesTheFileAndNeverStops) {
    startRestarting();
    size_t mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGHUP));
    EXPECT_TRUE(p.waitForLine("no change-res = 0, |changed| = 0, |added| = 0, |removed| = 0", seconds(20), nullptr,
                              mark));
    EXPECT_TRUE(p.waitForLine("reconfigure signall (SIGHUP) recieved but no change was detected", seconds(20),
                              nullptr, mark));

    // A second source in the file: reported, not applied.
    cfg.addSource(2, "redis://127.0.0.1:" + std::to_string(freeTcpPort()));
    ASSERT_TRUE(p.dir().write("config.json", cfg.json()));
    mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGHUP));
    EXPECT_TRUE(p.waitForLine("|changed| = 0, |added| = 1, |removed| = 0", seconds(20), nullptr, mark));

    // A broken file and a file that changes the destination: logged, the process runs on.
    for (const std::string& text :
         {std::string("{ \"destination\": "), cfg.destination("redis://127.0.0.1:1", 3).json()}) {
        ASSERT_TRUE(p.dir().write("config.json", text));
        mark = p.lineCount();
        ASSERT_TRUE(p.signal(SIGHUP));
        EXPECT_TRUE(p.waitForLine("failed to reconfig", seconds(20), nullptr, mark)) << text;
        EXPECT_TRUE(p.running());
    }
    mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGTERM));
    expectExit(0, "exiting due to shutdown, psync info is unavailable for next run");
}

TEST_F(SignalsBinary, Sigusr1ReplacesTheAllocatorReportAndNeverFollowsALink) {
    // Nobody else's file is touched: the test needs the path free or its own regular file.
    struct stat st;
    if (lstat(MALLOC_REPORT, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid()))
        GTEST_SKIP() << MALLOC_REPORT << " belongs to someone else";
    startRestarting();
    const std::string junk(100000, 'j');
    {
        std::ofstream out(MALLOC_REPORT, std::ios::trunc);
        out << junk;
    }
    size_t mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGUSR1));
    ASSERT_TRUE(p.waitForLine("detailedReport ACTION_detail_report", seconds(20), nullptr, mark));
    const std::string first = readAll(MALLOC_REPORT);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.find('j'), std::string::npos) << "the old text was not truncated";

    {
        std::ofstream out(MALLOC_REPORT, std::ios::app);
        out << junk;
    }
    mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGUSR1));
    ASSERT_TRUE(p.waitForLine("detailedReport ACTION_detail_report", seconds(20), nullptr, mark));
    const std::string second = readAll(MALLOC_REPORT);
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(second.find('j'), std::string::npos) << "the second report was appended";

    // A link planted at the path: its target stays as it was, the detailed report still comes.
    ASSERT_EQ(unlink(MALLOC_REPORT), 0);
    ASSERT_TRUE(dir.write("target", "keep"));
    ASSERT_EQ(symlink(dir.file("target").c_str(), MALLOC_REPORT), 0);
    mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGUSR1));
    EXPECT_TRUE(p.waitForLine("detailedReport ACTION_detail_report", seconds(20), nullptr, mark));
    EXPECT_EQ(readAll(dir.file("target")), "keep");
    EXPECT_EQ(unlink(MALLOC_REPORT), 0);
    EXPECT_TRUE(p.running());
    ASSERT_TRUE(p.signal(SIGTERM));
    expectExit(0, "exiting due to shutdown, psync info is unavailable for next run");
}

}  // namespace
