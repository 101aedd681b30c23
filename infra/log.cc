// Implementation of the process log. Runs on every thread that logs; per-thread caches hold the
// thread-id text and the time text so concurrent writers never share a formatting buffer.
#include "infra/log.h"

#include <assert.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "infra/clock/time.h"
#include "infra/partial_buffer.h"

#ifdef NDEBUG
// Release builds' <assert.h> leaves this undeclared; the C library always provides it.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept;
#endif

brontel_log* g_log = nullptr;

namespace {

// Indexed by log_level_t, so the order must match the enum.
const char* const kLevelNames[] = {"report", "crit", "error", "warn", "info", "trace", "debug"};
constexpr int kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);

// Zero equals LVL_REPORT, so by default the override admits nothing beyond report lines.
thread_local int t_override_level = 0;
thread_local char t_tid_text[32];
// Zero means the thread id has not been formatted yet; log_vwrite fills it on the thread's first
// admitted line.
thread_local size_t t_tid_len = 0;
// Time text of the second t_time_sec, per thread (no race between threads formatting it).
thread_local time_t t_time_sec = -1;
thread_local char t_time_text[32];
thread_local size_t t_time_len = 0;

// Appends at most the room left (keeping `cap` as the text limit); returns the new length.
size_t append(char* buf, size_t len, size_t cap, const char* text, size_t n) {
    // Also keeps the unsigned cap - len below from wrapping.
    if (len >= cap) return len;
    if (n > cap - len) n = cap - len;
    memcpy(buf + len, text, n);
    return len + n;
}

size_t appendf(char* buf, size_t len, size_t cap, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
size_t appendf(char* buf, size_t len, size_t cap, const char* fmt, ...) {
    if (len >= cap) return len;
    va_list ap;
    va_start(ap, fmt);
    // buf has cap+1 bytes of room: vsnprintf's terminator lands inside it.
    int n = vsnprintf(buf + len, cap - len + 1, fmt, ap);
    va_end(ap);
    if (n < 0) return len;
    // vsnprintf returns the untruncated length. With cap 2012, len 2000 and n 50 only 12
    // characters fit, so the result is 2012, not 2050.
    return (size_t)n > cap - len ? cap : len + (size_t)n;
}

}  // namespace

