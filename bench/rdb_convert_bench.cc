// bench_rdb_convert: the snapshot converter against the destination's own loading of the same
// data. It starts its own redis-server processes on free loopback ports (a source, a destination
// for the converter, a replica for the native load), builds each data set in the source, saves
// its snapshot, converts the snapshot into the destination over 1, 2 and 4 sockets (each
// conversion in a fresh process of this program, so that its peak memory is its own), and times
// a replica-of full synchronisation of the replica from the source. One line per case:
//   "<dataset> convert_keys_s=<n> native_keys_s=<n> ratio=<r> peak_rss_mb=<m>"
// and, for the data set with one very large string, " largest_string_mb=<l> target_peak_mb=<t>".
// Targets: ratio >= 0.5 with 4 sockets on small_strings; peak_rss_mb < 64 on big_list (1 GiB);
// peak_rss_mb <= 1.2 x the largest string + 16 MiB on big_key (one hash whose key and field are
// 300 MB each: the key is held once, the field streamed).
// Usage: bench_rdb_convert [small_strings] [mixed] [big_list] [big_key]   (default: all four)
#include <errno.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dumpkit/rdb_to_cmds.h"

namespace {

// Monotonic time, so a clock adjustment during a run can't distort a duration. Only the difference
// of two calls means anything.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Binding port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed before returning because redis-server has to bind that same port itself. 0 stands for
// failure.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a blocking socket that the caller owns, or -1. The 2 s timeouts are set after connect,
// so they bound single sends and receives and not the connecting.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

// One redis-server process with its hiredis connection. start() must have succeeded before the
// command methods are used, since they use ctx unchecked. No destructor ends the process; stop()
// has to be called.
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    redisContext* ctx = nullptr;

    bool start(const std::string& base, const char* name) {
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        port = freePort();
        std::string portText = std::to_string(port);
        pid = fork();
        if (pid == 0) {
            // The empty --save turns scheduled snapshots off, so the explicit SAVE in main decides
            // when dump.rdb is written. DEBUG POPULATE needs the debug command enabled, and a sync
            // delay of 0 keeps a fixed wait out of the native time.
            execl("/usr/bin/redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1", "--save",
                  "", "--dir", dir.c_str(), "--logfile", "redis.log", "--enable-debug-command", "yes",
                  "--repl-diskless-sync-delay", "0", "--appendonly", "no", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit leaves the parent's copied stdio buffers
            // unflushed, so nothing is printed twice.
            _exit(127);
        }
        // Up to 1000 attempts with 10 ms between them, about 10 s when connections are refused at
        // once. Only a status reply to PING counts as ready, and the connection that got it stays
        // open as ctx.
        for (int i = 0; i < 1000; ++i) {
            struct timeval tv = {1, 0};
            ctx = redisConnectWithTimeout("127.0.0.1", port, tv);
            if (ctx && !ctx->err) {
                redisReply* r = static_cast<redisReply*>(redisCommand(ctx, "PING"));
                bool ok = r && r->type == REDIS_REPLY_STATUS;
                if (r) freeReplyObject(r);
                if (ok) return true;
            }
            // hiredis also returns a context when connecting failed, with err set, so it has to be
            // freed before the next attempt.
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
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Passing pointers with lengths keeps hiredis from parsing the arguments, so spaces or a 300
    // MB string go through unchanged. The caller frees the reply; it is null when the connection
    // failed, and the reason is then in ctx->errstr.
    redisReply* cmd(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lens.data()));
    }
    bool ok(const std::vector<std::string>& args) {
        redisReply* r = cmd(args);
        bool good = r && r->type != REDIS_REPLY_ERROR;
        if (!good) fprintf(stderr, "%s: %s\n", args[0].c_str(), r ? r->str : ctx->errstr);
        if (r) freeReplyObject(r);
        return good;
    }
    // A missing reply, an error and a reply of another type all give -1.
    long long integer(const std::vector<std::string>& args) {
        redisReply* r = cmd(args);
        long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
        if (r) freeReplyObject(r);
        return v;
    }
    // Gives an empty string on failure, so a caller searching for a field doesn't find it;
    // nativeLoad then simply polls again.
    std::string info(const char* section) {
        redisReply* r = cmd({"INFO", section});
        std::string s = r && r->type == REDIS_REPLY_STRING ? r->str : "";
        if (r) freeReplyObject(r);
        return s;
    }
    // Sends the commands pipelined, reading the replies in windows.
    bool pipeline(const std::vector<std::vector<std::string>>& cmds) {
        // At most 64 commands are unanswered at a time, which bounds the buffers on both sides.
        // With 100 commands the first pass queues 64, then each reply read makes room for one more
        // until all are sent.
        size_t sent = 0, done = 0;
        while (done < cmds.size()) {
            while (sent < cmds.size() && sent - done < 64) {
                std::vector<const char*> argv;
                std::vector<size_t> lens;
                for (const auto& a : cmds[sent]) {
                    argv.push_back(a.data());
                    lens.push_back(a.size());
                }
                // Formats the command into the context's output buffer, so the pointer vectors may
                // go out of scope right after. The bytes leave when redisGetReply finds no reply
                // waiting and flushes the buffer.
                redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
                ++sent;
            }
            void* r;
            if (redisGetReply(ctx, &r) != REDIS_OK) return false;
            freeReplyObject(r);
            ++done;
        }
        return true;
    }
};

// The same seed and length give the same string in every run, so data sets are repeatable. The
// letters vary, which leaves snapshot compression little to gain.
std::string element(uint64_t seed, size_t n) {
    std::string s(n, 'a');
    uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step modulo 2^64. Its low bits repeat after short periods, which
        // is why the letter is taken from bit 33 upwards.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        s[i] = static_cast<char>('a' + ((x >> 33) % 26));
    }
    return s;
}

