// End-to-end scenarios of replica-of mode: the ferrowd binary between real redis-servers (source,
// destination, configuration store on a unix socket), driven from the test thread through the
// scenario harness; each scenario ends with the data comparison and the exit code it expects.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/data_checker.h"
#include "tests/support/data_writer.h"
#include "tests/support/e2e_scenario.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_cluster.h"
#include "tests/support/server_info.h"
#include "tests/support/store_rows.h"
#include "tests/support/wait.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The field of a store hash, empty when missing.
std::string storeField(E2eScenario& s, const std::string& key, const std::string& field) {
    std::map<std::string, std::string> m;
    if (!hashFields(s.store(), key, &m))
        return "";
    auto it = m.find(field);
    return it == m.end() ? "" : it->second;
}

::testing::AssertionResult waitForField(E2eScenario& s, const std::string& key, const std::string& field,
                                        const std::string& value, milliseconds deadline) {
    if (waitFor([&] { return storeField(s, key, field) == value; }, deadline, milliseconds(50)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << key << " " << field << " is \"" << storeField(s, key, field)
                                         << "\", not \"" << value << "\"";
}

// The time stamp of a ferrowd log line ("YYYY-MM-DD HH:MM:SS ..."), in seconds; -1 for a line
// without one (standard error and output lines).
long long logSeconds(const std::string& line) {
    int y, mo, d, h, mi, se;
    if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6)
        return -1;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    return static_cast<long long>(timegm(&tm));
}

// The time stamps of the log lines from position `from` on that contain `text`.
std::vector<long long> lineTimes(FerrowdProcess& p, const std::string& text, size_t from = 0) {
    std::vector<long long> out;
    p.readLogFile();
    std::vector<std::string> all = p.lines();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].find(text) != std::string::npos && logSeconds(all[i]) >= 0)
            out.push_back(logSeconds(all[i]));
    return out;
}

// The position after every line seen so far, the log file's included.
size_t logMark(FerrowdProcess& p) {
    p.readLogFile();
    return p.lineCount();
}

// The number of lines from position `from` on that contain `text`.
size_t countLines(FerrowdProcess& p, const std::string& text, size_t from = 0) {
    p.readLogFile();
    std::vector<std::string> all = p.lines();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
        n += all[i].find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The main manager's restart cycle in the log: the wait starts when the tree is torn down and
// ends with the timer notification that starts the tree again.
const char kWaitStarts[] = "ReplicaMainMngrMAIN: st_destructing=>st_timer_wait";
const char kWaitEnds[] = "ReplicaMainMngrMAIN on MSG_timer_notification";

// The restart cycle's lines from position `from` on, for failure messages.
std::string restartTrail(FerrowdProcess& p, size_t from) {
    std::string out = "\nrestart cycle in the log:\n";
    p.readLogFile();
    std::vector<std::string> all = p.lines();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].find(kWaitStarts) != std::string::npos || all[i].find(kWaitEnds) != std::string::npos ||
            all[i].find("ReplicaMainMngrMAIN initiate ACTION_destruct") != std::string::npos ||
            all[i].find("since shard map of") != std::string::npos ||
            all[i].find("connectToDst") != std::string::npos)
            out += all[i] + "\n";
    return out;
}

// The seconds between each wait's start and its end, for the waits that began at `from` or later.
std::vector<long long> restartWaits(FerrowdProcess& p, size_t from) {
    std::vector<long long> starts = lineTimes(p, kWaitStarts, from);
    std::vector<long long> ends = lineTimes(p, kWaitEnds, from);
    std::vector<long long> waits;
    for (size_t i = 0; i < starts.size() && i < ends.size(); ++i)
        waits.push_back(ends[i] - starts[i]);
    return waits;
}

// A wait of `secs` seconds ends on the first one-second tick after it has passed; with log time
// stamps cut to whole seconds that is between `secs` and `secs` + 3 seconds later.
::testing::AssertionResult waitLasted(long long measured, long long secs) {
    if (measured >= secs && measured <= secs + 3)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a restart wait of " << secs << " s lasted " << measured << " s";
}

