/*
 * Spawns a program with both output streams on pipes and turns what it writes into a growing list
 * of lines that tests can search. start() hands the read ends to a reader thread, which appends
 * under mMutex, while the waits run on the test thread, take in the watched log file there and
 * search the same list. After the child is reaped, finishReader() joins the thread, completes
 * unfinished lines and scans stderr for sanitizer reports. running() reaps without that step, so
 * start(), kill() or the destructor makes up for it later.
 */
#include "tests/support/ferrowd_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {
constexpr auto kDrainDeadline = std::chrono::milliseconds(2000);
}

std::string FerrowdProcess::defaultBinary() { return FERROWD_BINARY; }

FerrowdProcess::FerrowdProcess(std::string binary) : mBinary(std::move(binary)), mDir("fwfp") {}

// kill() comes first: it joins the reader, so the tail holds the last lines and a sanitizer report
// found only now already counts as a failure.
FerrowdProcess::~FerrowdProcess() {
    kill();
    if (::testing::Test::HasFailure() && !mBinaryRan.empty()) {
        std::vector<std::string> all = lines();
        // With 100 lines the tail starts at index 60; with 40 or fewer it starts at 0 and the
        // subtraction cannot wrap.
        size_t from = all.size() > 40 ? all.size() - 40 : 0;
        std::string tail;
        for (size_t i = from; i < all.size(); ++i) tail += all[i] + "\n";
        fprintf(stderr, "--- %s output (last %zu lines):\n%s--- end of output\n", mBinaryRan.c_str(),
                all.size() - from, tail.c_str());
    }
}

bool FerrowdProcess::available() const { return access(mBinary.c_str(), X_OK) == 0; }

bool FerrowdProcess::start(const std::vector<std::string>& args) {
    if (mPid > 0) return false;
    // A run reaped by running() may still have its reader, and assigning to a joinable std::thread
    // would terminate the program.
    finishReader();
    int out[2], err[2];
    // Close-on-exec keeps stray copies of the pipe ends out of executed programs; a surviving
    // write end would hold back end of file.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> argv{mBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    mPid = spawnChild(argv, out[1], err[1], &error);
    // The parent must drop its write ends, or the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    if (mPid < 0) {
        fprintf(stderr, "FerrowdProcess: %s\n", error.c_str());
        close(out[0]);
        close(err[0]);
        return false;
    }
    mExitCode = -1;
    mSignal = 0;
    mBinaryRan = mBinary;
    // Created before the thread, because readLoop() copies the descriptor into its poll set once
    // at the start.
    mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mReaderDone = false;
    mReader = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
    return true;
}