// Makes counts[k] hashes, sets, sorted sets and lists of sizes[k] elements each: 100 + 20 + 4 + 1
// = 125 keys per kind, 500 in all. Each kind holds 10,000 + 20,000 + 40,000 + 100,000 = 170,000
// elements.
bool buildMixed(Server& s) {
    const int sizes[] = {100, 1000, 10000, 100000};
    const int counts[] = {100, 20, 4, 1};
    uint64_t seed = 1;
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < counts[k]; ++c) {
            std::vector<std::vector<std::string>> cmds;
            std::string id = std::to_string(sizes[k]) + ":" + std::to_string(c);
            // Each pass adds up to 100 elements to all four keys, so no single command grows with
            // the container. A size of 1000 takes 10 passes, which is 40 commands.
            for (int i = 0; i < sizes[k]; i += 100) {
                std::vector<std::string> h = {"HSET", "h:" + id}, st = {"SADD", "s:" + id}, z = {"ZADD", "z:" + id},
                                         l = {"RPUSH", "l:" + id};
                for (int j = i; j < i + 100 && j < sizes[k]; ++j) {
                    // Twelve letters followed by the index: within one container the index alone
                    // keeps members distinct, so hash, set and sorted set reach their full size.
                    std::string e = element(seed++, 12) + std::to_string(j);
                    h.push_back(e);
                    h.push_back(std::to_string(j * 3));
                    st.push_back(e);
                    // Odd indexes give fractional scores and even ones whole numbers, so both
                    // occur in each sorted set.
                    z.push_back(std::to_string(j * 0.5));
                    z.push_back(e);
                    l.push_back(e);
                }
                cmds.push_back(h);
                cmds.push_back(st);
                cmds.push_back(z);
                cmds.push_back(l);
            }
            if (!s.pipeline(cmds)) return false;
        }
    }
    return true;
}

// 2^30 / 1024 = 1,048,576 elements. Each round builds 64 commands of 64 elements, 4 MiB of data,
// and sends them before building more, so this process never holds the whole list. The index
// doubles as the seed, and only the innermost loop advances it.
bool buildBigList(Server& s) {
    const size_t kElem = 1024, kPerCmd = 64, kTotal = (1ULL << 30) / kElem;
    for (size_t i = 0; i < kTotal;) {
        std::vector<std::vector<std::string>> cmds;
        for (int c = 0; c < 64 && i < kTotal; ++c) {
            std::vector<std::string> cmd = {"RPUSH", "biglist"};
            for (size_t j = 0; j < kPerCmd && i < kTotal; ++j, ++i) cmd.push_back(element(i, kElem));
            cmds.push_back(std::move(cmd));
        }
        if (!s.pipeline(cmds)) return false;
    }
    return true;
}

// Decimal megabytes, about 286.1 MiB; this stays below the 512 MB that Redis accepts for one
// string by default.
const size_t kBigString = 300ULL * 1000 * 1000;

bool buildBigKey(Server& s) {
    std::string key = element(7, kBigString), field = element(8, kBigString);
    return s.ok({"HSET", key, field, "value"});
}

// The child's side: converts the snapshot file into the destination over n sockets. The file is
// read in large blocks and handed out from memory, as the syncer's hand-off buffer does.
struct FileReader {
    int fd;
    // Counts bytes handed out, not bytes read from the file, so it lags the file position by len -
    // pos.
    uint64_t total = 0;
    std::vector<char> buf = std::vector<char>(1 << 20);
    // The bytes from pos up to len are still to be handed out; when the two are equal the block is
    // used up.
    size_t pos = 0, len = 0;
};