// Whether the shards' full synchronisations in the log from `from` on ran one after the other:
// between a shard's "MSG_rdb_ready" report to its source manager (its snapshot is on the way) and
// its "MSG_feeding" no other shard reported "MSG_rdb_ready"; and there were `shards` of them.
::testing::AssertionResult oneTransferAtATime(FerrowdProcess& p, size_t from, size_t shards) {
    p.readLogFile();
    std::vector<std::string> all = p.lines();
    std::string running;  // the shard syncer whose transfer is under way
    size_t transfers = 0;
    for (size_t i = from; i < all.size(); ++i) {
        const std::string& l = all[i];
        if (l.find("SrcMngr BaseSrcMngr:") == std::string::npos)
            continue;
        size_t at = l.find(" from Syncer:");
        if (at == std::string::npos)
            continue;
        std::string shard = l.substr(at + 6);
        while (!shard.empty() && (shard.back() == '\n' || shard.back() == ' '))
            shard.pop_back();
        if (l.find("msg MSG_rdb_ready ") != std::string::npos) {
            if (!running.empty())
                return ::testing::AssertionFailure() << shard << " started its transfer while " << running
                                                     << " was still in its own";
            running = shard;
            ++transfers;
        } else if (l.find("msg MSG_feeding ") != std::string::npos && shard == running) {
            running.clear();
        }
    }
    if (transfers != shards)
        return ::testing::AssertionFailure() << transfers << " transfers, not " << shards;
    return ::testing::AssertionSuccess();
}

// Pauses a server's writes from pause() until unpause() or the object goes, so a failed test
// leaves no server paused behind it.
class WritePause {
public:
    explicit WritePause(RedisServer& server) : mServer(server) {}
    ~WritePause() { unpause(); }
    bool pause() {
        mOn = mServer.command({"CLIENT", "PAUSE", "120000", "WRITE"}).isOk();
        return mOn;
    }
    void unpause() {
        if (mOn)
            mServer.command({"CLIENT", "UNPAUSE"});
        mOn = false;
    }

private:
    RedisServer& mServer;
    bool mOn = false;
};

// Whether a hash has the field (HEXISTS).
bool hasField(RedisServer& server, const std::string& key, const std::string& field) {
    return server.command({"HEXISTS", key, field}).integer == 1;
}

// Starts the world and a writer, writes `before` writes, starts ferrowd and waits for the main row
// to read "in-sync".
class ReplicaE2e : public ::testing::Test {
protected:
    ReplicaE2e() : ReplicaE2e(options()) {}
    explicit ReplicaE2e(const E2eScenario::Options& o) : s(o), writer(s.source(), writerOptions()) {}

    void SetUp() override {
        if (!s.ferrowd().available())
            GTEST_SKIP() << "no ferrowd binary";
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(writer.start());
        ASSERT_TRUE(writer.waitForWrites(0, 500, seconds(30))) << writer.failure();
    }

    // Waits until the live stream reaches the destination: a counter there moves. (Right after
    // the full synchronisation the source may still hold the stream back for a moment.)
    ::testing::AssertionResult streaming() {
        const std::string key = writer.counterKey(0);
        const std::string before = s.destination().command({"GET", key}).str;
        if (waitFor([&] { return s.destination().command({"GET", key}).str != before; }, seconds(30),
                    milliseconds(20)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no write reaches the destination";
    }

    // In sync, then the destination's writes paused while the writer goes on: the writes
    // forwarded from then on wait at the destination, so a drain cannot end.
    void inSyncWithWritesStuck(WritePause* pause) {
        runToInSync();
        ASSERT_TRUE(streaming());
        ASSERT_TRUE(pause->pause());
        ASSERT_TRUE(writer.waitForWrites(writer.writes(), 100, seconds(30))) << writer.failure();
    }

    void runToInSync() { runToInSync(s.config()); }
    void runToInSync(const FerrowdConfig& cfg) {
        ASSERT_TRUE(s.startFerrowd(cfg));
        ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));
    }

