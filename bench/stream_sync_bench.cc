// bench_stream_sync: one replica-of shard syncer (`Syncer`, in this process) against the source's
// native replica (REPLICAOF), side by side in one run. It starts its own redis-server processes on
// free loopback ports: a source, the native replica, and the syncer's destination.
//
// Catch-up cases: both followers are in sync, then both are stopped (the replica by SIGSTOP, the
// syncer by holding its source connection) while a backlog is written into the source (its
// replica output buffer limit lifted); each is then let go in turn and timed until its offset
// reaches the source's. One line per case:
//   "<case> syncer_ops_s=<n> native_ops_s=<n> ratio=<r> syncer_peak_rss_mb=<m>"
// catchup_32b: 1,000,000 SET of 32-byte values; catchup_4k: 100,000 SET of 4 KiB values;
// catchup_multi: 100,000 MULTI/EXEC blocks of 10 SET of 32-byte values.
// Full synchronisation: 1,000,000 keys (DEBUG POPULATE, 32-byte values) taken by a fresh native
// replica and by a fresh syncer: "fullsync_1m syncer_s=<s> native_s=<s> ratio=<r> syncer_peak_rss_mb=<m>"
// (ratio: native time over syncer time). snapshot_1g: a 1 GiB data set taken by the syncer alone:
// "snapshot_1g syncer_s=<s> snapshot_mb=<m> syncer_peak_rss_mb=<m>".
// The peak RSS is this process's high-water mark, reset before the measured phase (the driver
// itself holds little: its writes are pipelined in batches).
// Targets: ratio >= 0.9 on catchup_32b; syncer_peak_rss_mb < 64 on snapshot_1g.
// Usage: bench_stream_sync [catchup_32b] [catchup_4k] [catchup_multi] [fullsync_1m] [snapshot_1g]
//        (default: all)
#include <event2/event.h>
#include <ftw.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "runtime/SyncerConfig.h"
#include "runtime/io_layer.h"
#include "runtime/msg_recipient.h"
#include "runtime/syncer_thread.h"
#include "syncers/Syncer.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// This process's resident set: the current value or the high-water mark, in MiB.
double rssMb(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    double kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, field, n) == 0)
            kb = atof(line + n + 1);
    fclose(f);
    return kb / 1024.0;
}

void resetPeakRss() {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        fputs("5", f);
        fclose(f);
    }
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    redisContext* ctx = nullptr;

    bool start(const std::string& base, const char* name, const std::vector<std::string>& extra = {}) {
        // A directory of its own per start: a disk-based sync leaves a dump.rdb that a later
        // server in the same directory would load.
        static int serial = 0;
        dir = base + "/" + name + "." + std::to_string(++serial);
        mkdir(dir.c_str(), 0700);
        port = freePort();
        std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                         "--save", "", "--dir", dir, "--logfile", "redis.log",
                                         "--enable-debug-command", "yes", "--appendonly", "no",
                                         "--repl-timeout", "3600", "--client-output-buffer-limit", "replica 0 0 0",
                                         "--repl-diskless-sync", "no"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv("/usr/bin/redis-server", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 1000; ++i) {
            struct timeval tv = {1, 0};
            ctx = redisConnectWithTimeout("127.0.0.1", port, tv);
            if (ctx && !ctx->err) {
                redisReply* r = static_cast<redisReply*>(redisCommand(ctx, "PING"));
                bool ok = r && r->type == REDIS_REPLY_STATUS;
                if (r) freeReplyObject(r);
                if (ok) return true;
            }
            if (ctx) redisFree(ctx);
            ctx = nullptr;
            usleep(10000);
        }
        return false;
    }
    void stop() {
        if (ctx) redisFree(ctx);
        ctx = nullptr;
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Server() { stop(); }
    std::string command(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        redisReply* r = static_cast<redisReply*>(redisvCommand(ctx, fmt, ap));
        va_end(ap);
        std::string s = r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
                              r->type == REDIS_REPLY_ERROR || r->type == REDIS_REPLY_VERB)
                            ? std::string(r->str, r->len)
                            : "";
        if (r) freeReplyObject(r);
        return s;
    }
    long long integer(const char* command) {
        redisReply* r = static_cast<redisReply*>(redisCommand(ctx, command));
        long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
        if (r) freeReplyObject(r);
        return v;
    }
    uint64_t infoNumber(const char* section, const char* field) {
        std::string info = command("INFO %s", section);
        size_t p = info.find(std::string(field) + ":");
        return p == std::string::npos ? 0 : strtoull(info.c_str() + p + strlen(field) + 1, nullptr, 10);
    }
    bool infoHas(const char* section, const char* text) { return command("INFO %s", section).find(text) != std::string::npos; }
};