// Returns 1 only once all count bytes are delivered, and 0 when the file ends or fails first. A
// request may span blocks: with 10 bytes left and count 25, it copies 10, refills, then copies 15.
int readFile(void* ctx, void* out, size_t count) {
    FileReader* r = static_cast<FileReader*>(ctx);
    char* p = static_cast<char*>(out);
    while (count > 0) {
        if (r->pos == r->len) {
            ssize_t n = read(r->fd, r->buf.data(), r->buf.size());
            if (n <= 0) {
                // An interrupted read is tried again: pos still equals len, so the loop comes
                // straight back to the refill.
                if (n < 0 && errno == EINTR) continue;
                return 0;
            }
            r->pos = 0;
            r->len = static_cast<size_t>(n);
        }
        size_t take = r->len - r->pos < count ? r->len - r->pos : count;
        memcpy(p, r->buf.data() + r->pos, take);
        r->pos += take;
        p += take;
        count -= take;
        r->total += take;
    }
    return 1;
}
uint64_t totalRead(void* ctx) { return static_cast<FileReader*>(ctx)->total; }
int discardNothing(void*) { return 1; }
int reportError(void*, const char* text) {
    // Goes to standard error because the child's standard output is the pipe on which the parent
    // expects a number.
    fprintf(stderr, "conversion failed: %s\n", text);
    return -1;
}

// Exit codes: 0 for a finished conversion, 1 for a failed one, 2 when the snapshot can't be
// opened. Standard output must carry nothing but the peak in kB, since the parent parses the first
// thing it reads there. The descriptors are left to the process exit.
int convertChild(const char* file, int port, int n, const char* version) {
    FileReader r{open(file, O_RDONLY)};
    if (r.fd < 0) return 2;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(connectTo(port));
    // readFile and totalRead cast their context back to FileReader, so the pointer passed along
    // with this table has to be &r.
    static const rdb_reader_table table = {readFile, nullptr, totalRead, discardNothing, nullptr};
    int rc = sock2sock_rdb_to_cmds(-1, fds.data(), static_cast<uint32_t>(n), 0, nullptr, nullptr, nullptr, reportError,
                                   &r, &table, 0, version, 0, 0, 0, nullptr);
    // The peak resident size of this process image (exec started it afresh), for the parent.
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long hwm = -1;
    while (f && fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmHWM: %ld kB", &hwm) == 1) break;
    }
    if (f) fclose(f);
    printf("%ld\n", hwm);
    return rc == RDB_CONVERT_OK ? 0 : 1;
}