    // SIGTERM while the writer runs: the drain ends with exit 0 and every shard row keeps its
    // position.
    void drainBySigterm() {
        ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
        ASSERT_TRUE(s.ferrowd().signal(SIGTERM));
        ASSERT_TRUE(s.ferrowd().wait(seconds(40)));
        EXPECT_EQ(0, s.ferrowd().exitCode());
        EXPECT_TRUE(s.ferrowd().waitForLine("drain dst complete", seconds(5)));
        EXPECT_GE(psyncOffset(s.store(), s.rows().shardKey(1, 1)), 0)
            << storeField(s, s.rows().shardKey(1, 1), "psync_info");
    }

    // A backlog far larger than what the paced writer produces while a link is down or the
    // process is stopped, so every resume can be partial.
    static E2eScenario::Options options() {
        E2eScenario::Options o;
        o.source.extraConfig.push_back("repl-backlog-size 64mb");
        return o;
    }
    static DataWriter::Options writerOptions() {
        DataWriter::Options o;
        o.interval = std::chrono::microseconds(200);
        return o;
    }

    // Pauses the writer, then the destination must hold exactly what was written, with
    // `flushalls` FLUSHALL since the last reset; SIGTERM then ends the run with 0.
    void equalThenStop(long long flushalls) {
        ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
        ASSERT_TRUE(writer.pause());
        DataChecker checker(s.source(), s.destination());
        EXPECT_TRUE(checker.caughtUpAndEqual(writer.expected(), seconds(30)));
        if (flushalls >= 0) {
            EXPECT_EQ(flushalls, commandCalls(s.destination(), "flushall"));
        }
        ASSERT_TRUE(s.ferrowd().signal(SIGTERM));
        ASSERT_TRUE(s.ferrowd().wait(seconds(40)));
        EXPECT_EQ(0, s.ferrowd().exitCode());
    }

    E2eScenario s;
    DataWriter writer;
};

TEST_F(ReplicaE2e, BaselineInSyncWithGaugesAndEqualData) {
    // A recorder script in the store, called by every shard on each tick with its id and time.
    RespReply sha = s.store().command(
        {"SCRIPT", "LOAD", "redis.call('RPUSH', 'fw-stat-calls', ARGV[2] .. ' ' .. ARGV[3]) return 1"});
    ASSERT_EQ(40u, sha.str.size()) << sha.describe();
    FerrowdConfig cfg = s.config();
    cfg.statReportSha(sha.str);
    runToInSync(cfg);
    EXPECT_TRUE(waitForField(s, s.rows().sourceKey(1), "status", "in-sync", seconds(30)));
    EXPECT_TRUE(waitForField(s, s.rows().shardKey(1, 1), "status", "in-sync", seconds(30)));
    // The shard's gauges reach the metrics agent.
    auto hasGauge = [&](const std::string& name) {
        for (const std::string& d : s.dogstatsd().datagrams())
            if (d.find(name) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return hasGauge("_ingress_bytes") && hasGauge("_dst_lag"); }, seconds(30),
                        milliseconds(50)));
    std::vector<std::string> calls;
    EXPECT_TRUE(waitFor([&] { return listItems(s.store(), "fw-stat-calls", &calls) && calls.size() >= 2; },
                        seconds(30), milliseconds(50)));
    for (const std::string& c : calls)
        EXPECT_EQ(0u, c.find("1:1:1 ")) << c;  // the only shard
    equalThenStop(-1);
}

TEST_F(ReplicaE2e, SigtermDrainThenPartialResume) {
    runToInSync();
    drainBySigterm();
    // Writes while stopped, within the source's backlog.
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    ASSERT_TRUE(resetStats(s.destination()));
    size_t mark = logMark(s.ferrowd());
    ASSERT_TRUE(s.startFerrowd(s.config()));
    EXPECT_TRUE(s.ferrowd().waitForLine("partial sync succeeded", seconds(30), nullptr, mark));
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));
    equalThenStop(0);
}

