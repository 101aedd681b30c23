// Main of every test binary: installs libevent's pthread locking before any event base exists,
// as the program's own start-up does.
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
    evthread_use_pthreads();
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
