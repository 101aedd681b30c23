// Process-wide log: one `brontel_log` object behind `g_log`, written to standard error, a file or
// syslog. Any thread may log; the object itself is only written during start-up. Also owns the
// assertion convention `brontel_assert` and the per-call-site rate limiter `RateLimitedLog`.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

enum log_level_t {
    LVL_REPORT = 0,
    LVL_CRIT = 1,
    LVL_ERROR = 2,
    LVL_WARN = 3,
    LVL_INFO = 4,
    LVL_TRACE = 5,
    LVL_DEBUG = 6,
};

enum log_kind_t {
    LOG_KIND_STDERR = 1,
    LOG_KIND_FILE = 2,
    LOG_KIND_SYSLOG = 3,
};

constexpr int LOG_DEFAULT_LEVEL = LVL_INFO;
// Longest line text ever written, the appended newline excluded.
constexpr size_t LOG_LINE_MAX = 2012;

struct brontel_log {
    int fd = -1;
    int level = LOG_DEFAULT_LEVEL;
    int kind = LOG_KIND_STDERR;
    std::string ident;
    std::string path;
    std::atomic<time_t> last_time{0};
};

// The one log object; null until the configuration readers create it. Calls made before that
// write to standard error at the default level.
extern brontel_log* g_log;

bool log_level_enabled(int level);
void log_write(int level, brontel_log* log, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void log_vwrite(int level, brontel_log* log, const char* file, int line, const char* func, const char* fmt,
                va_list ap);
// Index of `name` in the level-name table; false (and `*out` untouched) for null or unknown names.
bool log_level_from_name(const char* name, int* out);
const char* log_level_name(int level);
// Opens the destination of `log` (file, syslog or nothing for stderr); a file that cannot be
// opened turns the log into a syslog log. Always returns 0.
int log_error_open(brontel_log* log);
int log_error_close(brontel_log* log);
int log_error_cycle(brontel_log* log);
// Writes strerror(errno) into buf; errno is preserved.
void convert_errno_to_strerr(char* buf, size_t size);
// Writes the current call stack to the log's descriptor (standard error for a syslog log).
void log_backtrace(int level);
// Per-thread override level: a message is also admitted when its level is at most this.
void log_set_thread_level(int level);
int log_get_thread_level();
// Base name of a source path; call sites keep it in a static.
const char* log_basename(const char* path);

#define BLOG(lvl, fmt, ...)                                                                 \
    do {                                                                                    \
        if (log_level_enabled(lvl)) {                                                       \
            static const char* blog_file_ = log_basename(__FILE__);                         \
            log_write((lvl), g_log, blog_file_, __LINE__, __func__, fmt, ##__VA_ARGS__);    \
        }                                                                                   \
    } while (0)

#define BLOG_REPORT(fmt, ...) BLOG(LVL_REPORT, fmt, ##__VA_ARGS__)
#define BLOG_CRIT(fmt, ...) BLOG(LVL_CRIT, fmt, ##__VA_ARGS__)
#define BLOG_ERROR(fmt, ...) BLOG(LVL_ERROR, fmt, ##__VA_ARGS__)
#define BLOG_WARN(fmt, ...) BLOG(LVL_WARN, fmt, ##__VA_ARGS__)
#define BLOG_INFO(fmt, ...) BLOG(LVL_INFO, fmt, ##__VA_ARGS__)
#define BLOG_TRACE(fmt, ...) BLOG(LVL_TRACE, fmt, ##__VA_ARGS__)
#define BLOG_DEBUG(fmt, ...) BLOG(LVL_DEBUG, fmt, ##__VA_ARGS__)

// Once-per-interval limiter of one call site. Occurrences between two written lines are counted:
// the written line starts "calls:%ld(%ld) " with the total and the count since the last line.
// The interval is measured on the coarse real-time clock, or on `now` (seconds) when a site gives
// its own clock (the managers' sites use the managers' replaceable clock).
class RateLimitedLog {
public:
    using clock_fn = int64_t (*)();
    explicit RateLimitedLog(uint32_t interval_secs, clock_fn now = nullptr) : mInterval(interval_secs), mClock(now) {}
    // Counts one occurrence; true when this caller must write the line now (it then calls done()).
    bool hit(long* total, long* delta);
    void done(long delta);
    uint64_t total() const { return mTotal.load(); }

private:
    const uint32_t mInterval;
    const clock_fn mClock;
    std::atomic<uint64_t> mTotal{0};
    std::atomic<uint64_t> mReported{0};
    std::atomic<uint32_t> mBusy{0};
    std::atomic<int64_t> mLast{0};
    int64_t mNow = 0;
};

// Rate-limited log line; `fmt` must begin with "calls:%ld(%ld) ".
#define BLOG_RL(interval, lvl, fmt, ...)                                  \
    do {                                                                  \
        static RateLimitedLog blog_rl_(interval);                         \
        long blog_total_, blog_delta_;                                    \
        if (blog_rl_.hit(&blog_total_, &blog_delta_)) {                   \
            BLOG(lvl, fmt, blog_total_, blog_delta_, ##__VA_ARGS__);      \
            blog_rl_.done(blog_delta_);                                   \
        }                                                                 \
    } while (0)

[[noreturn]] void brontel_assert_fail(const char* expr, const char* file, int line, const char* func);
[[noreturn]] void brontel_assert_fail_cmp(const char* expr, const char* ltext, long lval, const char* rtext,
                                          long rval, const char* file, int line, const char* func);

// The program's assertion: a crit line, a backtrace, then the standard assertion failure. Active in
// every build type. Use only for invariants of our own code, never for outside input.
#define brontel_assert(expr)                                                       \
    do {                                                                           \
        if (__builtin_expect(!(expr), 0))                                          \
            brontel_assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__);   \
    } while (0)

// As brontel_assert with one explanatory crit line first.
#define brontel_assert_msg(expr, fmt, ...)                                         \
    do {                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                        \
            BLOG_CRIT(fmt, ##__VA_ARGS__);                                         \
            brontel_assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__);   \
        }                                                                          \
    } while (0)

// Comparison form: the line shows both operands' values.
#define brontel_assert_op(left, op, right)                                                         \
    do {                                                                                           \
        long blog_l_ = (long)(left), blog_r_ = (long)(right);                                      \
        if (__builtin_expect(!(blog_l_ op blog_r_), 0))                                            \
            brontel_assert_fail_cmp(#left " " #op " " #right, #left, blog_l_, #right, blog_r_, __FILE__,   \
                                    __LINE__, __PRETTY_FUNCTION__);                                \
    } while (0)