TEST_F(ReplicaE2e, KilledThenRestartedSynchronisesFully) {
    runToInSync();
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    ASSERT_TRUE(s.ferrowd().signal(SIGKILL));
    ASSERT_TRUE(s.ferrowd().wait(seconds(10)));
    EXPECT_EQ(128 + SIGKILL, s.ferrowd().exitCode());
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    ASSERT_TRUE(resetStats(s.destination()));
    size_t mark = logMark(s.ferrowd());
    ASSERT_TRUE(s.startFerrowd(s.config()));
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));
    // No position survives a crash: the restart copies everything again.
    EXPECT_FALSE(s.ferrowd().waitForLine("partial sync succeeded", milliseconds(0), nullptr, mark));
    equalThenStop(1);
}

TEST(ReplicaE2eAuth, BadSourcePasswordExitsFour) {
    E2eScenario::Options o;
    o.source.password = "right-password";
    E2eScenario s(o);
    if (!s.ferrowd().available())
        GTEST_SKIP() << "no ferrowd binary";
    ASSERT_TRUE(s.start());
    FerrowdConfig cfg = s.config();
    cfg.clearSources().addSource(1, FerrowdConfig::redisUrl(s.source().host(), s.source().port(), "wrong-password"));
    ASSERT_TRUE(s.startFerrowd(cfg));
    ASSERT_TRUE(s.ferrowd().wait(seconds(45)));
    EXPECT_EQ(4, s.ferrowd().exitCode());
    EXPECT_EQ("authentication-error", storeField(s, s.rows().mainKey(), "last_error"));
    std::vector<std::string> events;
    ASSERT_TRUE(listItems(s.store(), "event_queue", &events));
    bool found = false;
    for (const std::string& e : events)
        found = found || e.find("authentication") != std::string::npos;
    EXPECT_TRUE(found) << "event_queue holds " << events.size() << " events";
}

TEST_F(ReplicaE2e, SourceKillsReplicaLinkResumesPartially) {
    runToInSync();
    ASSERT_TRUE(resetStats(s.destination()));
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    size_t mark = logMark(s.ferrowd());
    s.source().command({"CLIENT", "KILL", "TYPE", "replica"});
    const std::string alert = StoreRows::alertKey("replica_src", "syncer_connection_error", "1:1");
    EXPECT_TRUE(waitForField(s, alert, "state", "on", seconds(30)));
    EXPECT_TRUE(s.ferrowd().waitForLine("partial sync succeeded", seconds(40), nullptr, mark));
    EXPECT_TRUE(waitForField(s, alert, "state", "off", seconds(30)));
    EXPECT_NE(std::string::npos, storeField(s, alert, "change_value").find("\"resync_type\":\"partial\""))
        << storeField(s, alert, "change_value");
    equalThenStop(0);
    // The tree was never restarted for it.
    EXPECT_FALSE(s.ferrowd().waitForLine("initiate ACTION_destruct", milliseconds(0), nullptr, mark));
}

TEST_F(ReplicaE2e, DestinationDownBacksOffThenResumes) {
    runToInSync();
    const std::string alert = StoreRows::alertKey("BDB", "replica_src_syncer_general_error", "1");
    size_t mark = logMark(s.ferrowd());
    s.destination().stop();
    // Each failed restart doubles the wait: 2, 4, 8 and then 16 seconds.
    ASSERT_TRUE(waitFor([&] { return countLines(s.ferrowd(), kWaitStarts, mark) >= 4; }, seconds(90),
                        milliseconds(50)))
        << restartTrail(s.ferrowd(), mark);
    EXPECT_EQ("on", alertState(s.store(), alert));
    // Back on its port during the 16-second wait: that restart connects.
    ASSERT_TRUE(s.destination().start());
    ASSERT_TRUE(waitFor([&] { return countLines(s.ferrowd(), kWaitEnds, mark) >= 4; }, seconds(40),
                        milliseconds(50)))
        << restartTrail(s.ferrowd(), mark);
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));
    std::vector<long long> waits = restartWaits(s.ferrowd(), mark);
    ASSERT_EQ(4u, waits.size()) << restartTrail(s.ferrowd(), mark);
    const long long expected[] = {2, 4, 8, 16};
    for (size_t i = 0; i < waits.size(); ++i)
        EXPECT_TRUE(waitLasted(waits[i], expected[i])) << "restart " << i + 1 << restartTrail(s.ferrowd(), mark);
    EXPECT_TRUE(waitForField(s, alert, "state", "off", seconds(30)));

    // Connected again, so the next failure waits 2 seconds: the destination drops the syncer's
    // connections.
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    mark = logMark(s.ferrowd());
    s.destination().command({"CLIENT", "KILL", "TYPE", "normal"});
    ASSERT_TRUE(s.ferrowd().waitForLine(kWaitEnds, seconds(30), nullptr, mark));
    waits = restartWaits(s.ferrowd(), mark);
    ASSERT_EQ(1u, waits.size()) << restartTrail(s.ferrowd(), mark);
    EXPECT_TRUE(waitLasted(waits[0], 2)) << restartTrail(s.ferrowd(), mark);
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));
    equalThenStop(-1);
}

