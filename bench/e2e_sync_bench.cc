// bench_e2e_sync: the ferrowd binary against the source's native replica (REPLICAOF), side by side
// in one run. Each case starts its own redis-server processes on free loopback ports (a source, the
// native replica, ferrowd's destination; a configuration store on a unix socket for the stream
// cases) and a fresh ferrowd in replica-of mode (options mode "-b 1", log at info; the stream cases
// use a JSON file, since the metrics need the store), then prints one line:
//   "<case> ferrowd=<v> native=<v> ratio=<r> ferrowd_peak_rss_mb=<m> ferrowd_cpu_s=<c>"
// A ratio above 1 means ferrowd did better. The peak resident set is ferrowd's own high-water mark,
// reset when the measured phase starts; the CPU time is what ferrowd used during that phase.
//
// Full synchronisation (v: seconds until the follower holds the source's data set, ratio native
// over ferrowd): fullsync_small, 1,000,000 keys of 32-byte values (DEBUG POPULATE); fullsync_mixed,
// hashes, sets and sorted sets of 100 elements and lists of 100 to 100,000 elements;
// fullsync_biglist, one list of 1 GiB (1,048,576 elements of 1 KiB).
// Catch-up (v: seconds from SIGCONT until the follower's data equals the source's, ratio native over
// ferrowd): both followers in sync, then both stopped (SIGSTOP) while a backlog is written (the
// source's replica output buffer limit lifted), then each let go in turn: catchup_32b, 1,000,000
// SETs of 32-byte values; catchup_4k, 100,000 SETs of 4 KiB values.
// Steady stream (v: p99 lag in ms, ratio native over ferrowd, each at least 1 ms): a writer at a
// fixed rate, stream_50k and stream_200k writes/s, measured for 20 s after 3 s of warm-up;
// ferrowd's lag is the "_dst_lag" gauge it sends to a DogStatsD listener here once a second, the
// replica's is the age of the source offset it has reached, sampled every 10 ms. The measured
// rate and the p50 values follow at the end of the line, and the p50 and p99 of a probe that reads
// both followers alike: every batch of the writer ends with "SET bench:clock <time>", and the age
// of the value each follower holds is sampled every 10 ms.
// Targets: catch-up ratio >= 0.9 (32-byte) with at most one core for the stream; fullsync_small
// ratio >= 0.5; peak RSS below 64 MiB in fullsync_biglist and in every catch-up.
//
// Usage: bench_e2e_sync [--ferrowd=<path>] [case ...]   (default: every case, in the order above)
// One thread drives everything; the stream cases add a writer thread, a lag sampler and a UDP
// reader.
#include <fcntl.h>
#include <ftw.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef FERROWD_BINARY
#define FERROWD_BINARY "ferrowd"
#endif

namespace {

double clockSecs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Polls `cond` until it holds or `limitSecs` pass.
bool pollUntil(const std::function<bool()>& cond, double limitSecs, double stepSecs) {
    const double end = clockSecs() + limitSecs;
    for (;;) {
        if (cond()) return true;
        if (clockSecs() > end) return false;
        usleep(static_cast<useconds_t>(stepSecs * 1e6));
    }
}

// A loopback port nobody listens on right now (the kernel's choice for port 0).
int unusedPort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Starts `args` with standard output and error appended to `logPath`.
pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child ends with the driver, however the driver ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Ends a child: SIGCONT (it may be stopped), SIGTERM, SIGKILL after `graceSecs`.
void endChild(pid_t pid, double graceSecs) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    int status = 0;
    if (!pollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, graceSecs, 0.01)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// A field of /proc/<pid>/status in MiB.
double procStatusMb(pid_t pid, const char* field) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    double kb = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, field, n) == 0 && line[n] == ':') kb = atof(line + n + 1);
    fclose(f);
    return kb / 1024.0;
}

