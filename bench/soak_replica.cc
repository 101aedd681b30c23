// soak_replica: the ferrowd binary in replica-of mode under a seeded schedule of faults, with
// nothing lost and nothing doubled at the end. One or two sources (appendonly, a 64 MiB backlog),
// each reached through a relay of its own (FakeRespServer) that can stall or cut the link, with
// --cluster one more source that is a cluster of three masters (reached directly: ferrowd connects
// to the addresses the masters announce), a destination (appendonly), the configuration store and
// a DogStatsD listener, all from the test harness; a writer per source (per master, on a hash tag
// in its slots) of SETs, INCRs of counters and RPUSHes of sequence numbers runs throughout, on keys
// of its own, so every key's final value is known.
//
// Fault kinds (each once in an order drawn with the seed, then drawn at random, one after another,
// with a gap of 1 to 3 s of writes between two):
//   kill9                SIGKILL of ferrowd, then a restart
//   term                 SIGTERM (exit 0 after the drain), then a restart that must resume by
//                        partial synchronisation
//   client-kill          CLIENT KILL TYPE replica on a source or master
//   source-restart       a source or master stopped and started again with its data kept (a new
//                        replication id: a full synchronisation must follow)
//   destination-restart  the destination stopped and started again with its data kept
//   destination-pause    the destination stopped (SIGSTOP) for 1 to 10 s
//   relay-stall          every link through a source's relay stalled for 1 to 5 s
//   relay-cut            every link through a source's relay closed at once, whatever is in flight
//   burst                the destination stopped while a second client writes 1 KiB values as
//                        fast as the source takes them (up to 32 MiB), then let go
// After each fault the writer pauses and the destination must reach exactly the writer's keys
// (bounded: a hang fails the run), then writing goes on. At the end: the destination's data equal
// to the source's (DEBUG DIGEST; with several sources key by key), every counter exact, every list
// exactly 1..n, every shard row "in-sync", ferrowd's resident set never above 128 MiB (sampled
// every 50 ms), exit 0 on SIGTERM, and no sanitizer report from the binary (the harness fails the
// run on one).
//
// It prints the seed, each fault with its recovery time, and the result; a failure prints the
// command line that replays the same schedule.
//
// Usage: soak_replica [--seed=N] [--faults=N] [--sources=1|2] [--cluster] [--kinds=a,b,...]
//                     [gtest flags]
//   (defaults: a seed from the clock, 60 faults, one source, every kind). The program is a
//   GoogleTest binary of one test, driven by its test thread; the resident-set sampler runs on a
//   thread of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/data_checker.h"
#include "tests/support/data_writer.h"
#include "tests/support/e2e_scenario.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_cluster.h"
#include "tests/support/resp_client.h"
#include "tests/support/server_info.h"
#include "tests/support/store_rows.h"
#include "tests/support/wait.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::vector<std::string> kAllKinds = {"kill9",       "term",      "client-kill", "source-restart",
                                            "destination-restart", "destination-pause", "relay-stall",
                                            "relay-cut",   "burst"};
constexpr double kRssLimitMb = 128;

struct SoakSettings {
    uint64_t seed = 0;
    int faults = 60;
    int sources = 1;
    bool cluster = false;  // one more source: a cluster of three masters
    std::vector<std::string> kinds = kAllKinds;
    std::string kindsArg;  // as given, for the replay line
};
SoakSettings g_settings;

double monotonicSecs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The resident set of a process in MiB; -1 when it cannot be read (the process is gone).
double residentMb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return -1;
    char line[256];
    double kb = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atof(line + 6);
    fclose(f);
    return kb < 0 ? -1 : kb / 1024.0;
}

