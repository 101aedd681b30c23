// syncer_exit: the exit lock, the log line, the exit-event hook and the final _exit.
#include "runtime/syncer_exit.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "infra/log.h"

namespace {

std::atomic<syncer_exit_hook_t> g_exitHook{nullptr};
std::mutex g_exitLock;  // taken by the first caller and never released

}  // namespace

syncer_exit_hook_t syncer_exit_set_hook(syncer_exit_hook_t hook) { return g_exitHook.exchange(hook); }

void syncer_exit(int status, const char* reason) {
    // A second caller blocks here for good; the first one's _exit ends it with the process.
    g_exitLock.lock();
    BLOG_INFO("Sending EXIT event status = %d data = '%s'\n", status, reason ? reason : "");
    if (syncer_exit_hook_t hook = g_exitHook.load())
        hook(status, reason ? reason : "");
    fflush(nullptr);
    _exit(status);
}

void syncer_exit_without_event(int status) {
    g_exitLock.lock();
    fflush(nullptr);
    _exit(status);
}