// User plus system CPU seconds of a process.
double cpuSecs(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const char* p = strrchr(buf, ')');
    if (p == nullptr) return -1;
    unsigned long long ut = 0, st = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return -1;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One redis-server child and a hiredis connection to it.
class Redis {
public:
    ~Redis() { stop(); }

    // `password`: the server's requirepass, sent by AUTH on every connection of ours.
    bool start(const std::string& dir, const std::vector<std::string>& extra = {}, const std::string& password = "") {
        mDir = dir;
        mPassword = password;
        mkdir(dir.c_str(), 0700);
        mPort = unusedPort(SOCK_STREAM);
        std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(mPort), "--bind",
                                         "127.0.0.1", "--dir", dir, "--save", "", "--appendonly", "no",
                                         "--enable-debug-command", "yes", "--repl-diskless-sync-delay", "0",
                                         "--repl-timeout", "3600", "--client-output-buffer-limit",
                                         "replica 0 0 0", "--repl-backlog-size", "512mb"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!password.empty()) args.insert(args.end(), {"--requirepass", password});
        mPid = spawn(args, dir + "/redis.log");
        return pollUntil([&] { return connect() && reply("PING") == "PONG"; }, 30, 0.01);
    }
    void stop() {
        if (mCtx != nullptr) redisFree(mCtx);
        mCtx = nullptr;
        endChild(mPid, 30);
        mPid = -1;
    }
    int port() const { return mPort; }
    pid_t pid() const { return mPid; }
    redisContext* ctx() { return mCtx; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(mPort); }

    // A new connection of its own, for another thread.
    redisContext* newConnection() const {
        timeval tv{5, 0};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", mPort, tv);
        if (c != nullptr && c->err) {
            redisFree(c);
            return nullptr;
        }
        if (c != nullptr && !mPassword.empty()) {
            redisReply* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", mPassword.c_str()));
            if (r != nullptr) freeReplyObject(r);
        }
        return c;
    }

    // The reply as text: strings, statuses and errors as they are, integers in decimal.
    std::string reply(const char* fmt, ...) {
        if (mCtx == nullptr && !connect()) return "";
        va_list ap;
        va_start(ap, fmt);
        redisReply* r = static_cast<redisReply*>(redisvCommand(mCtx, fmt, ap));
        va_end(ap);
        std::string s;
        if (r == nullptr) {
            redisFree(mCtx);
            mCtx = nullptr;
            return s;
        }
        if (r->type == REDIS_REPLY_INTEGER) s = std::to_string(r->integer);
        else if (r->str != nullptr) s.assign(r->str, r->len);
        freeReplyObject(r);
        return s;
    }
    // A one-word command's integer reply.
    long long number(const char* command) { return atoll(reply("%s", command).c_str()); }
    // A numeric field of an INFO section; -1 when missing.
    long long info(const char* section, const char* field) {
        std::string text = reply("INFO %s", section);
        std::string key = std::string("\n") + field + ":";
        size_t p = text.find(key);
        return p == std::string::npos ? -1 : atoll(text.c_str() + p + key.size());
    }
    bool linkUp() { return reply("INFO replication").find("master_link_status:up") != std::string::npos; }
    std::string digest() { return reply("DEBUG DIGEST"); }

    // Pipelined commands, each formatted by `make(i)` into argv, `total` of them; false on an error.
    bool pipeline(long total, const std::function<void(long, std::vector<std::string>*)>& make) {
        std::vector<std::string> args;
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        long pending = 0;
        auto drain = [&] {
            for (; pending > 0; --pending) {
                void* r = nullptr;
                if (redisGetReply(mCtx, &r) != REDIS_OK) return false;
                bool err = static_cast<redisReply*>(r)->type == REDIS_REPLY_ERROR;
                freeReplyObject(r);
                if (err) return false;
            }
            return true;
        };
        for (long i = 0; i < total; ++i) {
            args.clear();
            make(i, &args);
            argv.clear();
            lens.clear();
            for (const std::string& a : args) {
                argv.push_back(a.data());
                lens.push_back(a.size());
            }
            redisAppendCommandArgv(mCtx, static_cast<int>(argv.size()), argv.data(), lens.data());
            if (++pending >= 1000 && !drain()) return false;
        }
        return drain();
    }

private:
    bool connect() {
        if (mCtx != nullptr) redisFree(mCtx);
        mCtx = newConnection();
        return mCtx != nullptr;
    }

    std::string mDir;
    std::string mPassword;
    int mPort = 0;
    pid_t mPid = -1;
    redisContext* mCtx = nullptr;
};