// Samples the resident set of the current ferrowd process every 50 ms and keeps the highest.
class RssSampler {
public:
    RssSampler() : mThread([this] { loop(); }) {}
    ~RssSampler() {
        mStop = true;
        mThread.join();
    }
    void watch(pid_t pid) { mPid = pid; }
    double peakMb() const { return mPeak.load() / 1024.0; }

private:
    void loop() {
        while (!mStop) {
            pid_t pid = mPid;
            if (pid > 0) {
                double mb = residentMb(pid);
                long long kb = static_cast<long long>(mb * 1024);
                if (mb > 0 && kb > mPeak) mPeak = kb;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    std::atomic<bool> mStop{false};
    std::atomic<pid_t> mPid{-1};
    std::atomic<long long> mPeak{0};
    std::thread mThread;
};

std::string shardStatus(E2eScenario& s, int sourceUid, int shard) {
    std::map<std::string, std::string> m;
    if (!hashFields(s.store(), s.rows().shardKey(sourceUid, shard), &m)) return "";
    auto it = m.find("status");
    return it == m.end() ? "" : it->second;
}

// The position after every line seen so far, the log file's included (a restarted ferrowd appends
// to the same file, so its predecessor's unread lines must not count as its own).
size_t logMark(FerrowdProcess& f) {
    f.readLogFile();
    return f.lineCount();
}

class Soak {
public:
    Soak() : mRng(g_settings.seed) {
        for (int i = 0; i < mScenario.sourceCount(); ++i) {
            mRelays.push_back(std::make_unique<FakeRespServer>());
            mWriters.push_back(std::make_unique<DataWriter>(mScenario.source(i), writerOptions(i)));
            const std::string n = std::to_string(i + 1);
            mTargets.push_back({&mScenario.source(i), mRelays.back().get(), mWriters.back().get(), "source " + n,
                                "soak" + n + ":burst:"});
        }
        if (g_settings.cluster) {
            RedisServer::Options o;
            o.enableDebugCommand = true;
            o.extraConfig = {"repl-diskless-sync-delay 0", "appendonly yes", "repl-backlog-size 64mb"};
            mCluster = std::make_unique<RedisCluster>(3, o);
        }
    }

    // The uid of the cluster source (after the plain ones) and its shard count.
    int clusterUid() const { return mScenario.sourceCount() + 1; }
    int shardCount() const { return mScenario.sourceCount() + (mCluster ? static_cast<int>(mCluster->size()) : 0); }

    // A hash tag starting with `base` whose slot belongs to master i.
    std::string tagOn(size_t i, const std::string& base) {
        int first = 0, last = 0;
        if (sscanf(mCluster->slotRange(i).c_str(), "%d-%d", &first, &last) != 2) return "";
        for (int n = 0; n < 100000; ++n) {
            std::string tag = base + std::to_string(n);
            long long slot = mCluster->node(0).command({"CLUSTER", "KEYSLOT", "{" + tag + "}"}).integer;
            if (slot >= first && slot <= last) return tag;
        }
        return "";
    }

    // Starts the cluster source: a writer per master on keys of a hash tag in its slots.
    bool startCluster() {
        if (!mCluster->start()) return fail("the cluster did not start");
        for (size_t i = 0; i < mCluster->size(); ++i) {
            std::string tag = tagOn(i, "c" + std::to_string(i));
            if (tag.empty()) return fail("no hash tag for a master");
            DataWriter::Options o = writerOptions(clusterUid() - 1 + static_cast<int>(i));
            o.prefix = "{" + tag + "}soakc";
            o.interval = std::chrono::microseconds(300);
            mWriters.push_back(std::make_unique<DataWriter>(mCluster->node(i), o));
            if (!mWriters.back()->start()) return fail("a writer did not start: " + writerFailure());
            mTargets.push_back({&mCluster->node(i), nullptr, mWriters.back().get(),
                                "cluster master " + std::to_string(i + 1), "{" + tag + "}soakc:burst:"});
        }
        mConfig.addSource(clusterUid(), FerrowdConfig::redisUrl(mCluster->node(0).host(), mCluster->node(0).port()))
            .supportOssCluster(true);
        return true;
    }

    static E2eScenario::Options scenarioOptions() {
        E2eScenario::Options o;
        o.sources = g_settings.sources;
        o.logLevel = "info";
        // Data kept over restarts, and a backlog far larger than what is written while a link is
        // down, so resumes can be partial.
        o.source.extraConfig = {"appendonly yes", "repl-backlog-size 64mb"};
        o.destination.extraConfig = {"appendonly yes"};
        return o;
    }
    // The writer of source `i`: keys of its own ("soak1:...", "soak2:...").
    static DataWriter::Options writerOptions(int i) {
        DataWriter::Options o;
        o.prefix = "soak" + std::to_string(i + 1);
        o.keysPerKind = 16;
        o.seed = (g_settings.seed + static_cast<uint64_t>(i)) | 1;
        o.interval = std::chrono::microseconds(100);
        return o;
    }

    // Starts the world, the relays and the writers, then ferrowd until the first full catch-up.
    bool start() {
        if (!mScenario.start()) return fail("the servers did not start");
        mConfig = mScenario.config();
        mConfig.clearSources();
        for (int i = 0; i < mScenario.sourceCount(); ++i) {
            RedisServer& src = mScenario.source(i);
            FakeRespServer& relay = *mRelays[static_cast<size_t>(i)];
            if (!relay.startTcp()) return fail("a relay did not start");
            relay.relayTo(src.host(), src.port(), src.password());
            mConfig.addSource(i + 1, FerrowdConfig::redisUrl(relay.host(), relay.port()));
            if (!mWriters[static_cast<size_t>(i)]->start()) return fail("a writer did not start: " + writerFailure());
        }
        if (mCluster && !startCluster()) return false;
        if (!startFerrowd()) return false;
        return caughtUp("start");
    }

    bool runFaults() {
        // Every kind once in a shuffled order first, so that a short run covers them all, then
        // kinds drawn at random.
        std::vector<std::string> order = g_settings.kinds;
        std::shuffle(order.begin(), order.end(), mRng);
        for (int i = 1; i <= g_settings.faults; ++i) {
            const size_t n = static_cast<size_t>(i - 1);
            const std::string kind = n < order.size() ? order[n] : g_settings.kinds[pick(g_settings.kinds.size())];
            std::string detail;
            double t0 = monotonicSecs();
            bool ok = applyFault(kind, &detail);
            double applied = monotonicSecs() - t0;
            ok = ok && caughtUp(kind);
            printf("fault %d/%d %s%s: %s (applied in %.1f s, caught up %.1f s later)\n", i, g_settings.faults,
                   kind.c_str(), detail.c_str(), ok ? "ok" : "FAILED", applied, monotonicSecs() - t0 - applied);
            fflush(stdout);
            ++mApplied[kind];
            if (!ok) return false;
            // Writes between two faults.
            std::this_thread::sleep_for(milliseconds(1000 + pick(2000)));
        }
        return true;
    }

    // The end checks after the writers stopped.
    bool finish() {
        if (!pauseWriters()) return fail("the writers did not pause");
        ExpectedData expected = expectedData();
        DataChecker checker = dataChecker();
        std::string why;
        if (!checker.waitForData(expected, seconds(120), &why)) return fail("final catch-up: " + why);
        std::vector<std::string> diffs;
        // The digest also covers the burst keys, which may still be in flight for a moment.
        waitFor([&] { return (diffs = checker.differences(expected)).empty(); }, seconds(60), milliseconds(200));
        for (const std::string& d : diffs) fail("difference: " + d);
        if (!diffs.empty()) return false;
        std::vector<std::pair<int, int>> shards;  // (source uid, shard)
        for (int i = 1; i <= mScenario.sourceCount(); ++i) shards.emplace_back(i, 1);
        for (int k = 1; mCluster && k <= static_cast<int>(mCluster->size()); ++k) shards.emplace_back(clusterUid(), k);
        for (const auto& [uid, shard] : shards) {
            auto status = [&, uid = uid, shard = shard] { return shardStatus(mScenario, uid, shard); };
            if (!waitFor([&] { return status() == "in-sync"; }, seconds(30), milliseconds(100)))
                return fail("the shard row " + std::to_string(uid) + ":" + std::to_string(shard) + " reads \"" +
                            status() + "\", not \"in-sync\"");
        }
        if (!stopFerrowd(SIGTERM, 0)) return false;
        mWrites = expected.writes;
        if (mRss.peakMb() > kRssLimitMb) return fail("ferrowd's resident set reached " + mbText(mRss.peakMb()));
        return true;
    }

    void summary(bool passed) {
        std::string faults;
        for (const auto& kv : mApplied) faults += " " + kv.first + "=" + std::to_string(kv.second);
        printf("soak_replica seed=%llu faults=%d sources=%d%s%s\n", static_cast<unsigned long long>(g_settings.seed),
               g_settings.faults, g_settings.sources, g_settings.cluster ? " cluster" : "", faults.c_str());
        printf("soak_replica result=%s writes=%llu ferrowd_peak_rss_mb=%.1f secs=%.0f\n", passed ? "pass" : "FAIL",
               static_cast<unsigned long long>(mWrites ? mWrites : expectedData().writes), mRss.peakMb(),
               monotonicSecs() - mStarted);
        for (const std::string& f : mFailures) printf("  %s\n", f.c_str());
        if (!passed) {
            printf("replay: soak_replica --seed=%llu --faults=%d --sources=%d%s%s%s\n",
                   static_cast<unsigned long long>(g_settings.seed), g_settings.faults, g_settings.sources,
                   g_settings.cluster ? " --cluster" : "",
                   g_settings.kindsArg.empty() ? "" : " --kinds=", g_settings.kindsArg.c_str());
        }
        fflush(stdout);
    }

private:
    size_t pick(size_t n) { return static_cast<size_t>(mRng() % n); }

    bool pauseWriters() {
        bool ok = true;
        for (auto& w : mWriters) ok = w->pause() && ok;
        return ok;
    }
    void resumeWriters() {
        for (auto& w : mWriters) w->resume();
    }
    std::string writerFailure() const {
        for (const auto& w : mWriters)
            if (!w->failure().empty()) return w->failure();
        return "";
    }
    // What the writers' keys must hold, all sources together.
    ExpectedData expectedData() const {
        ExpectedData all;
        for (const auto& w : mWriters) all.merge(w->expected());
        return all;
    }
    DataChecker dataChecker() {
        std::vector<RedisServer*> sources;
        for (const Target& t : mTargets) sources.push_back(t.server);
        return DataChecker(sources, mScenario.destination());
    }

    static std::string mbText(double mb) {
        char b[32];
        snprintf(b, sizeof(b), "%.1f MiB", mb);
        return b;
    }

    bool fail(const std::string& why) {
        mFailures.push_back(why);
        return false;
    }

    bool startFerrowd() {
        if (!mScenario.startFerrowd(mConfig)) return fail("ferrowd did not start");
        mRss.watch(mScenario.ferrowd().pid());
        return true;
    }

    // Sends `sig` and waits for the end; `code` >= 0 is the exit code it must give.
    bool stopFerrowd(int sig, int code) {
        mRss.watch(-1);
        FerrowdProcess& f = mScenario.ferrowd();
        if (!f.signal(sig) || !f.wait(seconds(60))) return fail("ferrowd did not end on signal " + std::to_string(sig));
        if (code >= 0 && f.exitCode() != code)
            return fail("ferrowd ended with " + std::to_string(f.exitCode()) + " on signal " + std::to_string(sig));
        return true;
    }

    // Pauses the writer, waits until the destination holds exactly its keys, resumes it. A hang
    // (no catch-up within two minutes) or a lost or doubled write fails the run.
    bool caughtUp(const std::string& after) {
        if (!writerFailure().empty()) return fail("writer: " + writerFailure());
        if (!mScenario.ferrowd().running()) return fail("ferrowd ended by itself after " + after);
        // Writes made after the fault, so the catch-up covers the stream that followed it.
        for (auto& w : mWriters)
            if (!w->waitForWrites(w->writes(), 300, seconds(30))) return fail("writer: " + writerFailure());
        if (!pauseWriters()) return fail("the writers did not pause");
        DataChecker checker = dataChecker();
        std::string why;
        bool ok = checker.waitForData(expectedData(), seconds(120), &why);
        resumeWriters();
        if (!ok) return fail("after " + after + ": " + why);
        return true;
    }

    bool applyFault(const std::string& kind, std::string* detail) {
        FerrowdProcess& f = mScenario.ferrowd();
        // Faults of one source act on a source (or cluster master) drawn at random; the relay's
        // faults on one that has a relay.
        const bool relayed = kind.rfind("relay-", 0) == 0;
        std::vector<size_t> candidates;
        for (size_t t = 0; t < mTargets.size(); ++t)
            if (!relayed || mTargets[t].relay != nullptr) candidates.push_back(t);
        const Target& target = mTargets[candidates[candidates.size() > 1 ? pick(candidates.size()) : 0]];
        RedisServer& src = *target.server;
        RedisServer& dst = mScenario.destination();
        DataWriter& writer = *target.writer;
        if (mTargets.size() > 1 && kind != "kill9" && kind != "term" && kind.find("destination") != 0)
            *detail = " " + target.name;
        if (kind == "kill9") {
            if (!stopFerrowd(SIGKILL, 128 + SIGKILL)) return false;
            return startFerrowd();
        }
        if (kind == "term") {
            if (!stopFerrowd(SIGTERM, 0)) return false;
            size_t mark = logMark(f);
            if (!startFerrowd()) return false;
            // Every source resumes where the drain left it.
            auto resumed = [&] {
                f.readLogFile();
                std::vector<std::string> lines = f.lines();
                int n = 0;
                for (size_t k = mark; k < lines.size(); ++k) n += lines[k].find("partial sync succeeded") != std::string::npos;
                return n >= shardCount();
            };
            if (!waitFor(resumed, seconds(60), milliseconds(50)))
                return fail("term: the restart did not resume every source by partial synchronisation");
            return true;
        }
        if (kind == "client-kill") {
            RespReply r = src.command({"CLIENT", "KILL", "TYPE", "replica"});
            *detail += " (" + std::to_string(r.integer) + " killed)";
            return r.type == RespReply::Type::Integer || fail("CLIENT KILL: " + r.describe());
        }
        if (kind == "source-restart" || kind == "destination-restart") {
            RedisServer& server = kind == "source-restart" ? src : dst;
            bool source = &server == &src;
            // No write in flight while the source is down: the writer's key would be unknown.
            if (source && !writer.pause()) return fail("the writer did not pause");
            size_t mark = logMark(f);
            server.stop();
            bool started = server.start();
            if (!started) return fail(kind + ": the server did not start again");
            if (!source) return true;
            // A restarted master serves again once it has rejoined its cluster.
            if (target.relay == nullptr &&
                !waitFor([&] { return src.command({"CLUSTER", "INFO"}).str.find("cluster_state:ok") != std::string::npos; },
                         seconds(60), milliseconds(50)))
                return fail("source-restart: the master did not rejoin its cluster");
            if (!writer.reconnect()) return fail("the writer did not reconnect");
            writer.resume();
            // A restarted source has a new replication id: the stream cannot resume where it was.
            if (!f.waitForLine("psync FULLRESYNC", seconds(90), nullptr, mark))
                return fail("source-restart: no full synchronisation followed");
            return true;
        }
        if (kind == "destination-pause") {
            int ms = 1000 + static_cast<int>(pick(9001));
            *detail = " (" + std::to_string(ms) + " ms)";
            kill(dst.pid(), SIGSTOP);
            std::this_thread::sleep_for(milliseconds(ms));
            kill(dst.pid(), SIGCONT);
            return true;
        }
        if (kind == "relay-stall") {
            int ms = 1000 + static_cast<int>(pick(4001));
            // The links may still be coming back from an earlier fault.
            FakeRespServer& relay = *target.relay;
            waitFor([&] { return !relay.connections().empty(); }, seconds(30), milliseconds(20));
            std::vector<int> conns = relay.connections();
            *detail += " (" + std::to_string(conns.size()) + " links, " + std::to_string(ms) + " ms)";
            for (int c : conns) relay.stall(c, true);
            std::this_thread::sleep_for(milliseconds(ms));
            for (int c : conns) relay.stall(c, false);
            return true;
        }
        if (kind == "relay-cut") {
            FakeRespServer& relay = *target.relay;
            *detail += " (" + std::to_string(relay.connections().size()) + " links)";
            relay.closeAll();
            return true;
        }
        if (kind == "burst") {
            kill(dst.pid(), SIGSTOP);
            size_t bytes = 0;
            bool ok = burst(src, target.burstPrefix, &bytes);
            kill(dst.pid(), SIGCONT);
            *detail += " (" + std::to_string(bytes >> 20) + " MiB)";
            return ok;
        }
        return fail("unknown fault kind " + kind);
    }

    // Pipelined SETs of 1 KiB values over 16384 keys of `prefix`, for up to 3 s or 32 MiB.
    bool burst(RedisServer& src, const std::string& prefix, size_t* bytes) {
        RespClient c;
        if (!src.connect(&c)) return fail("burst: no connection to the source");
        std::string value(1024, 'b');
        double end = monotonicSecs() + 3;
        const int batch = 500;
        while (monotonicSecs() < end && *bytes < (32u << 20)) {
            std::string req;
            for (int i = 0; i < batch; ++i) {
                std::string key = prefix + std::to_string(pick(16384));
                value[0] = static_cast<char>('a' + pick(26));
                req += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
                       std::to_string(value.size()) + "\r\n" + value + "\r\n";
            }
            if (!c.sendRaw(req)) return fail("burst: write failed: " + c.lastError());
            for (int i = 0; i < batch; ++i) {
                RespReply r = c.readReply();
                if (!r.isOk()) return fail("burst: SET answered " + r.describe());
            }
            *bytes += batch * value.size();
        }
        return true;
    }

    // A source, or one master of the cluster source: what a fault of one source acts on.
    struct Target {
        RedisServer* server;
        FakeRespServer* relay;  // null for a cluster master (ferrowd reaches it by its own address)
        DataWriter* writer;
        std::string name;
        std::string burstPrefix;  // a hash tag on the master's slots for a cluster master
    };

    std::unique_ptr<RedisCluster> mCluster;  // before the scenario: ferrowd ends before the masters
    E2eScenario mScenario{scenarioOptions()};
    std::mt19937_64 mRng;
    std::vector<Target> mTargets;
    std::vector<std::unique_ptr<FakeRespServer>> mRelays;  // one per source, ferrowd's way to it
    std::vector<std::unique_ptr<DataWriter>> mWriters;    // one per source
    FerrowdConfig mConfig;
    RssSampler mRss;
    std::map<std::string, int> mApplied;
    std::vector<std::string> mFailures;
    uint64_t mWrites = 0;
    double mStarted = monotonicSecs();
};

TEST(SoakReplica, FaultsLoseAndDoubleNothing) {
    Soak soak;
    printf("soak_replica seed=%llu faults=%d sources=%d%s\n", static_cast<unsigned long long>(g_settings.seed),
           g_settings.faults, g_settings.sources, g_settings.cluster ? " cluster" : "");
    fflush(stdout);
    bool ok = soak.start() && soak.runFaults() && soak.finish();
    soak.summary(ok && !::testing::Test::HasFailure());
    EXPECT_TRUE(ok);
}

bool parseArgs(int argc, char** argv) {
    g_settings.seed = static_cast<uint64_t>(time(nullptr));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--seed=", 0) == 0) {
            g_settings.seed = strtoull(a.c_str() + 7, nullptr, 10);
        } else if (a == "--cluster") {
            g_settings.cluster = true;
        } else if (a.rfind("--sources=", 0) == 0) {
            g_settings.sources = atoi(a.c_str() + 10);
        } else if (a.rfind("--faults=", 0) == 0) {
            g_settings.faults = atoi(a.c_str() + 9);
        } else if (a.rfind("--kinds=", 0) == 0) {
            g_settings.kindsArg = a.substr(8);
            g_settings.kinds.clear();
            size_t from = 0;
            while (from <= g_settings.kindsArg.size()) {
                size_t comma = g_settings.kindsArg.find(',', from);
                if (comma == std::string::npos) comma = g_settings.kindsArg.size();
                std::string k = g_settings.kindsArg.substr(from, comma - from);
                bool known = false;
                for (const std::string& all : kAllKinds) known = known || all == k;
                if (!known) {
                    fprintf(stderr, "soak_replica: unknown fault kind \"%s\"\n", k.c_str());
                    return false;
                }
                g_settings.kinds.push_back(k);
                from = comma + 1;
            }
        } else {
            fprintf(stderr, "usage: soak_replica [--seed=N] [--faults=N] [--sources=1|2] [--cluster] [--kinds=%s,...]\n",
                    kAllKinds[0].c_str());
            return false;
        }
    }
    return g_settings.faults >= 0 && !g_settings.kinds.empty() && g_settings.sources >= 1 && g_settings.sources <= 2;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
#ifdef FERROWD_SANITIZED
    // ferrowd inherits the sanitizer options. AddressSanitizer's quarantine holds up to 256 MiB of
    // freed memory by default, which the resident-set limit would count as ferrowd's own; a small
    // one still catches uses after free.
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("quarantine_size_mb") == std::string::npos) {
        asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=16";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    if (!parseArgs(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}
