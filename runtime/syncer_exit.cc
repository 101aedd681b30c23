// Run-time process exit; see syncer_exit.h. Runs on whichever thread decided the exit.
#include "runtime/syncer_exit.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "infra/log.h"

namespace {
std::atomic<syncer_exit_hook_t> g_exitHook{nullptr};
std::atomic<bool> g_exiting{false};
}  // namespace

syncer_exit_hook_t syncer_exit_set_hook(syncer_exit_hook_t hook) { return g_exitHook.exchange(hook); }

void syncer_exit(int code, const char* reason) {
    if (g_exiting.exchange(true)) {
        // Another thread is ending the process: this one must neither log a second exit nor
        // return to its actor.
        for (;;) pause();
    }
    const char* text = reason != nullptr ? reason : "";
    BLOG_INFO("Sending EXIT event status = %d data = '%s'\n", code, text);
    syncer_exit_hook_t hook = g_exitHook.load();
    if (hook != nullptr)
        hook(code, text);
    // The log writes straight to its descriptor; only the standard streams hold buffered text.
    // _exit: other threads are still running, and static destructors must not run under them.
    fflush(nullptr);
    _exit(code);
}