// One ferrowd child.
class Ferrowd {
public:
    ~Ferrowd() { stop(); }
    bool start(const std::vector<std::string>& args, const std::string& logPath) {
        std::vector<std::string> all = {sBinary};
        all.insert(all.end(), args.begin(), args.end());
        mPid = spawn(all, logPath);
        return mPid > 0;
    }
    // Replica-of mode from `src` into `dst`, options on the command line.
    bool startOptions(const std::string& dir, const Redis& src, const Redis& dst) {
        return start({"-d", dst.url(), "-s", "1:0:" + src.url(), "-b", "1", "-L", "info", "-O", dir + "/ferrowd.log",
                      "-p", dir + "/brn-"},
                     dir + "/ferrowd.out");
    }
    bool alive() { return mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0; }
    void stop() {
        endChild(mPid, 60);
        mPid = -1;
    }
    pid_t pid() const { return mPid; }
    // Starts a measured phase: the high-water mark is reset and the CPU time noted.
    void mark() {
        std::string path = "/proc/" + std::to_string(mPid) + "/clear_refs";
        int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
            if (write(fd, "5", 1) != 1) fprintf(stderr, "cannot reset the high-water mark of ferrowd\n");
            close(fd);
        }
        mCpu0 = cpuSecs(mPid);
    }
    double peakMb() const { return procStatusMb(mPid, "VmHWM"); }
    double cpuSinceMark() const { return cpuSecs(mPid) - mCpu0; }

    static std::string sBinary;

private:
    pid_t mPid = -1;
    double mCpu0 = 0;
};
std::string Ferrowd::sBinary = FERROWD_BINARY;

void printCase(const char* name, double ferrowd, double native, double ratio, Ferrowd& f, double cpu,
               const std::string& more = "") {
    printf("%s ferrowd=%.3f native=%.3f ratio=%.2f ferrowd_peak_rss_mb=%.1f ferrowd_cpu_s=%.2f%s\n", name, ferrowd,
           native, ratio, f.peakMb(), cpu, more.c_str());
    fflush(stdout);
}

// Collects the values of gauges whose name ends in "_dst_lag" on a UDP socket of its own.
class LagGauges {
public:
    bool start() {
        mFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { loop(); });
        return true;
    }
    ~LagGauges() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mFd >= 0) close(mFd);
    }
    int port() const { return mPort; }
    void clear() {
        std::lock_guard<std::mutex> g(mMutex);
        mValues.clear();
    }
    std::vector<double> values() {
        std::lock_guard<std::mutex> g(mMutex);
        return mValues;
    }