// The database proxy in front of the destination, as ferrowd reaches it in testing mode: its main
// connection on 127.0.0.1:3334, the shard syncers on the proxy's unix socket for the destination's
// port. Both fakes answer the proxy's own commands (LCONNECT, UNHIDE) and relay the rest to the
// real destination, which has a password so that LCONNECT carries one.
class ReplicaE2eProxy : public ReplicaE2e {
protected:
    static constexpr int kTestingProxyPort = 3334;

    static E2eScenario::Options proxyOptions() {
        E2eScenario::Options o = options();
        o.destination.password = "dst-password";
        return o;
    }
    ReplicaE2eProxy() : ReplicaE2e(proxyOptions()) {}

    void SetUp() override {
        ReplicaE2e::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (FakeRespServer* p : {&tcpProxy, &unixProxy}) {
            p->onPrefix({"LCONNECT"}, respStatus("OK"));
            p->onExact({"UNHIDE"}, respStatus("OK"));
            p->relayTo(s.destination().host(), s.destination().port(), s.destination().password());
        }
        // The CTest entries on this port hold a resource lock; a socket of an earlier run may
        // still be closing.
        ASSERT_TRUE(waitFor([&] { return tcpProxy.startTcpOn(kTestingProxyPort); }, seconds(30), milliseconds(200)));
        const std::string prefix = s.config().root()["brn_unix_sock_prefix"].asString();
        ASSERT_TRUE(unixProxy.startUnix(prefix + std::to_string(s.destination().port()) + ".sock"));
    }

    // The requests of the connection that sent `first`, from that connection's first on.
    static std::vector<std::vector<std::string>> connectionRequests(FakeRespServer& fake,
                                                                    const std::vector<std::string>& first) {
        std::vector<std::vector<std::string>> out;
        FakeRespServer::Request r;
        if (!fake.waitForRequest(first, seconds(5), &r))
            return out;
        for (const FakeRespServer::Request& q : fake.requests())
            if (q.conn == r.conn)
                out.push_back(q.args);
        return out;
    }

    FakeRespServer tcpProxy, unixProxy;
};

TEST_F(ReplicaE2eProxy, ThroughTheProxyConnectsFlushesAndCopies) {
    FerrowdConfig cfg = s.config();
    cfg.setDestination("is_proxy", true);
    ASSERT_TRUE(resetStats(s.destination()));
    ASSERT_TRUE(s.startFerrowd(cfg, {"--TESTING"}));
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));

    // The main connection tells the proxy its database, names itself, then unhides.
    const std::string port = std::to_string(s.destination().port());
    std::vector<std::vector<std::string>> main = connectionRequests(tcpProxy, {"LCONNECT"});
    ASSERT_GE(main.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"LCONNECT", port, "dst-password"}), main[0]);
    EXPECT_EQ((std::vector<std::string>{"CLIENT", "SETNAME", "replica_destination_main"}), main[1]);
    EXPECT_EQ((std::vector<std::string>{"UNHIDE"}), main[2]);
    // The full synchronisation's FLUSHALL went through the proxy.
    EXPECT_EQ(1u, tcpProxy.requestsMatching({"FLUSHALL"}).size());
    // The shard's command connection came over the unix socket.
    std::vector<std::vector<std::string>> shard =
        connectionRequests(unixProxy, {"CLIENT", "SETNAME", "replica_from_1_1"});
    ASSERT_FALSE(shard.empty());
    EXPECT_EQ((std::vector<std::string>{"LCONNECT", port, "dst-password"}), shard[0]);
    equalThenStop(1);
}

