// End-to-end scenarios of replica-of mode: the ferrowd binary between real redis-servers (source,
// destination, configuration store on a unix socket), driven from the test thread through the
// scenario harness; each scenario ends with the data comparison and the exit code it expects.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/support/data_checker.h"
#include "tests/support/data_writer.h"
#include "tests/support/e2e_scenario.h"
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

// Starts the world and a writer, writes `before` writes, starts ferrowd and waits for the main row
// to read "in-sync".
class ReplicaE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!s.ferrowd().available())
            GTEST_SKIP() << "no ferrowd binary";
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(writer.start());
        ASSERT_TRUE(writer.waitForWrites(0, 500, seconds(30))) << writer.failure();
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

    E2eScenario s{options()};
    DataWriter writer{s.source(), writerOptions()};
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
    size_t mark = s.ferrowd().lineCount();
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
    size_t mark = s.ferrowd().lineCount();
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
    size_t mark = s.ferrowd().lineCount();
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

}  // namespace