private:
    void loop() {
        char buf[65536];
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(mFd, buf, sizeof(buf) - 1, 0);
            if (n <= 0) continue;
            buf[n] = 0;
            std::lock_guard<std::mutex> g(mMutex);
            for (const char* at = strstr(buf, "_dst_lag:"); at != nullptr; at = strstr(at + 1, "_dst_lag:"))
                mValues.push_back(atof(at + 9));
        }
    }
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mMutex;
    std::vector<double> mValues;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Bench {
    std::string base;
    int serial = 0;

    std::string dir(const char* name) { return base + "/" + name + "." + std::to_string(++serial); }

    // The replica's data set is the source's: link up and digests equal.
    static bool sameData(Redis& follower, Redis& src) {
        std::string d = src.digest();
        return !d.empty() && follower.digest() == d;
    }

    // Full synchronisation of what `fill` writes into a fresh source, native replica first. Ferrowd's
    // time ends when `complete(destination, source)` holds; the digests are compared after.
    bool fullsync(const char* name, const std::function<bool(Redis&)>& fill,
                  const std::function<bool(Redis&, Redis&)>& complete) {
        Redis src, dst;
        if (!src.start(dir("src")) || !dst.start(dir("dst")) || !fill(src)) {
            fprintf(stderr, "%s: the source could not be filled\n", name);
            return false;
        }
        const long long keys = src.number("DBSIZE");
        double native;
        {
            Redis replica;
            if (!replica.start(dir("replica"))) return false;
            double t0 = clockSecs();
            replica.reply("REPLICAOF 127.0.0.1 %d", src.port());
            if (!pollUntil([&] { return replica.linkUp() && replica.number("DBSIZE") == keys; }, 1800, 0.005)) {
                fprintf(stderr, "%s: the native replica did not finish\n", name);
                return false;
            }
            native = clockSecs() - t0;
            if (!sameData(replica, src)) fprintf(stderr, "%s: the native replica's digest differs\n", name);
        }
        std::string d = dir("ferrowd");
        mkdir(d.c_str(), 0700);
        Ferrowd f;
        double t0 = clockSecs();
        if (!f.startOptions(d, src, dst)) return false;
        // The first sample of its memory is taken as soon as it runs.
        f.mark();
        bool ok = pollUntil([&] { return !f.alive() || (dst.number("DBSIZE") == keys && complete(dst, src)); }, 1800,
                            0.005) &&
                  f.alive();
        double mine = clockSecs() - t0;
        double cpu = f.cpuSinceMark();
        ok = ok && sameData(dst, src);
        if (!ok) {
            fprintf(stderr, "%s: ferrowd did not finish (see %s)\n", name, d.c_str());
            return false;
        }
        printCase(name, mine, native, native / mine, f, cpu);
        return true;
    }

    // A backlog written while both followers are stopped, caught up by each in turn.
    bool catchup(const char* name, long writes, size_t valueLen) {
        Redis src, replica, dst;
        if (!src.start(dir("src")) || !replica.start(dir("replica")) || !dst.start(dir("dst"))) return false;
        replica.reply("REPLICAOF 127.0.0.1 %d", src.port());
        std::string d = dir("ferrowd");
        mkdir(d.c_str(), 0700);
        Ferrowd f;
        if (!f.startOptions(d, src, dst)) return false;
        src.reply("SET bench:mark before");
        if (!pollUntil([&] { return replica.linkUp() && replica.reply("GET bench:mark") == "before" &&
                                    dst.reply("GET bench:mark") == "before"; },
                       120, 0.01)) {
            fprintf(stderr, "%s: the followers did not get in sync (see %s)\n", name, d.c_str());
            return false;
        }
        kill(replica.pid(), SIGSTOP);
        kill(f.pid(), SIGSTOP);
        const std::string value(valueLen, 'v');
        bool written = src.pipeline(writes, [&](long i, std::vector<std::string>* a) {
            *a = {"SET", "key:" + std::to_string(i), value};
        });
        src.reply("SET bench:mark after");
        if (!written) {
            fprintf(stderr, "%s: writing the backlog failed\n", name);
            return false;
        }
        double t0 = clockSecs();
        kill(replica.pid(), SIGCONT);
        bool nativeOk = pollUntil([&] { return replica.reply("GET bench:mark") == "after"; }, 1800, 0.002);
        double native = clockSecs() - t0;
        nativeOk = nativeOk && sameData(replica, src);
        kill(replica.pid(), SIGSTOP);  // out of the way of the measured phase

        f.mark();
        t0 = clockSecs();
        kill(f.pid(), SIGCONT);
        bool ok = pollUntil([&] { return !f.alive() || dst.reply("GET bench:mark") == "after"; }, 1800, 0.002) &&
                  f.alive();
        double mine = clockSecs() - t0;
        double cpu = f.cpuSinceMark();
        ok = ok && sameData(dst, src);
        if (!nativeOk || !ok) {
            fprintf(stderr, "%s: catch-up did not complete (native %d, ferrowd %d; see %s)\n", name, nativeOk, ok,
                    d.c_str());
            return false;
        }
        printCase(name, mine, native, native / mine, f, cpu);
        return true;
    }

    // A writer at `rate` writes/s for `secs`; the lag of both followers meanwhile.
    bool stream(const char* name, long rate, double secs) {
        Redis src, replica, dst, store;
        std::string d = dir("ferrowd");
        mkdir(d.c_str(), 0700);
        const std::string password = "bench-" + std::to_string(getpid()) + "-" + std::to_string(serial);
        const std::string storeSock = d + "/store.sock";
        if (!src.start(dir("src")) || !replica.start(dir("replica")) || !dst.start(dir("dst")) ||
            !store.start(dir("store"), {"--unixsocket", storeSock, "--unixsocketperm", "700"}, password)) {
            fprintf(stderr, "%s: the servers did not start\n", name);
            return false;
        }
        LagGauges gauges;
        if (!gauges.start()) return false;
        FILE* auth = fopen((d + "/ccs-auth.conf").c_str(), "w");
        FILE* cfg = fopen((d + "/config.json").c_str(), "w");
        if (auth == nullptr || cfg == nullptr) return false;
        fprintf(auth, "requirepass %s\n", password.c_str());
        fclose(auth);
        fprintf(cfg,
                "{\"destination\": {\"url\": \"%s\", \"db_uid\": 1},\n"
                " \"sources\": [{\"uid\": 1, \"url\": \"%s\", \"compression\": 0}],\n"
                " \"use_ccs\": true, \"ccs_unix_sock_path\": \"%s\", \"ephemeral_config_path\": \"%s\",\n"
                " \"log_file\": \"%s/ferrowd.log\", \"log_level\": \"info\", \"dogstatsd_port\": %d,\n"
                " \"brn_unix_sock_prefix\": \"%s/brn-\"}\n",
                dst.url().c_str(), src.url().c_str(), storeSock.c_str(), d.c_str(), d.c_str(), gauges.port(),
                d.c_str());
        fclose(cfg);
        replica.reply("REPLICAOF 127.0.0.1 %d", src.port());
        Ferrowd f;
        if (!f.start({"-f", d + "/config.json"}, d + "/ferrowd.out")) return false;
        src.reply("SET bench:mark before");
        if (!pollUntil([&] { return replica.linkUp() && replica.reply("GET bench:mark") == "before" &&
                                    dst.reply("GET bench:mark") == "before" && !gauges.values().empty(); },
                       120, 0.01)) {
            fprintf(stderr, "%s: the followers did not get in sync (see %s)\n", name, d.c_str());
            return false;
        }

        // The source's offset over time, and the replica's lag as the age of the offset it holds.
        std::atomic<bool> stop{false};
        std::atomic<bool> measuring{false};
        std::vector<double> nativeLag;
        // Both followers read the same way as well: the age of the writer's clock key they hold.
        std::vector<double> nativeProbe, mineProbe;
        std::thread sampler([&] {
            std::vector<std::pair<double, long long>> timeline;  // (time, source offset), rising
            Redis* s = &src;
            redisContext* sc = s->newConnection();
            redisContext* rc = replica.newConnection();
            redisContext* dc = dst.newConnection();
            auto probe = [](redisContext* c, double t, std::vector<double>* out) {
                redisReply* r = static_cast<redisReply*>(redisCommand(c, "GET bench:clock"));
                if (r != nullptr && r->type == REDIS_REPLY_STRING) out->push_back((t - atof(r->str)) * 1000);
                if (r != nullptr) freeReplyObject(r);
            };
            auto offset = [](redisContext* c, const char* field) {
                redisReply* r = static_cast<redisReply*>(redisCommand(c, "INFO replication"));
                long long v = -1;
                if (r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_VERB)) {
                    const char* at = strstr(r->str, field);
                    if (at != nullptr) v = atoll(at + strlen(field));
                }
                if (r != nullptr) freeReplyObject(r);
                return v;
            };
            while (!stop && sc != nullptr && rc != nullptr && dc != nullptr) {
                double t = clockSecs();
                long long so = offset(sc, "master_repl_offset:");
                long long ro = offset(rc, "slave_repl_offset:");
                timeline.emplace_back(t, so);
                // The first time the source's offset reached what the replica holds now.
                auto it = std::lower_bound(timeline.begin(), timeline.end(), ro,
                                           [](const std::pair<double, long long>& e, long long o) { return e.second < o; });
                if (measuring) {
                    nativeLag.push_back(it == timeline.end() ? 0 : (t - it->first) * 1000);
                    probe(rc, clockSecs(), &nativeProbe);
                    probe(dc, clockSecs(), &mineProbe);
                }
                usleep(10000);
            }
            if (sc != nullptr) redisFree(sc);
            if (rc != nullptr) redisFree(rc);
            if (dc != nullptr) redisFree(dc);
        });
        // The writer: every millisecond the writes due by then, pipelined. The first 3 s are not
        // measured: right after an idle time ferrowd's gauge counts the time since the
        // destination's last reply while the first writes are on their way.
        const double warmUp = 3;
        std::string value(32, 'w');
        long done = 0, measuredFrom = 0;
        const double t0 = clockSecs();
        double tm = t0;
        bool ok = true;
        while (ok && clockSecs() - t0 < warmUp + secs) {
            if (!measuring && clockSecs() - t0 >= warmUp) {
                gauges.clear();
                f.mark();
                tm = clockSecs();
                measuredFrom = done;
                measuring = true;
            }
            long due = static_cast<long>((clockSecs() - t0) * static_cast<double>(rate));
            if (due > done) {
                long n = due - done;
                // The batch ends with the time it was written.
                char now[32];
                snprintf(now, sizeof(now), "%.6f", clockSecs());
                ok = src.pipeline(n + 1, [&](long i, std::vector<std::string>* a) {
                    if (i == n) *a = {"SET", "bench:clock", now};
                    else *a = {"SET", "key:" + std::to_string((done + i) % 100000), value};
                });
                done = due;
            }
            usleep(1000);
        }
        const double elapsed = clockSecs() - tm;
        const double cpu = f.cpuSinceMark();
        stop = true;
        sampler.join();
        std::vector<double> lag = gauges.values();
        src.reply("SET bench:mark after");
        ok = ok && f.alive() &&
             pollUntil([&] { return dst.reply("GET bench:mark") == "after" && replica.reply("GET bench:mark") == "after"; },
                       120, 0.01) &&
             sameData(dst, src);
        if (!ok || lag.empty()) {
            fprintf(stderr, "%s: the stream case failed (see %s)\n", name, d.c_str());
            return false;
        }
        double mineP99 = std::max(1.0, percentile(lag, 0.99)), nativeP99 = std::max(1.0, percentile(nativeLag, 0.99));
        char more[300];
        snprintf(more, sizeof(more),
                 " rate=%.0f ferrowd_p50_ms=%.0f native_p50_ms=%.1f probe_ferrowd_p50_ms=%.1f probe_ferrowd_p99_ms=%.1f"
                 " probe_native_p50_ms=%.1f probe_native_p99_ms=%.1f",
                 (done - measuredFrom) / elapsed, percentile(lag, 0.5), percentile(nativeLag, 0.5),
                 percentile(mineProbe, 0.5), percentile(mineProbe, 0.99), percentile(nativeProbe, 0.5),
                 percentile(nativeProbe, 0.99));
        printCase(name, mineP99, nativeP99, nativeP99 / mineP99, f, cpu, more);
        return true;
    }
};