// One source that is a cluster of three masters. Each master gets a writer whose keys share one
// hash tag in that master's slots; the destination must hold the union of the masters.
class ReplicaE2eCluster : public ::testing::Test {
protected:
    static E2eScenario::Options noSources() {
        E2eScenario::Options o;
        o.sources = 0;
        return o;
    }
    static RedisServer::Options nodeOptions() {
        RedisServer::Options o;
        o.enableDebugCommand = true;
        o.extraConfig = {"repl-diskless-sync-delay 0", "repl-backlog-size 64mb"};
        return o;
    }

    void SetUp() override {
        if (!s.ferrowd().available())
            GTEST_SKIP() << "no ferrowd binary";
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(cluster.start());
        for (size_t i = 0; i < cluster.size(); ++i) {
            DataWriter::Options o;
            o.prefix = "{" + tagOn(i, "w") + "}fw";
            o.interval = std::chrono::microseconds(500);
            o.seed = i + 1;
            writers.push_back(std::make_unique<DataWriter>(cluster.node(i), o));
            ASSERT_TRUE(writers.back()->start());
        }
        for (auto& w : writers)
            ASSERT_TRUE(w->waitForWrites(0, 200, seconds(30))) << w->failure();
    }

    // The slot of a key, as the cluster computes it.
    int slotOf(const std::string& key) {
        return static_cast<int>(cluster.node(0).command({"CLUSTER", "KEYSLOT", key}).integer);
    }
    bool onNode(int slot, size_t i) {
        const std::string range = cluster.slotRange(i);
        int first = 0, last = 0;
        return sscanf(range.c_str(), "%d-%d", &first, &last) == 2 && slot >= first && slot <= last;
    }
    // A hash tag starting with `base` whose slot belongs to master i.
    std::string tagOn(size_t i, const std::string& base) {
        for (int n = 0;; ++n) {
            std::string tag = base + std::to_string(n);
            if (onNode(slotOf("{" + tag + "}"), i))
                return tag;
        }
    }

    FerrowdConfig config() {
        FerrowdConfig cfg = s.config();
        cfg.clearSources()
            .addSource(1, FerrowdConfig::redisUrl(cluster.node(0).host(), cluster.node(0).port()))
            .supportOssCluster(true)
            .gradual("enabled");
        return cfg;
    }

    // Every writer paused, the destination holds what they wrote and the masters' union.
    ::testing::AssertionResult pausedAndEqual() {
        ExpectedData all;
        for (auto& w : writers) {
            if (!w->pause())
                return ::testing::AssertionFailure() << "a writer does not pause";
            ExpectedData e = w->expected();
            all.strings.insert(e.strings.begin(), e.strings.end());
            all.counters.insert(e.counters.begin(), e.counters.end());
            all.lists.insert(e.lists.begin(), e.lists.end());
            all.writes += e.writes;
        }
        std::vector<RedisServer*> masters;
        for (size_t i = 0; i < cluster.size(); ++i)
            masters.push_back(&cluster.node(i));
        DataChecker checker(masters, s.destination());
        return checker.caughtUpAndEqual(all, seconds(30));
    }

