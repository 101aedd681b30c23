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
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto kStart = seconds(20);
constexpr auto kInSync = seconds(60);
constexpr auto kCompare = seconds(60);
constexpr auto kExit = seconds(40);

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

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

    // Waits until the XML report of the main process lists the three shard syncers, on `nodes`
    // (by source uid).
    ::testing::AssertionResult xmlListsShards(const std::vector<std::string>& nodes) {
        std::string xml;
        auto listed = [&] {
            if (!readFile(s->xmlReportPath(), &xml)) return false;
            for (size_t i = 0; i < nodes.size(); ++i) {
                const std::string name = "<Name>Syncer:" + std::to_string(i + 1) + "_1</Name>";
                const size_t at = xml.find(name);
                if (at == std::string::npos || xml.find("<Node>" + nodes[i] + "</Node>", at) == std::string::npos)
                    return false;
            }
            return occurrences(xml, "<Node>") == nodes.size();
        };
        if (waitFor(listed, seconds(10), milliseconds(100))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << s->xmlReportPath() << " holds: " << xml.substr(0, 3000);
    }

    std::unique_ptr<DistributedScenario> s;
};

// A placement that names only Main keeps every shard in the main process: the hub carries
// nothing but the main process's own events.
TEST_F(DistributedE2e, PlacementOfMainOnlyKeepsEveryShardLocal) {
    begin(4001);
    s->placement().setText("Main 0-16383\n");
    ASSERT_TRUE(s->startProcessAndWait(DistributedScenario::kMain, kStart));
    EXPECT_TRUE(s->waitForShardRows("status", "in-sync", kInSync));
    EXPECT_TRUE(xmlListsShards({"Main", "Main", "Main"}));
    compareThenStop({DistributedScenario::kMain});
}

}  // namespace
