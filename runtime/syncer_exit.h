// The one way any thread ends the process with an exit code decided at run time (a shard syncer, the
// RDB thread, a manager). It logs the code and the reason, hands both to the exit-event hook (the hub
// transport installs one in distributed mode to tell its peers), and ends the process. Two threads
// that call it at once end the process once: the second waits for the first's exit.
#pragma once

// Receives the status and the reason before the process ends; runs on the exiting thread, once.
using syncer_exit_hook_t = void (*)(int status, const char* reason);

// Logs "Sending EXIT event status = %d data = '%s'\n", calls the hook (when one is set), flushes the
// standard streams and ends the process with `status` without running static destructors, which
// could otherwise free what live worker threads still use. thread-safe
[[noreturn]] void syncer_exit(int status, const char* reason);

// Ends the process with `status` as syncer_exit does (once, flushed, without static destructors)
// but without the log line and the exit-event hook: for an exit that another process decided and
// announced already. thread-safe
[[noreturn]] void syncer_exit_without_event(int status);

// Installs the exit-event hook (null: none) and returns the one it replaces. Set on the main thread
// before any worker can exit.
syncer_exit_hook_t syncer_exit_set_hook(syncer_exit_hook_t hook);
