// Distributed mode end to end: the ferrowd binary as "Main" and as the nodes "node1" and "node2",
// talking over a real hub through the fault relay, replicating three single-shard sources into
// one destination while a writer runs on each source. Each scenario injects one fault and ends with
// the comparison (every key equal, every counter exact, one replica connection per source) and
// the shard rows "in-sync", unless the fault ends the processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/distributed_scenario.h"
#include "tests/support/wait.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto kStart = seconds(20);
constexpr auto kInSync = seconds(60);
constexpr auto kCompare = seconds(60);
constexpr auto kExit = seconds(40);

class DistributedE2e : public ::testing::Test {
protected:
    // Starts the servers and the writers; `dbUid` is the scenario's own.
    void begin(int dbUid) {
        DistributedScenario::Options o;
        o.dbUid = dbUid;
        s = std::make_unique<DistributedScenario>(o);
        if (!s->process(DistributedScenario::kMain).available()) GTEST_SKIP() << "no ferrowd binary";
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->startWriters());
        ASSERT_TRUE(s->waitForWrites(200, seconds(30))) << s->writerFailures();
    }

    // The comparison and the rows, then SIGTERM to Main: every process ends with 0.
    void compareThenStop(const std::vector<int>& running) {
        EXPECT_TRUE(s->waitForShardRows("status", "in-sync", kInSync));
        ASSERT_TRUE(s->waitForWrites(200, seconds(30))) << s->writerFailures();
        EXPECT_TRUE(s->compare(kCompare));
        EXPECT_TRUE(s->noPasswordsInOutput());
        ASSERT_TRUE(s->process(DistributedScenario::kMain).signal(SIGTERM));
        for (int n : running) {
            EXPECT_TRUE(s->process(n).wait(kExit)) << DistributedScenario::nodeName(n);
            EXPECT_EQ(0, s->process(n).exitCode()) << DistributedScenario::nodeName(n);
        }
    }

    std::unique_ptr<DistributedScenario> s;
};

// A placement that names only Main keeps every shard in the main process: the hub carries
// nothing but the main process's own events.
TEST_F(DistributedE2e, PlacementOfMainOnlyKeepsEveryShardLocal) {
    begin(4001);
    s->placement().setText("Main 0-16383\n");
    ASSERT_TRUE(s->startProcessAndWait(DistributedScenario::kMain, kStart));
    compareThenStop({DistributedScenario::kMain});
}

}  // namespace