bool waitUntil(const std::function<bool()>& done, double seconds, double pollSecs = 0.001) {
    double end = now() + seconds;
    while (now() < end) {
        if (done())
            return true;
        usleep((useconds_t)(pollSecs * 1e6));
    }
    return done();
}

// Runs `fn` on the loop of `thread` and waits for it.
void runOn(SyncerThread& thread, std::function<void()> fn) {
    struct Call {
        std::function<void()> fn;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    auto* keep = new std::shared_ptr<Call>(call);
    auto cb = [](evutil_socket_t, short, void* arg) {
        auto* held = static_cast<std::shared_ptr<Call>*>(arg);
        (*held)->fn();
        {
            std::lock_guard<std::mutex> g((*held)->mu);
            (*held)->done = true;
        }
        (*held)->cv.notify_all();
        delete held;
    };
    timeval zero{0, 0};
    event_base_once(thread.getEventBase(), -1, EV_TIMEOUT, cb, keep, &zero);
    std::unique_lock<std::mutex> l(call->mu);
    call->cv.wait(l, [&] { return call->done; });
}

// The syncer's parent: counts the messages it receives.
class Parent : public MSGRecipient {
public:
    explicit Parent(SyncerThread* t) {
        snprintf(mName, sizeof(mName), "BenchParent");
        setThread(t);
    }
    void processMsg(MSG_msg_t& msg) override {
        std::lock_guard<std::mutex> g(mMu);
        mSeen.push_back(msg.msg);
        mCv.notify_all();
    }
    bool waitFor(uint32_t type, double seconds) {
        std::unique_lock<std::mutex> l(mMu);
        return mCv.wait_for(l, std::chrono::duration<double>(seconds), [&] {
            for (uint32_t m : mSeen)
                if (m == type)
                    return true;
            return false;
        });
    }
    bool saw(uint32_t type) {
        std::lock_guard<std::mutex> g(mMu);
        for (uint32_t m : mSeen)
            if (m == type)
                return true;
        return false;
    }
    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char*, bool) override {}
    void getSyncerStat(SyncerStat& out) override { out = mSyncerStat; }
    bool getTopError(SyncerErrors::Entry& out) override { return mErrors.getCurrent(out); }
    void detailedReport(const char*, int) override {}

private:
    std::mutex mMu;
    std::condition_variable mCv;
    std::vector<uint32_t> mSeen;
};

class BenchSyncer : public Syncer {
public:
    using Syncer::Syncer;
    using BaseSyncer::processBufferedSrc;
};

