/*
 * Starts programs with fork and execv and learns through a close-on-exec pipe whether the exec
 * worked, so the caller gets a pid once the new program is in place, or an error text. Ending a
 * child is layered: a non-blocking reap, a polling wait around it, and a stop that escalates from
 * SIGTERM to SIGKILL. The kernel hands out a wait status once; a later reap of the same pid finds
 * no child and reports it ended with status 0.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {

pid_t spawnChild(const std::vector<std::string>& argv, int outFd, int errFd, std::string* error) {
    if (argv.empty()) {
        if (error) *error = "empty argument vector";
        return -1;
    }
    // Everything the child needs is prepared here: after fork() in a threaded process only
    // async-signal-safe calls are allowed.
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];
    if (devnull < 0 || pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = std::string("spawn set-up: ") + strerror(errno);
        if (devnull >= 0) close(devnull);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + strerror(errno);
        close(devnull);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between fork() and prctl(), no death signal will come, so a changed
        // parent pid is the cue to leave.
        if (getppid() != parent) _exit(127);
        // Signals ignored or blocked by the test binary (SIGPIPE) are reset for the child.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(devnull, 0);
        dup2(outFd >= 0 ? outFd : devnull, 1);
        dup2(errFd >= 0 ? errFd : devnull, 2);
        // Keep only 0-2 and the report pipe (close-on-exec, so a successful exec closes it).
        for (int fd = 3; fd < report[1]; ++fd) close(fd);
        syscall(SYS_close_range, report[1] + 1, ~0U, 0);
        execv(cargv[0], cargv.data());
        int e = errno;
        ssize_t ignored = write(report[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    close(devnull);
    // If the parent kept its own write end open, the read below would never see end of file and
    // would hang after a successful exec.
    close(report[1]);
    int childErrno = 0;
    ssize_t n;
    do {
        n = read(report[0], &childErrno, sizeof(childErrno));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A full int means execv failed, for example with ENOENT for a missing path; end of file (n is
    // 0) means exec closed the pipe. The failed child is reaped here because the caller gets no
    // pid to wait for.
    if (n == sizeof(childErrno)) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (error) *error = "exec " + argv[0] + ": " + strerror(childErrno);
        return -1;
    }
    return pid;
}

bool reapIfExited(pid_t pid, int* status) {
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        if (status) *status = r == pid ? st : 0;
        return true;
    }
    return false;
}

bool waitChild(pid_t pid, std::chrono::milliseconds deadline, int* status) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (reapIfExited(pid, status)) return true;
        // Tested after the reap, so even a zero deadline looks at the child once.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int stopChild(pid_t pid, std::chrono::milliseconds termDeadline) {
    int status = 0;
    if (reapIfExited(pid, &status)) return status;
    kill(pid, SIGTERM);
    if (waitChild(pid, termDeadline, &status)) return status;
    kill(pid, SIGKILL);
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return status;
}

// kill() takes zero and negative pids as process groups, so they are refused; EPERM still proves
// that the process exists.
bool processExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        return "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "status " + std::to_string(status);
}

}  // namespace testsupport
