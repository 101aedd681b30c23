// The process's handler of SIGTERM, SIGUSR1, SIGUSR2 and SIGHUP. Inside the signal it only writes
// the signal number into a pipe; the main thread's loop reads it and posts ACTION_handle_signal
// with a MSG_int holding the number to the signal target: g_mainMngr, or the actor set with
// set_shutdown_handler_target (a remote node's manager); nothing while there is none. Called
// outside signal context (a remote signal event, the hub text "SIGTERM") it posts directly.
#pragma once

struct event_base;
class MSGRecipient;

void shutdown_handler(int signo);
// Makes `target` the recipient of the signals in place of g_mainMngr (null: g_mainMngr again).
// Main thread.
void set_shutdown_handler_target(MSGRecipient* target);
// Creates the pipe and its event on `base` (the main thread's) and installs the handler for the
// four signals, in the order SIGTERM, SIGUSR1, SIGUSR2, SIGHUP; false when any step fails.
bool install_shutdown_handlers(event_base* base);
// Back to the default dispositions; frees the pipe and its event (before the base goes).
void remove_shutdown_handlers();
