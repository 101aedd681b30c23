/*
 * Drives FerrowdProcess with small shell scripts, tail, a missing path and, where present, the
 * ferrowd executable, and checks captured lines, exit statuses, reaping and the handling of
 * sanitizer reports. Waits for output still to come use a generous deadline, while short ones
 * appear where the expected result is a timeout or is already settled. The full output text and
 * the exit status are compared after wait(), since that call joins the reader thread.
 */
#include "tests/support/ferrowd_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kDeadline{10000};

TEST(FerrowdProcess, CapturesOutputAndTheExitCode) {
    FerrowdProcess p("/bin/sh");
    ASSERT_TRUE(p.available());
    ASSERT_TRUE(p.start({"-c", "echo out line; echo 'err line 42' >&2; printf 'no newline' >&2; exit 3"}));
    std::string line;
    EXPECT_TRUE(p.waitForLine("err line", kDeadline, &line));
    EXPECT_EQ(line, "err line 42");
    EXPECT_TRUE(p.waitForLineMatching("^out l[a-z]+$", kDeadline));
    // The unclosed parenthesis is no valid regular expression, which must give false rather than
    // an exception.
    EXPECT_FALSE(p.waitForLineMatching("(", milliseconds(10)));
    ASSERT_TRUE(p.wait(kDeadline));
    EXPECT_EQ(p.exitCode(), 3);
    EXPECT_FALSE(p.killedBySignal());
    EXPECT_EQ(p.stdoutText(), "out line\n");
    EXPECT_EQ(p.stderrText(), "err line 42\nno newline");
    // The unfinished last line counts once the stream has ended.
    EXPECT_TRUE(p.waitForLine("no newline", milliseconds(0)));
}

TEST(FerrowdProcess, SignalsAndLaterLines) {
    FerrowdProcess p("/bin/sh");
    // The shell runs the trap only between commands, so the short sleep bounds the delay; SIGTERM
    // has no trap and ends the shell.
    ASSERT_TRUE(p.start({"-c", "trap 'echo got hup >&2' HUP; echo ready >&2; while :; do sleep 0.02; done"}));
    ASSERT_TRUE(p.waitForLine("ready", kDeadline));
    size_t mark = p.lineCount();
    ASSERT_TRUE(p.signal(SIGHUP));
    EXPECT_TRUE(p.waitForLine("got hup", kDeadline, nullptr, mark));
    // The earlier ready line lies before mark and must not match again.
    EXPECT_FALSE(p.waitForLine("ready", milliseconds(20), nullptr, mark));
    EXPECT_TRUE(p.running());
    ASSERT_TRUE(p.signal(SIGTERM));
    ASSERT_TRUE(p.wait(kDeadline));
    EXPECT_TRUE(p.killedBySignal());
    EXPECT_EQ(p.termSignal(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM);
}

TEST(FerrowdProcess, WaitKillsAtTheDeadlineAndTheDestructorReaps) {
    auto p = std::make_unique<FerrowdProcess>("/bin/sh");
    // exec replaces the shell, so the killed pid is the sleep itself and no descendant keeps the
    // pipes open.
    ASSERT_TRUE(p->start({"-c", "exec sleep 600"}));
    pid_t pid = p->pid();
    EXPECT_FALSE(p->wait(milliseconds(50)));
    EXPECT_EQ(p->termSignal(), SIGKILL);
    EXPECT_FALSE(processExists(pid));

    ASSERT_TRUE(p->start({"-c", "exec sleep 600"}));
    pid = p->pid();
    p.reset();
    EXPECT_FALSE(processExists(pid));
}

TEST(FerrowdProcess, ConfigFileAndWatchedLog) {
    TempDir logs;
    ASSERT_TRUE(logs.ok());
    // tail -f prints the configuration file it is given and keeps following it.
    FerrowdProcess p("/usr/bin/tail");
    ASSERT_TRUE(p.startWithConfig("{\n  \"db_uid\": 7\n}\n"));
    EXPECT_TRUE(p.waitForLine("\"db_uid\": 7", kDeadline));
    std::string json;
    ASSERT_TRUE(readFile(p.configPath(), &json));
    EXPECT_EQ(json, "{\n  \"db_uid\": 7\n}\n");
    p.kill();
    EXPECT_FALSE(p.running());

    FerrowdProcess sh("/bin/sh");
    sh.watchLogFile(logs.file("ferrowd.log"));
    // With sh -c the argument after the script becomes $0, here the log path; the echoes do not
    // reach the pipes, so the lines can come only from the file.
    ASSERT_TRUE(sh.start({"-c", "echo 'first entry' >> \"$0\"; echo 'second entry' >> \"$0\"", logs.file("ferrowd.log")}));
    EXPECT_TRUE(sh.waitForLine("second entry", kDeadline));
    EXPECT_TRUE(sh.wait(kDeadline));
    EXPECT_EQ(sh.exitCode(), 0);
}

TEST(FerrowdProcess, SanitizerReportFailsTheTest) {
    // The failure has to be raised on this thread to be caught, which holds because finishReader()
    // checks the output, not the reader thread.
    EXPECT_NONFATAL_FAILURE(
        {
            FerrowdProcess p("/bin/sh");
            ASSERT_TRUE(p.start({"-c", "echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2; exit 1"}));
            p.wait(std::chrono::seconds(10));
        },
        "reported a sanitizer error");
}

TEST(FerrowdProcess, MissingBinaryFailsToStart) {
    FerrowdProcess p("/nonexistent/ferrowd");
    EXPECT_FALSE(p.available());
    EXPECT_FALSE(p.start({}));
    EXPECT_EQ(p.pid(), -1);
}

TEST(FerrowdProcess, RealBinaryRefusesAnUnknownOption) {
    FerrowdProcess p;
    EXPECT_EQ(p.binary(), FERROWD_BINARY);
    if (!p.available()) GTEST_SKIP() << "no ferrowd executable at " << p.binary();
    ASSERT_TRUE(p.start({"--no-such-option"}));
    ASSERT_TRUE(p.wait(kDeadline));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.waitForLine("invalid option", milliseconds(0))) << p.stderrText();
}

}  // namespace
}  // namespace testsupport