    // Moves `slot` with its keys from master `from` to master `to`, as a resharding tool does.
    ::testing::AssertionResult moveSlot(int slot, size_t from, size_t to) {
        RedisServer& a = cluster.node(from);
        RedisServer& b = cluster.node(to);
        const std::string idA = a.command({"CLUSTER", "MYID"}).str;
        const std::string idB = b.command({"CLUSTER", "MYID"}).str;
        const std::string sl = std::to_string(slot);
        if (!b.command({"CLUSTER", "SETSLOT", sl, "IMPORTING", idA}).isOk() ||
            !a.command({"CLUSTER", "SETSLOT", sl, "MIGRATING", idB}).isOk())
            return ::testing::AssertionFailure() << "SETSLOT IMPORTING/MIGRATING refused";
        RespReply keys = a.command({"CLUSTER", "GETKEYSINSLOT", sl, "1000"});
        if (keys.type != RespReply::Type::Array || keys.elements.empty())
            return ::testing::AssertionFailure() << "no keys in slot " << slot << ": " << keys.describe();
        std::vector<std::string> migrate = {"MIGRATE", b.host(), std::to_string(b.port()), "", "0", "5000", "KEYS"};
        for (const RespReply& k : keys.elements)
            migrate.push_back(k.str);
        RespReply m = a.command(migrate);
        if (!m.isOk())
            return ::testing::AssertionFailure() << "MIGRATE: " << m.describe();
        for (size_t i = 0; i < cluster.size(); ++i)
            if (!cluster.node(i).command({"CLUSTER", "SETSLOT", sl, "NODE", idB}).isOk())
                return ::testing::AssertionFailure() << "SETSLOT NODE refused by master " << i;
        return ::testing::AssertionSuccess();
    }

    RedisCluster cluster{3, nodeOptions()};
    E2eScenario s{noSources()};  // after the cluster: ferrowd ends before the masters stop
    std::vector<std::unique_ptr<DataWriter>> writers;
};

TEST_F(ReplicaE2eCluster, ReshardingRestartsTheTreeOnceThenInSync) {
    // Keys that only the move touches, in a slot of their own on the first master.
    const std::string tag = tagOn(0, "m");
    const int slot = slotOf("{" + tag + "}");
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(cluster.node(0).command({"SET", "{" + tag + "}k:" + std::to_string(i), std::to_string(i)}).isOk());

    ASSERT_TRUE(resetStats(s.destination()));
    ASSERT_TRUE(s.startFerrowd(config()));
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(60)));
    for (int shard = 1; shard <= 3; ++shard)
        EXPECT_TRUE(waitForField(s, s.rows().shardKey(1, shard), "status", "in-sync", seconds(10)));
    // Gradual: each shard's transfer starts only when the one before feeds.
    EXPECT_TRUE(oneTransferAtATime(s.ferrowd(), 0, 3));
    EXPECT_EQ(1, commandCalls(s.destination(), "flushall"));
    ASSERT_TRUE(pausedAndEqual());

    for (auto& w : writers)
        w->resume();
    size_t mark = logMark(s.ferrowd());
    ASSERT_TRUE(moveSlot(slot, 0, 1));
    ASSERT_TRUE(s.ferrowd().waitForLine(kWaitEnds, seconds(30), nullptr, mark)) << restartTrail(s.ferrowd(), mark);
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(60)));
    ASSERT_TRUE(pausedAndEqual());
    // The move made exactly one restart: for the changed shard map, or earlier, when the new
    // owner's copy of a moved key reached the destination before the old owner's delete and the
    // destination refused it (BUSYKEY); the restart's full synchronisation repairs both.
    const bool mapChanged =
        s.ferrowd().waitForLine("since shard map of BaseSrcMngr:1 has changed", milliseconds(0), nullptr, mark);
    const bool keyRefused = s.ferrowd().waitForLine("An error response from dst \"BUSYKEY", milliseconds(0), nullptr, mark);
    EXPECT_TRUE(mapChanged || keyRefused) << restartTrail(s.ferrowd(), mark);
    EXPECT_EQ(1u, countLines(s.ferrowd(), kWaitStarts, mark)) << restartTrail(s.ferrowd(), mark);
    EXPECT_TRUE(oneTransferAtATime(s.ferrowd(), mark, 3));
    ASSERT_TRUE(s.ferrowd().signal(SIGTERM));
    ASSERT_TRUE(s.ferrowd().wait(seconds(40)));
    EXPECT_EQ(0, s.ferrowd().exitCode());
}