// One Syncer from `src` into `dst`, its thread and its parent.
class Follower {
public:
    Follower(int srcPort, int dstPort) {
        ServerAddrInfo& d = mConfig.m.dstAddrInfo;
        snprintf(d.domain, sizeof(d.domain), "127.0.0.1");
        snprintf(d.ip_addr, sizeof(d.ip_addr), "127.0.0.1");
        d.port = dstPort;
        ccs_uid_init(&mConfig.m.bdb_uid, 1);
        mConfig.m.n_rdbDstSockets = 2;
        // A held follower sends nothing on purpose: no liveness verdict during the bench.
        mConfig.m.last_req_delta_timeout = 3600;
        ServerAddrInfo& s = mConfig.mSrcAddrInfo;
        snprintf(s.domain, sizeof(s.domain), "127.0.0.1");
        snprintf(s.ip_addr, sizeof(s.ip_addr), "127.0.0.1");
        s.port = srcPort;
        s.uid = 1;
        mParentThread.run_thread();
        mParent = std::make_unique<Parent>(&mParentThread);
        mSyncer = new BenchSyncer(&mConfig, 0, &mThread, mParent.get(), true, true, nullptr);
        mThread.run_thread();
    }
    ~Follower() {
        MSGRecipient::postMsg(mSyncer, ACTION_destruct, mParent.get(), nullptr);
        mParent->waitFor(MSG_destruct_performed, 60);
        mThread.join();
        delete mSyncer;
        runOn(mParentThread, [this] { event_base_loopbreak(mParentThread.getEventBase()); });
        mParentThread.join();
    }
    // Connect, full synchronisation, feeding; false when it did not get there in time.
    bool sync(double seconds) {
        MSGRecipient::postMsg(mSyncer, ACTION_connect, mParent.get(), nullptr);
        if (!mParent->waitFor(MSG_connected, 30))
            return false;
        MSGRecipient::postMsg(mSyncer, ACTION_try_full_sync, mParent.get(), nullptr);
        if (!mParent->waitFor(MSG_rdb_ready, seconds))
            return false;
        MSGRecipient::postMsg(mSyncer, ACTION_rdb_feed, mParent.get(), nullptr);
        return mParent->waitFor(MSG_feeding, seconds);
    }
    void hold() {
        runOn(mThread, [this] {
            if (mSyncer->srcConn != nullptr)
                io_hold_read(mSyncer->srcConn);
        });
    }
    void resume() {
        runOn(mThread, [this] {
            if (mSyncer->srcConn != nullptr && io_is_conn_hold_read(mSyncer->srcConn)) {
                io_resume_read(mSyncer->srcConn);
                mSyncer->processBufferedSrc();
            }
        });
    }
    uint64_t offset() {
        SyncerStat st;
        mSyncer->getSyncerStat(st);
        return st.dstStats.dst_repl_offset;
    }
    bool failed() { return mParent->saw(MSG_dst_disconnected) || mParent->saw(MSG_src_disconnected); }

private:
    SyncerConfig mConfig;
    SyncerThread mParentThread;
    SyncerThread mThread;
    std::unique_ptr<Parent> mParent;
    BenchSyncer* mSyncer = nullptr;
};

// Pipelined writes in batches of 1000 requests: `n` SET of `valueLen` bytes, or with `block` > 0
// MULTI/EXEC blocks of `block` SET each (`n` counts the SET).
bool writeBacklog(Server& src, long n, size_t valueLen, int block) {
    std::string value(valueLen, 'v');
    long pending = 0;
    auto drain = [&]() {
        for (; pending > 0; --pending) {
            redisReply* r = nullptr;
            if (redisGetReply(src.ctx, (void**)&r) != REDIS_OK)
                return false;
            freeReplyObject(r);
        }
        return true;
    };
    for (long i = 0; i < n; ++i) {
        if (block > 0 && i % block == 0) {
            redisAppendCommand(src.ctx, "MULTI");
            ++pending;
        }
        redisAppendCommand(src.ctx, "SET key:%ld %b", i, value.data(), value.size());
        ++pending;
        if (block > 0 && (i % block == block - 1 || i == n - 1)) {
            redisAppendCommand(src.ctx, "EXEC");
            ++pending;
        }
        if (pending >= 1000 && !drain())
            return false;
    }
    return drain();
}

struct Bench {
    std::string base;

    // Catch-up of a backlog by the native replica and by the syncer.
    bool catchup(const char* name, long n, size_t valueLen, int block) {
        Server src, replica, dst;
        if (!src.start(base, "src") || !replica.start(base, "replica") || !dst.start(base, "dst"))
            return false;
        replica.command("REPLICAOF 127.0.0.1 %d", src.port);
        Follower syncer(src.port, dst.port);
        if (!syncer.sync(120) ||
            !waitUntil([&] { return replica.infoHas("replication", "master_link_status:up"); }, 120, 0.01)) {
            fprintf(stderr, "%s: followers did not get in sync\n", name);
            return false;
        }
        uint64_t start = src.infoNumber("replication", "master_repl_offset");
        waitUntil([&] { return syncer.offset() >= start &&
                               replica.infoNumber("replication", "master_repl_offset") >= start; }, 60, 0.01);
        kill(replica.pid, SIGSTOP);
        syncer.hold();
        if (!writeBacklog(src, n, valueLen, block)) {
            fprintf(stderr, "%s: writing the backlog failed\n", name);
            return false;
        }
        const uint64_t target = src.infoNumber("replication", "master_repl_offset");

        double t0 = now();
        kill(replica.pid, SIGCONT);
        bool nativeOk = waitUntil([&] { return replica.infoNumber("replication", "master_repl_offset") >= target; },
                                  600, 0.002);
        double native = now() - t0;

        resetPeakRss();
        t0 = now();
        syncer.resume();
        bool syncerOk = waitUntil([&] { return syncer.offset() >= target || syncer.failed(); }, 600, 0.002) &&
                        !syncer.failed();
        double mine = now() - t0;
        double peak = rssMb("VmHWM:");
        if (!nativeOk || !syncerOk) {
            fprintf(stderr, "%s: catch-up did not complete (native %d, syncer %d)\n", name, nativeOk, syncerOk);
            return false;
        }
        double syncerOps = n / mine, nativeOps = n / native;
        printf("%s syncer_ops_s=%.0f native_ops_s=%.0f ratio=%.2f syncer_peak_rss_mb=%.1f\n", name, syncerOps,
               nativeOps, syncerOps / nativeOps, peak);
        fflush(stdout);
        return true;
    }