const char* log_basename(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* log_level_name(int level) {
    if (level < 0 || level >= kLevelCount) return "unknown";
    return kLevelNames[level];
}

bool log_level_enabled(int level) {
    int process_level = g_log ? g_log->level : LOG_DEFAULT_LEVEL;
    // Lower numbers are more severe. The override can only widen the output: with process level 4,
    // override 6 admits debug lines, while override 2 does not silence info lines.
    return level <= process_level || level <= t_override_level;
}

void log_set_thread_level(int level) { t_override_level = level; }
int log_get_thread_level() { return t_override_level; }

bool log_level_from_name(const char* name, int* out) {
    if (!name) return false;
    for (int i = 0; i < kLevelCount; ++i) {
        // Exact and case-sensitive: "warn" yields 3, "WARN" is rejected.
        if (strcmp(name, kLevelNames[i]) == 0) {
            *out = i;
            return true;
        }
    }
    return false;
}

void log_write(int level, brontel_log* log, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(level, log, file, line, func, fmt, ap);
    va_end(ap);
}

// Builds the whole line in a stack buffer and hands it over in one call, so other threads cannot
// slip text between its parts. Text beyond LOG_LINE_MAX is cut. `ap` is consumed here; the caller
// still has to end it.
void log_vwrite(int level, brontel_log* log, const char* file, int line, const char* func, const char* fmt,
                va_list ap) {
    if (!log_level_enabled(level)) return;
    if (t_tid_len == 0) {
        int n = snprintf(t_tid_text, sizeof(t_tid_text), "[%d] ", (int)syscall(SYS_gettid));
        t_tid_len = n > 0 ? (size_t)n : 0;
    }
    const int kind = log ? log->kind : LOG_KIND_STDERR;
    // The two spare bytes take the newline, at index 2012 at the latest, and the terminator the
    // syslog branch puts after it.
    char buf[LOG_LINE_MAX + 2];
    const size_t cap = LOG_LINE_MAX;
    size_t len = 0;

    // Syslog adds its own time, so the time and level prefix is left out there.
    if (kind != LOG_KIND_SYSLOG) {
        time_t now = infra::clock::now_realtime_coarse().m_time.tv_sec;
        // The text is rebuilt only when the second changes; further lines of this thread within
        // the same second reuse it.
        if (now != t_time_sec) {
            struct tm tm;
            localtime_r(&now, &tm);
            t_time_len = strftime(t_time_text, sizeof(t_time_text), "%Y-%m-%d %H:%M:%S", &tm);
            t_time_sec = now;
            if (log) log->last_time.store(now, std::memory_order_relaxed);
        }
        len = append(buf, len, cap, t_time_text, t_time_len);
        len = appendf(buf, len, cap, " %-7s: ", log_level_name(level));
    }
    len = append(buf, len, cap, t_tid_text, t_tid_len);
    len = appendf(buf, len, cap, "(%s.%d) %s:", file ? file : "", line, func ? func : "");
    if (len < cap) {
        int n = vsnprintf(buf + len, cap - len + 1, fmt, ap);
        if (n > 0) len = (size_t)n > cap - len ? cap : len + (size_t)n;
    }
    // A message that already ends in a newline gets no second one; a cut message still gets its
    // own.
    if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';

    switch (kind) {
        case LOG_KIND_FILE:
            if (log->fd >= 0 && write(log->fd, buf, len) < 0) {
                // Write errors of the log are not reported.
            }
            break;
        case LOG_KIND_SYSLOG:
            buf[len] = '\0';
            // The fixed "%s" keeps percent signs in the message from being read as conversions.
            syslog(LOG_ERR, "%s", buf);
            break;
        default:
            if (write(STDERR_FILENO, buf, len) < 0) {
            }
            break;
    }
}

int log_error_open(brontel_log* log) {
    brontel_assert(log != nullptr && "mlog");
    if (log->kind == LOG_KIND_FILE) {
        log->fd = open(log->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log->fd >= 0) return 0;
        char err[200];
        convert_errno_to_strerr(err, sizeof(err));
        // Goes straight to stderr because the log has no open destination yet.
        fprintf(stderr, "ERROR: opening errorlog '%s' failed. error: %s, Switching to syslog.\n", log->path.c_str(),
                err);
        // Changing the kind here lets the next test open syslog within the same call.
        log->kind = LOG_KIND_SYSLOG;
    }
    if (log->kind == LOG_KIND_SYSLOG) {
        // openlog keeps the pointer rather than a copy, so log->ident must stay alive and
        // unchanged while syslog is in use.
        openlog(log->ident.c_str(), LOG_CONS | LOG_PID, LOG_DAEMON);
    }
    return 0;
}

int log_error_close(brontel_log* log) {
    if (log->kind == LOG_KIND_FILE && log->fd >= 0) {
        close(log->fd);
        // With -1 later lines are skipped instead of landing in an unrelated file that reused the
        // number.
        log->fd = -1;
    } else if (log->kind == LOG_KIND_SYSLOG) {
        closelog();
    }
    return 0;
}

int log_error_cycle(brontel_log* log) {
    if (log->kind != LOG_KIND_FILE) return 0;
    BLOG_TRACE("About to cycle log \n");
    // Opening by path creates a new file if the old one was renamed, which is what makes log
    // rotation work.
    int fd = open(log->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        char err[200];
        convert_errno_to_strerr(err, sizeof(err));
        // Written before the kind changes, so this line still goes to the old file.
        BLOG_ERROR("cycling errorlog '%s' failed: %s. failing back to syslog()", log->path.c_str(), err);
        log->kind = LOG_KIND_SYSLOG;
        openlog(log->ident.c_str(), LOG_CONS | LOG_PID, LOG_DAEMON);
        return 0;
    }
    int old = log->fd;
    // Stored before the old descriptor is closed, so log->fd does not name a closed file in
    // between.
    log->fd = fd;
    if (old >= 0) close(old);
    BLOG_TRACE("Log Cycled \n");
    return 0;
}

void convert_errno_to_strerr(char* buf, size_t size) {
    if (!buf || size == 0) return;
    int saved = errno;
    // Cleared so that a nonzero value after strerror_r means that call itself failed.
    errno = 0;
    // GNU strerror_r: returns either buf or a static text.
    char* text = strerror_r(saved, buf, size);
    if (errno != 0) {
        snprintf(buf, size, "strerror_r failed, strerror_r errno=%d , org errno %d, error result %s", errno, saved,
                 text ? text : "");
    } else if (text != buf) {
        int res = snprintf(buf, size, "%s", text);
        if (res < 0) {
            char err[200];
            int e = errno;
            strerror_r(e, err, sizeof(err));
            BLOG_RL(1, LVL_ERROR,
                    "calls:%ld(%ld) snprintf toresult failed, return value was :%d while trying to write %ld chars "
                    "errno:%d ,strerr: %s",
                    res, (long)size, e, err);
        } else if ((size_t)res >= size) {
            partial_buffer_data partial;
            get_partial_buffer_sized(buf, strlen(buf), 200, &partial);
            BLOG_RL(1, LVL_ERROR,
                    "calls:%ld(%ld) buffer result was not big enough, tried to print %d chars into buffer with %ld "
                    "chars only (%s)",
                    res, (long)size, partial.text);
        }
    }
    // Restored last, since the formatting and logging above may change errno.
    errno = saved;
}

void log_backtrace(int level) {
    if (!log_level_enabled(level)) return;
    void* frames[800];
    int n = backtrace(frames, 800);
    if (n <= 0) {
        BLOG_ERROR("backtrace function failed, result : %d", n);
        return;
    }
    BLOG(level, ">>>>BACKTRACE PRINT: START<<<<");
    // A syslog log has no descriptor of its own: its frames go to standard error.
    int fd = (g_log && g_log->kind == LOG_KIND_FILE && g_log->fd >= 0) ? g_log->fd : STDERR_FILENO;
    // Frame 0 is this function and is skipped. The frames are written directly to the descriptor,
    // without log prefixes.
    if (n > 1) backtrace_symbols_fd(frames + 1, n - 1, fd);
    BLOG(level, ">>>>BACKTRACE PRINT: END<<<<");
}

// Counts first, so suppressed calls still show up in the next line. With interval 30 and one line
// written at second 100, calls at 110 and 120 return false; a call at 131 returns true with total
// 4 and delta 3. A true result leaves mBusy set until done() is called.
bool RateLimitedLog::hit(long* total, long* delta) {
    uint64_t t = mTotal.fetch_add(1) + 1;
    if (mBusy.load(std::memory_order_acquire) != 0) return false;
    int64_t now = mClock != nullptr ? mClock() : (int64_t)infra::clock::now_realtime_coarse().m_time.tv_sec;
    if (now < mLast.load(std::memory_order_relaxed) + (int64_t)mInterval) return false;
    uint32_t expected = 0;
    // Of several threads that find the line due together, one wins the exchange; the losers are
    // only counted.
    if (!mBusy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
    // Read again to include calls counted since the first increment.
    t = mTotal.load();
    // A plain field: only the holder of mBusy touches it.
    mNow = now;
    *total = (long)t;
    *delta = (long)(t - mReported.load());
    return true;
}

void RateLimitedLog::done(long delta) {
    // Adds just the delta that was printed, so calls arriving during the write are left for the
    // next line.
    mReported.fetch_add((uint64_t)delta);
    mLast.store(mNow, std::memory_order_relaxed);
    // Must come last: the release makes mLast and mNow visible to the next holder. Without it the
    // call site would stay silent for good.
    mBusy.store(0, std::memory_order_release);
}

void brontel_assert_fail(const char* expr, const char* file, int line, const char* func) {
    char err[100];
    // Taken first, before logging can replace the value that belongs to the failure.
    int e = errno;
    convert_errno_to_strerr(err, sizeof(err));
    BLOG_CRIT("ASSERT FAILED: brontel_assert(%s) failed (errno: %d, errmsg : %s).\n", expr, e, err);
    log_backtrace(LVL_CRIT);
    __assert_fail(expr, file, (unsigned)line, func);
}

// A failed brontel_assert_op(mDepth, <=, 1000) at depth 1001 logs (mDepth=1001) & (1000=1000). The
// log line and backtrace come first because __assert_fail does not return.
void brontel_assert_fail_cmp(const char* expr, const char* ltext, long lval, const char* rtext, long rval,
                             const char* file, int line, const char* func) {
    char err[100];
    int e = errno;
    convert_errno_to_strerr(err, sizeof(err));
    BLOG_CRIT("ASSERT FAILED: brontel_assert(%s) failed because (%s=%ld) & (%s=%ld) (errno: %d, errmsg : %s).\n",
              expr, ltext, lval, rtext, rval, e, err);
    log_backtrace(LVL_CRIT);
    __assert_fail(expr, file, (unsigned)line, func);
}
