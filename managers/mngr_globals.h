// Process-wide state shared by the managers, all of it on the main thread: the main manager, the
// garbage-collection request, the blocking configuration-store connection that alert delivery
// uses, the hub transport's run id for the reports, and the one seconds clock and sleep behind
// every manager timing (drain time-outs, psync retries, restart back-off, store reconnect waits),
// replaceable so tests can drive time.
#pragma once

#include <stdint.h>

struct redisContext;
class BaseMainMngr;

// The main manager; null until its initialisation publishes it.
extern BaseMainMngr* g_mainMngr;
// Set by a source manager for an unrecoverable alert that garbage-collection mode can overcome;
// the main manager enters that mode at its next initialisation.
extern bool g_gcModeRequested;

// Writes the main manager's status at once, synchronously and without psync positions; a source
// manager calls it after handling an alert. Installed by the main manager; without one, or while
// g_mainMngr is null, nothing is written.
using mngr_status_writer_t = void (*)(BaseMainMngr* mngr);
void mngr_set_status_writer(mngr_status_writer_t writer);
void mngr_write_status_after_alert();

// The blocking store connection as the main manager last (re)made it, or null. Not owned here: the
// main manager publishes each new one and frees it.
redisContext* mngr_ccs_connection();
void mngr_publish_ccs_connection(redisContext* ctx);

// The run id of the process's hub transport, which the detailed report shows; 0 until the
// transport installs its source.
int64_t mngr_run_id();
void mngr_set_run_id_source(int64_t (*source)());

// Seconds on the managers' clock (wall-clock seconds by default).
int64_t mngr_now_secs();
// Blocks the main thread for `secs` seconds on the managers' sleep.
void mngr_sleep_secs(uint32_t secs);
// Replaces the clock and the sleep (null restores the default of each).
void mngr_set_clock(int64_t (*now)(), void (*sleep)(uint32_t secs));
