// Child processes of the harness (redis-server, ferrowd, shell helpers): start with an argument
// vector and chosen standard descriptors, wait with a deadline, stop with SIGTERM then SIGKILL.
// A child gets SIGKILL from the kernel if the thread that started it ends (PR_SET_PDEATHSIG), so a
// crashed test binary leaves no server behind. Plain functions, usable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] (a path, not looked up in PATH) with argv. The child's stdin is /dev/null, its
// stdout and stderr are dup'ed from outFd and errFd (-1: /dev/null); every other descriptor is
// closed in the child. Returns the pid, or -1 with the reason in *error (exec failures included).
pid_t spawnChild(const std::vector<std::string>& argv, int outFd, int errFd, std::string* error);

// Reaps the child if it has ended; true then, with its waitpid status in *status.
bool reapIfExited(pid_t pid, int* status);
// Waits up to `deadline` for the child to end; true with its status when it did.
bool waitChild(pid_t pid, std::chrono::milliseconds deadline, int* status);
// SIGTERM, a wait up to `termDeadline`, then SIGKILL and a blocking reap. Returns the status.
int stopChild(pid_t pid, std::chrono::milliseconds termDeadline);

// True while a process with this pid exists (zombies included).
bool processExists(pid_t pid);

// "exit 3", "signal 9 (Killed)" for a waitpid status.
std::string describeStatus(int status);

}  // namespace testsupport