// Ends of a full synchronisation, besides the key count: nothing more for plain keys; the whole
// list; the digest for the mixed set (its keys arrive in the snapshot's order, not all at once).
bool keysThere(Redis&, Redis&) { return true; }
bool bigListThere(Redis& dst, Redis&) { return dst.reply("LLEN biglist") == "1048576"; }
bool digestsEqual(Redis& dst, Redis& src) { return Bench::sameData(dst, src); }

bool populateSmall(Redis& src) { return src.reply("DEBUG POPULATE 1000000 key 32") == "OK"; }

// 1000 hashes, sets and sorted sets of 100 elements; 21 lists from 100 to 100,000 elements.
bool populateMixed(Redis& src) {
    const int perKind = 1000, elements = 100;
    bool ok = src.pipeline(perKind * 3, [&](long i, std::vector<std::string>* a) {
        long kind = i % 3, n = i / 3;
        const char* cmd = kind == 0 ? "HSET" : kind == 1 ? "SADD" : "ZADD";
        const char* prefix = kind == 0 ? "hash:" : kind == 1 ? "set:" : "zset:";
        *a = {cmd, prefix + std::to_string(n)};
        for (int e = 0; e < elements; ++e) {
            if (kind == 2) a->push_back(std::to_string(e) + ".5");
            a->push_back("member-" + std::to_string(e));
            if (kind == 0) a->push_back("value-" + std::to_string(e * n));
        }
    });
    for (int l = 0; ok && l <= 20; ++l) {
        long len = static_cast<long>(100 * pow(10.0, l * 3.0 / 20.0));
        ok = src.pipeline((len + 99) / 100, [&](long i, std::vector<std::string>* a) {
            *a = {"RPUSH", "list:" + std::to_string(l)};
            for (long e = i * 100; e < std::min(len, (i + 1) * 100); ++e) a->push_back("element-" + std::to_string(e));
        });
    }
    return ok;
}

