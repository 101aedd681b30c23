// The self-pipe between the signal handler and the main thread.
#include "managers/shutdown_handler.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "managers/BaseMainMngr.h"
#include "managers/mngr_globals.h"
#include "runtime/msg_int.h"

namespace {

// The signal handler reads this, hence the volatile sig_atomic_t; -1 means there is no pipe to
// write to.
volatile sig_atomic_t g_pipeWrite = -1;
int g_pipeRead = -1;
event* g_pipeEvent = nullptr;
MSGRecipient* g_signalTarget = nullptr;

void postSignal(int signo) {
    // The target is looked up when the signal is posted, not when the handlers are installed, so a
    // later change of target applies to signals still in the pipe.
    MSGRecipient* target = g_signalTarget != nullptr ? g_signalTarget : g_mainMngr;
    if (target == nullptr)
        return;
    MSG_int info((uint32_t)signo);
    MSGRecipient::postMsg(target, ACTION_handle_signal, target, &info);
}

// Main thread: one byte per signal.
void readSignals(evutil_socket_t fd, short, void*) {
    unsigned char signo;
    // Reads until the pipe is empty; this ends only because the read end is non-blocking,
    // otherwise the main thread would hang here.
    while (read(fd, &signo, 1) == 1)
        postSignal(signo);
}

void onSignal(int signo) {
    // write may change errno, which the interrupted code could be about to test.
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    if (g_pipeWrite >= 0 && write(g_pipeWrite, &b, 1) < 0) {
        // A full pipe already holds signals for the main thread to read.
    }
    errno = saved;
}

}  // namespace

void shutdown_handler(int signo) { postSignal(signo); }

void set_shutdown_handler_target(MSGRecipient* target) { g_signalTarget = target; }

bool install_shutdown_handlers(event_base* base) {
    // A repeated call keeps the existing pipe and event, ignores `base` and only sets the handlers
    // again.
    if (g_pipeEvent == nullptr) {
        int fds[2];
        // Non-blocking on the write end too, so a full pipe cannot stall the process inside the
        // handler.
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        g_pipeRead = fds[0];
        g_pipeWrite = fds[1];
        g_pipeEvent = event_new(base, g_pipeRead, EV_READ | EV_PERSIST, readSignals, nullptr);
        if (g_pipeEvent == nullptr || event_add(g_pipeEvent, nullptr) != 0)
            return false;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        if (sigaction(s, &sa, nullptr) != 0)
            return false;
    return true;
}

void remove_shutdown_handlers() {
    // The default dispositions come back first, so later signals no longer reach onSignal while
    // the pipe is taken down.
    for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        signal(s, SIG_DFL);
    if (g_pipeEvent != nullptr) {
        // The event goes before its descriptor is closed, so the loop never watches a closed one.
        event_free(g_pipeEvent);
        g_pipeEvent = nullptr;
    }
    int w = g_pipeWrite;
    // Cleared before the close, so the handler cannot write to a closed or reused descriptor.
    g_pipeWrite = -1;
    if (w >= 0) close(w);
    if (g_pipeRead >= 0) close(g_pipeRead);
    g_pipeRead = -1;
}