    // Full synchronisation of `keys` keys of `valueLen` bytes; with `native` also timed for a
    // fresh native replica.
    bool fullsync(const char* name, long keys, size_t valueLen, bool native) {
        Server src, dst;
        if (!src.start(base, "src") || !dst.start(base, "dst"))
            return false;
        std::string populated = src.command("DEBUG POPULATE %s key %s", std::to_string(keys).c_str(),
                                            std::to_string(valueLen).c_str());
        if (populated != "OK") {
            fprintf(stderr, "%s: DEBUG POPULATE: %s\n", name, populated.c_str());
            return false;
        }
        double nativeSecs = 0;
        if (native) {
            Server replica;
            if (!replica.start(base, "replica"))
                return false;
            double t0 = now();
            replica.command("REPLICAOF 127.0.0.1 %d", src.port);
            bool ok = waitUntil([&] { return replica.infoHas("replication", "master_link_status:up") &&
                                             replica.integer("DBSIZE") >= keys; },
                                600, 0.005);
            nativeSecs = now() - t0;
            if (!ok)
                return false;
            replica.stop();
        }
        double snapshotMb = src.infoNumber("memory", "used_memory") / 1048576.0;
        resetPeakRss();
        double t0 = now();
        bool ok;
        double peak;
        {
            Follower syncer(src.port, dst.port);
            ok = syncer.sync(1200);
            peak = rssMb("VmHWM:");
        }
        double mine = now() - t0;
        if (!ok) {
            fprintf(stderr, "%s: the syncer did not complete the full synchronisation\n", name);
            return false;
        }
        if (native)
            printf("%s syncer_s=%.2f native_s=%.2f ratio=%.2f syncer_peak_rss_mb=%.1f\n", name, mine, nativeSecs,
                   nativeSecs / mine, peak);
        else
            printf("%s syncer_s=%.2f snapshot_mb=%.0f syncer_peak_rss_mb=%.1f\n", name, mine, snapshotMb, peak);
        fflush(stdout);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    SyncerThread::initEventLibrary();
    static brontel_log log;
    log.level = LVL_WARN;
    g_log = &log;
    static GlobalConfig process;
    process.brn_unix_sock_prefix = "/tmp/bench-stream-sync-";
    GlobalCTX::st_config = &process;
    BaseSyncer::initRdbLibrary();

    char tmpl[] = "/tmp/bench_stream_sync.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    Bench b{tmpl};
    std::vector<std::string> cases(argv + 1, argv + argc);
    if (cases.empty())
        cases = {"catchup_32b", "catchup_4k", "catchup_multi", "fullsync_1m", "snapshot_1g"};
    int failures = 0;
    for (const std::string& c : cases) {
        bool ok = false;
        if (c == "catchup_32b")
            ok = b.catchup("catchup_32b", 1000000, 32, 0);
        else if (c == "catchup_4k")
            ok = b.catchup("catchup_4k", 100000, 4096, 0);
        else if (c == "catchup_multi")
            ok = b.catchup("catchup_multi", 1000000, 32, 10);
        else if (c == "fullsync_1m")
            ok = b.fullsync("fullsync_1m", 1000000, 32, true);
        else if (c == "snapshot_1g")
            ok = b.fullsync("snapshot_1g", 1000000, 1024, false);
        else
            fprintf(stderr, "unknown case %s\n", c.c_str());
        failures += ok ? 0 : 1;
    }
    nftw(tmpl, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return failures == 0 ? 0 : 1;
}