// One list of 1 GiB: 1,048,576 elements of 1 KiB of pseudo-random letters, so the snapshot does
// not shrink by compression.
bool populateBigList(Redis& src) {
    uint64_t state = 30;
    std::string element(1024, 'e');
    return src.pipeline(1048576 / 64, [&](long, std::vector<std::string>* a) {
        *a = {"RPUSH", "biglist"};
        for (int e = 0; e < 64; ++e) {
            for (size_t k = 0; k < element.size(); k += 8) {
                uint64_t z = (state += 0x9E3779B97F4A7C15ull);
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                for (size_t b = 0; b < 8; ++b) element[k + b] = static_cast<char>('a' + ((z >> (b * 8)) & 0xff) % 26);
            }
            a->push_back(element);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--ferrowd=", 10) == 0) Ferrowd::sBinary = argv[i] + 10;
        else cases.push_back(argv[i]);
    }
    if (cases.empty())
        cases = {"fullsync_small", "fullsync_mixed", "fullsync_biglist", "catchup_32b",
                 "catchup_4k",     "stream_50k",     "stream_200k"};
    if (access(Ferrowd::sBinary.c_str(), X_OK) != 0) {
        fprintf(stderr, "no ferrowd binary at %s (--ferrowd=<path>)\n", Ferrowd::sBinary.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/bench_e2e_sync.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    Bench b{tmpl};
    int failures = 0;
    for (const std::string& c : cases) {
        bool ok = false;
        if (c == "fullsync_small") ok = b.fullsync("fullsync_small", populateSmall, keysThere);
        else if (c == "fullsync_mixed") ok = b.fullsync("fullsync_mixed", populateMixed, digestsEqual);
        else if (c == "fullsync_biglist") ok = b.fullsync("fullsync_biglist", populateBigList, bigListThere);
        else if (c == "catchup_32b") ok = b.catchup("catchup_32b", 1000000, 32);
        else if (c == "catchup_4k") ok = b.catchup("catchup_4k", 100000, 4096);
        else if (c == "stream_50k") ok = b.stream("stream_50k", 50000, 20);
        else if (c == "stream_200k") ok = b.stream("stream_200k", 200000, 20);
        else fprintf(stderr, "unknown case %s\n", c.c_str());
        failures += ok ? 0 : 1;
    }
    nftw(tmpl, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return failures == 0 ? 0 : 1;
}
