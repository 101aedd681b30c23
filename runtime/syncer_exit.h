// The run-time end of the process with an exit code decided by an actor (a shard syncer, its RDB
// thread, a manager, the remote node). It logs the code and reason, lets the distributed-mode
// transport publish its exit event (a hook that transport installs at start-up; none outside
// distributed mode), then ends the process. Any thread may call it; when several do, the first one
// ends the process and the others wait for that end.
#pragma once

// Publishes the exit event on every hub channel; runs on the exiting thread before the process
// ends and must not return control to the caller's actor.
using syncer_exit_hook_t = void (*)(int code, const char* reason);

// Installs the hook (null removes it); returns the previous one. Set on the main thread before
// any other thread exists.
syncer_exit_hook_t syncer_exit_set_hook(syncer_exit_hook_t hook);

// Logs "Sending EXIT event ...", runs the hook, flushes the standard streams and ends the process
// with `code`. Never returns. thread-safe
[[noreturn]] void syncer_exit(int code, const char* reason);