bool FerrowdProcess::startWithConfig(const std::string& json, const std::vector<std::string>& extraArgs) {
    if (!mDir.write("config.json", json)) return false;
    std::vector<std::string> args{"-f", configPath()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return start(args);
}

void FerrowdProcess::readLoop(int outFd, int errFd) {
    char buf[65536];
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int r = poll(fds, 3, -1);
        if (r < 0 && errno == EINTR) continue;
        // A stop request wins over pending output, so a descendant that keeps writing cannot hold
        // the thread.
        if (r < 0 || fds[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                if (i == 0) addText(&mStdout, &mOutPartial, buf, n);
                else addText(&mStderr, &mErrPartial, buf, n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // poll() ignores negative descriptors, so the other stream is followed alone until
                // it ends too.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(outFd);
    close(errFd);
    mReaderDone = true;
}

// Appends captured bytes and moves each completed line into mLines. Caller holds mMutex.
void FerrowdProcess::addText(std::string* all, std::string* partial, const char* data, size_t n) {
    if (all) all->append(data, n);
    partial->append(data, n);
    // Example: partial "ab" plus data "c\nde" gives the line "abc" and leaves "de" for the next
    // call.
    size_t start = 0;
    for (size_t nl; (nl = partial->find('\n', start)) != std::string::npos; start = nl + 1) {
        mLines.push_back(partial->substr(start, nl - start));
    }
    partial->erase(0, start);
}

void FerrowdProcess::pollLogFile() {
    if (mLogPath.empty()) return;
    std::ifstream f(mLogPath, std::ios::binary);
    if (!f) return;
    std::lock_guard<std::mutex> lock(mMutex);
    f.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(f.tellg());
    if (size < mLogOffset) {  // rotated or truncated: start over
        mLogOffset = 0;
        mLogPartial.clear();
    }
    if (size == mLogOffset) return;
    std::string chunk(size - mLogOffset, '\0');
    f.seekg(static_cast<std::streamoff>(mLogOffset));
    f.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    // The file may shrink between the size check and the read, so the offset advances only by the
    // bytes received.
    chunk.resize(static_cast<size_t>(f.gcount()));
    mLogOffset += chunk.size();
    addText(nullptr, &mLogPartial, chunk.data(), chunk.size());
}

void FerrowdProcess::finishReader() {
    if (!mReader.joinable()) return;
    // The child is gone; its pipes close unless a descendant holds them. The reader drains them
    // until then, or is stopped after a short grace.
    if (!waitFor([this] { return mReaderDone.load(); }, kDrainDeadline)) {
        fprintf(stderr, "FerrowdProcess: output pipes of %s still open, reader stopped\n", mBinary.c_str());
    }
    // Sent in both cases; the descriptor is closed only after the join, so the reader never polls
    // a closed one.
    uint64_t one = 1;
    ssize_t n = write(mStopFd, &one, sizeof(one));
    (void)n;
    mReader.join();
    close(mStopFd);
    mStopFd = -1;
    // Unfinished last lines count as lines once the stream has ended.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOutPartial.empty()) mLines.push_back(mOutPartial);
    if (!mErrPartial.empty()) mLines.push_back(mErrPartial);
    mOutPartial.clear();
    mErrPartial.clear();
    checkOutput();
}

// Called with mMutex held, once the output of a run is complete.
void FerrowdProcess::checkOutput() {
    static const char* const kReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                           ": runtime error: "};
    for (const char* r : kReports) {
        // Starts after the text of earlier runs, so restarting the same object does not report an
        // old error again.
        size_t at = mStderr.find(r, mCheckedStderr);
        if (at != std::string::npos) {
            ADD_FAILURE() << mBinary << " reported a sanitizer error:\n" << mStderr.substr(at > 200 ? at - 200 : 0, 4000);
            break;
        }
    }
    mCheckedStderr = mStderr.size();
}

// Death by SIGTERM (15) gives exit code 143, as a shell reports it. Clearing mPid matters because
// the kernel may reuse a reaped number for an unrelated process.
void FerrowdProcess::recordStatus(int status) {
    if (WIFEXITED(status)) {
        mExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        mSignal = WTERMSIG(status);
        mExitCode = 128 + mSignal;
    }
    mPid = -1;
}

bool FerrowdProcess::running() {
    if (mPid <= 0) return false;
    int status = 0;
    if (!reapIfExited(mPid, &status)) return true;
    recordStatus(status);
    return false;
}

// The mPid check is essential: ::kill() with -1 signals every process the caller may reach.
bool FerrowdProcess::signal(int sig) { return mPid > 0 && ::kill(mPid, sig) == 0; }

bool FerrowdProcess::wait(std::chrono::milliseconds deadline) {
    // Without a child the answer is whether an end was recorded, so a repeated call after a normal
    // exit still returns true.
    if (mPid <= 0) return mExitCode >= 0;
    int status = 0;
    bool ended = waitChild(mPid, deadline, &status);
    if (!ended) {
        ::kill(mPid, SIGKILL);
        waitChild(mPid, std::chrono::milliseconds(10000), &status);
        fprintf(stderr, "FerrowdProcess: %s did not end in time, killed\n", mBinary.c_str());
    }
    recordStatus(status);
    finishReader();
    return ended;
}

void FerrowdProcess::kill(std::chrono::milliseconds termDeadline) {
    if (mPid > 0) recordStatus(stopChild(mPid, termDeadline));
    finishReader();
}

std::vector<std::string> FerrowdProcess::lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

size_t FerrowdProcess::lineCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines.size();
}

std::string FerrowdProcess::stderrText() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStderr;
}

std::string FerrowdProcess::stdoutText() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStdout;
}

// next lives across polls, so a line is matched at most once however long the wait lasts.
// pollLogFile() runs before the lock is taken because it locks mMutex itself, which is not
// recursive.
template <typename Match>
bool FerrowdProcess::waitForMatch(Match match, std::chrono::milliseconds deadline, std::string* line, size_t from) {
    size_t next = from;
    return waitFor(
        [&] {
            pollLogFile();
            std::lock_guard<std::mutex> lock(mMutex);
            for (; next < mLines.size(); ++next) {
                if (match(mLines[next])) {
                    if (line) *line = mLines[next];
                    return true;
                }
            }
            return false;
        },
        deadline, std::chrono::milliseconds(10));
}

bool FerrowdProcess::waitForLine(const std::string& text, std::chrono::milliseconds deadline, std::string* line,
                                 size_t from) {
    return waitForMatch([&](const std::string& l) { return l.find(text) != std::string::npos; }, deadline, line,
                        from);
}

bool FerrowdProcess::waitForLineMatching(const std::string& pattern, std::chrono::milliseconds deadline,
                                         std::string* line, size_t from) {
    std::regex re;
    try {
        re = std::regex(pattern);
    } catch (const std::regex_error& e) {
        fprintf(stderr, "FerrowdProcess: bad pattern '%s': %s\n", pattern.c_str(), e.what());
        return false;
    }
    return waitForMatch([&](const std::string& l) { return std::regex_search(l, re); }, deadline, line, from);
}

}  // namespace testsupport
