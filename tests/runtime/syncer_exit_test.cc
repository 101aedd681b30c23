// syncer_exit: the log line, the exit-event hook, and one exit when two threads call it at once.
#include "runtime/syncer_exit.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <thread>

namespace {

void printingHook(int status, const char* reason) { fprintf(stderr, "exit hook %d '%s'\n", status, reason); }

TEST(SyncerExitDeathTest, LogsCallsTheHookOnceAndExitsWithTheStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            syncer_exit_set_hook(printingHook);
            syncer_exit(3, "x");
        },
        ::testing::ExitedWithCode(3), "Sending EXIT event status = 3 data = 'x'(.|\n)*exit hook 3 'x'");
}

TEST(SyncerExitDeathTest, TwoThreadsEndTheProcessOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            syncer_exit_set_hook(printingHook);
            std::thread other([] { syncer_exit(5, "worker"); });
            syncer_exit(5, "main");
        },
        ::testing::ExitedWithCode(5), "^[^\n]*Sending EXIT event status = 5[^\n]*\n[^\n]*exit hook 5[^\n]*\n$");
}

}  // namespace
