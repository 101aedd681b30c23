// The process's handler of SIGTERM, SIGUSR1, SIGUSR2 and SIGHUP. Inside the signal it only writes
// the signal number into a pipe; the main thread's loop reads it and posts ACTION_handle_signal
// with a MSG_int holding the number to g_mainMngr (nothing while g_mainMngr is null). Called
// outside signal context (a remote signal event) it posts directly.
#pragma once

struct event_base;

void shutdown_handler(int signo);
// Creates the pipe and its event on `base` (the main thread's) and installs the handler for the
// four signals, in the order SIGTERM, SIGUSR1, SIGUSR2, SIGHUP; false when any step fails.
bool install_shutdown_handlers(event_base* base);
// Back to the default dispositions; frees the pipe and its event (before the base goes).
void remove_shutdown_handlers();
