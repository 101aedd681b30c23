// Run-time process exit; see syncer_exit.h.
#include "runtime/syncer_exit.h"

#include <stdlib.h>

#include <atomic>

#include "infra/log.h"

namespace {
std::atomic<syncer_exit_hook_t> g_exitHook{nullptr};
}

syncer_exit_hook_t syncer_exit_set_hook(syncer_exit_hook_t hook) { return g_exitHook.exchange(hook); }

void syncer_exit(int code, const char* reason) {
    BLOG_CRIT("syncer_exit with code %d: %s", code, reason != nullptr ? reason : "");
    syncer_exit_hook_t hook = g_exitHook.load();
    if (hook != nullptr)
        hook(code, reason != nullptr ? reason : "");
    exit(code);
}
