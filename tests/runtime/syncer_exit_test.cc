// Run-time process exit: the exit line, the exit code, the hook, and one end when two threads
// decide to exit at once. Each case runs in a death-test child.
#include "runtime/syncer_exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

void hookWritesItsArguments(int code, const char* reason) { fprintf(stderr, "hook(%d, %s)\n", code, reason); }

// Two threads exit at once: one exit line, one hook call, the common code.
void exitFromTwoThreads() {
    syncer_exit_set_hook(hookWritesItsArguments);
    std::thread a([] { syncer_exit(5, "first"); });
    std::thread b([] { syncer_exit(5, "second"); });
    a.join();
    b.join();
}

TEST(SyncerExit, LogsTheExitEventRunsTheHookAndEndsWithTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(syncer_exit(3, "Can't create RDB thread"), ::testing::ExitedWithCode(3),
                "Sending EXIT event status = 3 data = 'Can't create RDB thread'");
    EXPECT_EXIT(
        {
            syncer_exit_set_hook(hookWritesItsArguments);
            syncer_exit(0, "drain dst complete");
        },
        ::testing::ExitedWithCode(0), "data = 'drain dst complete'\n.*hook\\(0, drain dst complete\\)");
    EXPECT_EXIT(exitFromTwoThreads(), ::testing::ExitedWithCode(5),
                ::testing::Truly([](const std::string& err) {
                    return occurrences(err, "Sending EXIT event status = 5 data = '") == 1 &&
                           occurrences(err, "hook(5, ") == 1;
                }));
}

}  // namespace
