// Runs the ferrowd executable (or another program given by path) as a child process for end-to-end
// tests: starts it with arguments or with "-f <file>" and a JSON configuration written to its own
// temporary directory, captures its standard output and error on a reader thread, waits for output
// lines (and lines of a log file) with deadlines, sends signals and collects the exit status. The
// process never outlives the object: the destructor kills and reaps it. A sanitizer report in its
// standard error fails the current test; when the test has failed, the tail of the captured output
// goes to stderr. Driven by one test thread; the output accessors are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class FerrowdProcess {
public:
    // The ferrowd executable of this build tree.
    static std::string defaultBinary();

    explicit FerrowdProcess(std::string binary = defaultBinary());
    ~FerrowdProcess();
    FerrowdProcess(const FerrowdProcess&) = delete;
    FerrowdProcess& operator=(const FerrowdProcess&) = delete;

    // True when the binary exists and is executable (tests skip otherwise).
    bool available() const;
    const std::string& binary() const { return mBinary; }

    // A log file whose lines waitForLine() also reads (the process's "log_file").
    void watchLogFile(const std::string& path) { mLogPath = path; }

    // Starts the program with `args` (without the program name). False when it cannot be started
    // or one is already running.
    bool start(const std::vector<std::string>& args);
    // Writes `json` to config.json in the temporary directory and starts with "-f <path>" followed
    // by `extraArgs`.
    bool startWithConfig(const std::string& json, const std::vector<std::string>& extraArgs = {});
    std::string configPath() const { return mDir.file("config.json"); }
    const TempDir& dir() const { return mDir; }

    pid_t pid() const { return mPid; }
    // True while the started process has not ended (it is reaped when it has).
    bool running();
    bool signal(int sig);

    // Waits up to `deadline` for the process to end by itself; true then. At the deadline it is
    // killed (SIGKILL) and reaped, and false is returned.
    bool wait(std::chrono::milliseconds deadline);
    // After the end: the exit code, or 128 + the signal number for a death by signal; -1 before.
    int exitCode() const { return mExitCode; }
    bool killedBySignal() const { return mSignal != 0; }
    int termSignal() const { return mSignal; }

    // Lines seen so far, in arrival order per source: standard error, standard output and the
    // watched log file merged. lineCount() marks a position for later waits.
    std::vector<std::string> lines() const;
    size_t lineCount() const;
    // Takes in the watched log file's new lines now (the waits below do so on every poll).
    void readLogFile() { pollLogFile(); }
    // Waits for a line at position `from` or later that contains `text` (or matches the ECMAScript
    // regular expression `pattern`); true with the line in *line when one came before the deadline.
    bool waitForLine(const std::string& text, std::chrono::milliseconds deadline, std::string* line = nullptr,
                     size_t from = 0);
    bool waitForLineMatching(const std::string& pattern, std::chrono::milliseconds deadline,
                             std::string* line = nullptr, size_t from = 0);
    // Everything captured from each stream so far (partial last lines included).
    std::string stderrText() const;
    std::string stdoutText() const;

    // Ends the process (SIGTERM, SIGKILL after `termDeadline`) if it is still running.
    void kill(std::chrono::milliseconds termDeadline = std::chrono::milliseconds(5000));

private:
    void readLoop(int outFd, int errFd);
    void addText(std::string* all, std::string* partial, const char* data, size_t n);
    void pollLogFile();
    void finishReader();
    void recordStatus(int status);
    void checkOutput();
    template <typename Match>
    bool waitForMatch(Match match, std::chrono::milliseconds deadline, std::string* line, size_t from);

    std::string mBinary;
    std::string mLogPath;
    std::string mBinaryRan;  // set once something was started
    TempDir mDir;
    pid_t mPid = -1;
    int mExitCode = -1;
    int mSignal = 0;
    int mStopFd = -1;  // wakes the reader thread when pipes stay open after the end
    std::thread mReader;
    std::atomic<bool> mReaderDone{false};

    mutable std::mutex mMutex;  // guards what follows
    std::vector<std::string> mLines;
    std::string mStdout, mStderr;          // whole captured text
    std::string mOutPartial, mErrPartial;  // unfinished last lines
    size_t mCheckedStderr = 0;  // stderr up to here was checked for sanitizer reports
    size_t mLogOffset = 0;
    std::string mLogPartial;
};

}  // namespace testsupport
