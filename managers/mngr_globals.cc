// The managers' process-wide state: plain globals of the main thread.
#include "managers/mngr_globals.h"

#include <time.h>
#include <unistd.h>

BaseMainMngr* g_mainMngr = nullptr;
bool g_gcModeRequested = false;

namespace {

mngr_status_writer_t g_statusWriter = nullptr;
redisContext* g_ccsConnection = nullptr;

int64_t defaultNow() { return (int64_t)time(nullptr); }

void defaultSleep(uint32_t secs) {
    // sleep returns the seconds left when a signal handler interrupts it, so the loop resumes: 10
    // seconds cut after 3 continue with 7.
    while (secs > 0)
        secs = sleep(secs);
}

// The clock and the sleep are never null, so they are called unchecked; the run id source and the
// hub hooks may be null and are tested at each call.
int64_t (*g_now)() = defaultNow;
int64_t (*g_runId)() = nullptr;
void (*g_sleep)(uint32_t) = defaultSleep;
mngr_hub_join_t g_hubJoin = nullptr;
mngr_hub_heartbeat_t g_hubHeartbeat = nullptr;

}  // namespace

void mngr_set_status_writer(mngr_status_writer_t writer) { g_statusWriter = writer; }

void mngr_write_status_after_alert() {
    if (g_mainMngr != nullptr && g_statusWriter != nullptr)
        g_statusWriter(g_mainMngr);
}

redisContext* mngr_ccs_connection() { return g_ccsConnection; }
// Only the pointer is stored and the previous context is not freed here, so the publisher must not
// leave a freed one published.
void mngr_publish_ccs_connection(redisContext* ctx) { g_ccsConnection = ctx; }

int64_t mngr_run_id() { return g_runId != nullptr ? g_runId() : 0; }
void mngr_set_run_id_source(int64_t (*source)()) { g_runId = source; }

void mngr_set_hub_hooks(mngr_hub_join_t join, mngr_hub_heartbeat_t heartbeat) {
    g_hubJoin = join;
    g_hubHeartbeat = heartbeat;
}

void mngr_hub_join(event_base* base) {
    if (g_hubJoin != nullptr)
        g_hubJoin(base);
}

void mngr_hub_heartbeat() {
    if (g_hubHeartbeat != nullptr)
        g_hubHeartbeat();
}

int64_t mngr_now_secs() { return g_now(); }
void mngr_sleep_secs(uint32_t secs) { g_sleep(secs); }

// Each argument is handled separately: passing a clock and a null sleep installs the clock and
// puts the real sleep back.
void mngr_set_clock(int64_t (*now)(), void (*sleep)(uint32_t)) {
    g_now = now ? now : defaultNow;
    g_sleep = sleep ? sleep : defaultSleep;
}
