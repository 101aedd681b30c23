// Process-wide state shared by the managers, all of it on the main thread: the main manager, the
// garbage-collection request, the blocking configuration-store connection that alert delivery
// uses, the hub transport's run id for the reports, the hub hooks of distributed mode, and the one
// seconds clock and sleep behind every manager timing (drain time-outs, psync retries, restart
// back-off, store reconnect waits), replaceable so tests can drive time.
#pragma once

#include <stdint.h>

struct event_base;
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

// Distributed mode, main process: what the hub module installs before the main manager is built.
// `join` runs once in the main manager's construction with the main thread's event base: the hub
// transport starts there, before any shard is placed on another node. `heartbeat` runs at the end
// of every tick: the nodes watch it. Without hooks (or with null ones) nothing happens.
using mngr_hub_join_t = void (*)(event_base* base);
using mngr_hub_heartbeat_t = void (*)();
void mngr_set_hub_hooks(mngr_hub_join_t join, mngr_hub_heartbeat_t heartbeat);
void mngr_hub_join(event_base* base);
void mngr_hub_heartbeat();

// Seconds on the managers' clock (wall-clock seconds by default).
int64_t mngr_now_secs();
// Blocks the main thread for `secs` seconds on the managers' sleep.
void mngr_sleep_secs(uint32_t secs);
// Replaces the clock and the sleep (null restores the default of each).
void mngr_set_clock(int64_t (*now)(), void (*sleep)(uint32_t secs));