TEST_F(ReplicaE2e, DrainBlockedByPausedDestinationTimesOut) {
    WritePause pause(s.destination());
    ASSERT_NO_FATAL_FAILURE(inSyncWithWritesStuck(&pause));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.ferrowd().signal(SIGTERM));
    ASSERT_TRUE(s.ferrowd().wait(seconds(60)));
    const auto took = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(1, s.ferrowd().exitCode());
    // The drain's time-out is 22 seconds, seen on a one-second tick.
    EXPECT_GE(took, 20);
    EXPECT_LE(took, 35);
    EXPECT_TRUE(s.ferrowd().waitForLine("psync info is unavailable for next run", seconds(5)));
    EXPECT_FALSE(hasField(s.store(), s.rows().shardKey(1, 1), "psync_info"));
}

TEST_F(ReplicaE2e, Sigusr2DuringDrainRemovesPositions) {
    WritePause pause(s.destination());
    ASSERT_NO_FATAL_FAILURE(inSyncWithWritesStuck(&pause));
    ASSERT_TRUE(s.ferrowd().signal(SIGTERM));
    ASSERT_TRUE(s.ferrowd().waitForLine("ReplicaMainMngrMAIN: st_in_sync=>st_shutdown", seconds(10)));
    ASSERT_TRUE(s.ferrowd().signal(SIGUSR2));
    // The drain goes on and ends once the destination answers again.
    pause.unpause();
    ASSERT_TRUE(s.ferrowd().wait(seconds(40)));
    EXPECT_EQ(0, s.ferrowd().exitCode());
    EXPECT_TRUE(s.ferrowd().waitForLine("drain dst complete", seconds(5)));
    EXPECT_FALSE(hasField(s.store(), s.rows().shardKey(1, 1), "psync_info"));
    EXPECT_TRUE(hasField(s.store(), s.rows().shardKey(1, 1), "status"));  // the row itself stays
}

TEST_F(ReplicaE2e, SigtermBeforeThePsyncRetryThenExactAfterRestart) {
    runToInSync();
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    size_t mark = logMark(s.ferrowd());
    s.source().command({"CLIENT", "KILL", "TYPE", "replica"});
    // The shard drained alone and waits about 5 seconds for its retry: stop now.
    ASSERT_TRUE(s.ferrowd().waitForLine("msg MSG_drain_dst_completed from Syncer:1_1", seconds(10), nullptr, mark));
    ASSERT_TRUE(s.ferrowd().signal(SIGTERM));
    ASSERT_TRUE(s.ferrowd().wait(seconds(40)));
    EXPECT_EQ(0, s.ferrowd().exitCode());
    EXPECT_FALSE(s.ferrowd().waitForLine("try_psync_recover", milliseconds(0), nullptr, mark));
    // The position the shard drained to was kept, and the next start resumes from it.
    EXPECT_GE(psyncOffset(s.store(), s.rows().shardKey(1, 1)), 0);
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, seconds(30))) << writer.failure();
    mark = logMark(s.ferrowd());
    ASSERT_TRUE(s.startFerrowd(s.config()));
    EXPECT_TRUE(s.ferrowd().waitForLine("partial sync succeeded", seconds(30), nullptr, mark));
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(45)));
    equalThenStop(-1);
}

TEST_F(ReplicaE2e, StoreStartedLateIsWaitedFor) {
    s.store().stop();
    ASSERT_TRUE(s.startFerrowd(s.config()));
    // The first attempts fail, one second apart.
    ASSERT_TRUE(waitFor([&] { return countLines(s.ferrowd(), "ccsInit failed") >= 4; }, seconds(30),
                        milliseconds(50)));
    EXPECT_TRUE(s.ferrowd().running());
    ASSERT_TRUE(s.store().start());
    ASSERT_TRUE(waitForField(s, s.rows().mainKey(), "status", "in-sync", seconds(60)));
    EXPECT_TRUE(waitForField(s, s.rows().shardKey(1, 1), "status", "in-sync", seconds(30)));
    equalThenStop(1);
}

}  // namespace