// Runs the conversion in a fresh process of this program: seconds, and its peak RSS in MiB.
bool convertInChild(const char* self, const std::string& file, int port, int n, const std::string& version,
                    double* secs, double* rssMb) {
    // The parent blocks in read until the child prints its peak or exits, then reaps it. The time
    // runs from before the fork until after waitpid, so it includes starting the process and
    // connecting.
    int out[2];
    if (pipe(out) != 0) return false;
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string p = std::to_string(port), c = std::to_string(n);
        // The arguments must match what main checks for: six in all, in the order file, port,
        // sockets, version. execl doesn't search PATH, so self has to be a usable path.
        execl(self, self, "--convert", file.c_str(), p.c_str(), c.c_str(), version.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without closing this copy of the write end, read would never see end of file if the child
    // died before printing.
    close(out[1]);
    // Zeroed, and read one byte short, so that atol finds a terminated string.
    char text[64] = {0};
    ssize_t got = read(out[0], text, sizeof(text) - 1);
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    *secs = now() - t0;
    *rssMb = got > 0 ? atol(text) / 1024.0 : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A full synchronisation of the replica from the source, until the replica has loaded it.
double nativeLoad(Server& replica, Server& source) {
    // REPLICAOF returns at once and the synchronisation runs in the background, hence the polling.
    // Being done takes all three signs together: link up, nothing loading, no transfer in
    // progress. The result is -1 when the command is refused or an hour passes.
    replica.ok({"FLUSHALL"});
    double t0 = now();
    if (!replica.ok({"REPLICAOF", "127.0.0.1", std::to_string(source.port)})) return -1;
    for (;;) {
        std::string i = replica.info("replication");
        std::string p = replica.info("persistence");
        if (i.find("master_link_status:up") != std::string::npos && p.find("loading:0") != std::string::npos &&
            i.find("master_sync_in_progress:0") != std::string::npos)
            break;
        if (now() - t0 > 3600) return -1;
        usleep(2000);
    }
    double secs = now() - t0;
    // Detaching keeps the loaded data but makes the server writable again, so main can flush it,
    // and the next data set built in the source isn't replicated meanwhile.
    replica.ok({"REPLICAOF", "NO", "ONE"});
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode, entered through convertInChild; it has to come first so that the child starts no
    // servers of its own.
    if (argc == 6 && strcmp(argv[1], "--convert") == 0) return convertChild(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    // A write to a closed connection now returns an error instead of ending the program. An
    // ignored signal stays ignored across exec, so the conversion children inherit this.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> sets;
    for (int i = 1; i < argc; ++i) sets.push_back(argv[i]);
    if (sets.empty()) sets = {"small_strings", "mixed", "big_list", "big_key"};

    char base[] = "/tmp/bench_rdb_convert.XXXXXX";
    if (!mkdtemp(base)) return 1;
    Server src, dst, replica;
    if (!src.start(base, "src") || !dst.start(base, "dst") || !replica.start(base, "replica")) {
        fprintf(stderr, "cannot start redis-server\n");
        return 1;
    }
    redisReply* v = dst.cmd({"INFO", "server"});
    // Kept when the destination's version can't be read. Otherwise only major and minor are passed
    // on: "redis_version:7.2.4" becomes "7.2", the 14 skipped characters being the field name and
    // its colon.
    std::string version = "7.0";
    if (v && v->type == REDIS_REPLY_STRING) {
        const char* p = strstr(v->str, "redis_version:");
        if (p) {
            unsigned ma = 0, mi = 0;
            if (sscanf(p + 14, "%u.%u", &ma, &mi) == 2) version = std::to_string(ma) + "." + std::to_string(mi);
        }
    }
    if (v) freeReplyObject(v);

    int failures = 0;
    for (const std::string& set : sets) {
        // Without this, the snapshot and the key count would include the previous data set.
        src.ok({"FLUSHALL"});
        bool built = set == "small_strings" ? src.ok({"DEBUG", "POPULATE", "1000000"})
                     : set == "mixed"       ? buildMixed(src)
                     : set == "big_list"    ? buildBigList(src)
                     : set == "big_key"     ? buildBigKey(src)
                                            : false;
        if (!built) {
            fprintf(stderr, "%s: cannot build the data set\n", set.c_str());
            ++failures;
            continue;
        }
        long long keys = src.integer({"DBSIZE"});
        // SAVE blocks until the snapshot is written, so the file is complete before a child opens
        // it.
        if (!src.ok({"SAVE"})) {
            ++failures;
            continue;
        }
        std::string file = src.dir + "/dump.rdb";
        double nativeSecs = nativeLoad(replica, src);
        replica.ok({"FLUSHALL"});
        for (int n : {1, 2, 4}) {
            // Starting empty makes the count below prove something: it can equal the source's only
            // through keys this conversion wrote.
            dst.ok({"FLUSHALL"});
            double secs = 0, rss = 0;
            bool ok = convertInChild(argv[0], file, dst.port, n, version, &secs, &rss);
            long long got = dst.integer({"DBSIZE"});
            if (!ok || got != keys) {
                fprintf(stderr, "%s over %d sockets: conversion failed (%lld of %lld keys)\n", set.c_str(), n, got, keys);
                ++failures;
                continue;
            }
            // A failed native load (-1) gives rate 0 and ratio 0.00 rather than a negative figure.
            // With 1,000,000 keys, 4 s to convert and 2 s native, the rates are 250,000 and
            // 500,000 and the ratio is 0.50. The key count cancels out, so the ratio also holds
            // for sets with a single key.
            double convertRate = keys / secs, nativeRate = nativeSecs > 0 ? keys / nativeSecs : 0;
            printf("%s_%dsock convert_keys_s=%.6g native_keys_s=%.6g ratio=%.2f peak_rss_mb=%.1f", set.c_str(), n,
                   convertRate, nativeRate, nativeRate > 0 ? convertRate / nativeRate : 0.0, rss);
            if (set == "big_key") {
                // 300,000,000 / 1,048,576 = 286.1 MiB, which makes the target 1.2 x 286.1 + 16 =
                // 359.3 MiB.
                double largest = kBigString / 1048576.0;
                printf(" largest_string_mb=%.1f target_peak_mb=%.1f", largest, 1.2 * largest + 16);
            }
            printf("\n");
            fflush(stdout);
        }
        dst.ok({"FLUSHALL"});
        unlink(file.c_str());
    }
    // The servers use directories below base, so they are stopped before it is removed.
    src.stop();
    dst.stop();
    replica.stop();
    std::string rm = std::string("rm -rf ") + base;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", base);
    return failures ? 1 : 0;
}
