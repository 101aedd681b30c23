// Distributed mode end to end: the ferrowd binary as "Main" and as the nodes "node1" and "node2",
// talking over a real hub through the fault relay, replicating three single-shard sources into
// one destination while a writer runs on each source. Placement puts source 1 on Main, 2 on node1
// and 3 on node2. Each scenario injects one fault; a scenario that leaves the processes running
// ends with the comparison (every key equal, every counter exact, one replica connection per
// source) and the three shard rows "in-sync".
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/distributed_scenario.h"
#include "tests/support/resp_client.h"
#include "tests/support/server_info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Fault = HubFaultRelay::Fault;

namespace {

constexpr int kMain = DistributedScenario::kMain;
constexpr int kNode1 = DistributedScenario::kNode1;
constexpr int kNode2 = DistributedScenario::kNode2;
const std::vector<int> kAll = {kMain, kNode1, kNode2};

constexpr auto kStart = seconds(20);
constexpr auto kInSync = seconds(60);
constexpr auto kCompare = seconds(60);
constexpr auto kExit = seconds(40);
// The main manager's line at each (re)initialisation of the tree.
const char kTreeStart[] = "Initializing with ";

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string name(int node) { return DistributedScenario::nodeName(node); }

// A hub message text written by hand: the envelope and the given members.
std::string forged(const std::string& from, int serial, const std::string& type, Json::Value members) {
    members["Channel"] = from;
    members["Serial"] = serial;
    members["RunID"] = 12345;
    members["Type"] = type;
    return Json::FastWriter().write(members);
}

class DistributedE2e : public ::testing::Test {
protected:
    // Starts the servers and the writers; `dbUid` is the scenario's own.
    void begin(int dbUid) {
        DistributedScenario::Options o;
        o.dbUid = dbUid;
        s = std::make_unique<DistributedScenario>(o);
        if (!s->process(kMain).available()) GTEST_SKIP() << "no ferrowd binary";
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->startWriters());
        ASSERT_TRUE(s->waitForWrites(200, seconds(30))) << s->writerFailures();
    }

    // Starts the processes in this order, each once it is up, then waits for the tree to be in
    // sync and for the shard rows.
    void startInOrder(const std::vector<int>& order) {
        const size_t mark = s->process(kMain).lineCount();
        for (int n : order) ASSERT_TRUE(s->startProcessAndWait(n, kStart)) << name(n);
        ASSERT_TRUE(s->waitForMainInSync(mark, kInSync));
        ASSERT_TRUE(s->waitForShardRows("status", "in-sync", kInSync));
    }
    // Waits for a restart of the tree logged at `from` or later, then for the tree in sync again.
    void waitForRestartInSync(size_t from, milliseconds restartDeadline = seconds(30)) {
        size_t restart = 0;
        ASSERT_TRUE(s->waitForLineAt(kMain, kTreeStart, restartDeadline, from, &restart));
        ASSERT_TRUE(s->waitForMainInSync(restart, kInSync));
        EXPECT_TRUE(s->waitForShardRows("status", "in-sync", kInSync));
    }
    void startAll() { startInOrder({kNode1, kNode2, kMain}); }

    // The writers go on for a while; then the comparison and the rows.
    void compareNow() {
        ASSERT_TRUE(s->waitForWrites(100, seconds(30))) << s->writerFailures();
        EXPECT_TRUE(s->waitForShardRows("status", "in-sync", kInSync));
        EXPECT_TRUE(s->compare(kCompare));
    }

    // The comparison, then SIGTERM to Main: the drain, and every process in `running` ends with 0.
    void compareThenStop(const std::vector<int>& running = kAll) {
        compareNow();
        EXPECT_TRUE(s->noPasswordsInOutput());
        stopByMain(running);
    }
    void stopByMain(const std::vector<int>& running = kAll) {
        ASSERT_TRUE(s->process(kMain).signal(SIGTERM));
        expectExits(running, 0, kExit);
    }
    void expectExits(const std::vector<int>& nodes, int code, milliseconds deadline) {
        for (int n : nodes) {
            EXPECT_TRUE(s->process(n).wait(deadline)) << name(n);
            EXPECT_EQ(code, s->process(n).exitCode()) << name(n);
        }
    }

    size_t treeStarts() { return s->countLines(kMain, kTreeStart); }

    // Kills node2 (SIGKILL) and reaps it; the position of Main's log before the kill.
    size_t killNode2() {
        const size_t mark = s->process(kMain).lineCount();
        EXPECT_TRUE(s->process(kNode2).signal(SIGKILL));
        EXPECT_TRUE(s->process(kNode2).wait(seconds(10)));
        return mark;
    }

    // Waits until the XML report of the main process lists the three shard syncers, on `nodes`
    // (by source uid).
    ::testing::AssertionResult xmlListsShards(const std::vector<std::string>& nodes) {
        std::string xml;
        auto listed = [&] {
            if (!readFile(s->xmlReportPath(), &xml)) return false;
            for (size_t i = 0; i < nodes.size(); ++i) {
                const std::string shard = "<Name>Syncer:" + std::to_string(i + 1) + "_1</Name>";
                const size_t at = xml.find(shard);
                if (at == std::string::npos || xml.find("<Node>" + nodes[i] + "</Node>", at) == std::string::npos)
                    return false;
            }
            return occurrences(xml, "<Node>") == nodes.size();
        };
        if (waitFor(listed, seconds(10), milliseconds(100))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << s->xmlReportPath() << " holds: " << xml.substr(0, 3000);
    }

    // "sync_full" of each source's INFO stats.
    std::vector<std::string> fullSyncs() {
        std::vector<std::string> out;
        for (int uid = 1; uid <= DistributedScenario::kSourceCount; ++uid) {
            std::string v;
            out.push_back(infoField(s->source(uid), "stats", "sync_full", &v) ? v : "?");
        }
        return out;
    }

    std::unique_ptr<DistributedScenario> s;
};

// A placement that names only Main keeps every shard in the main process.
TEST_F(DistributedE2e, PlacementOfMainOnlyKeepsEveryShardLocal) {
    begin(4001);
    s->placement().setText("Main 0-16383\n");
    startInOrder({kMain});
    EXPECT_TRUE(xmlListsShards({"Main", "Main", "Main"}));
    compareThenStop({kMain});
}

TEST_F(DistributedE2e, NoFaultNodesBeforeMain) {
    begin(4002);
    startInOrder({kNode1, kNode2, kMain});
    EXPECT_TRUE(xmlListsShards({"Main", "node1", "node2"}));
    EXPECT_EQ(1u, treeStarts());
    compareThenStop();
}

TEST_F(DistributedE2e, NoFaultNodesAfterMain) {
    begin(4003);
    startInOrder({kMain, kNode1, kNode2});
    EXPECT_TRUE(xmlListsShards({"Main", "node1", "node2"}));
    compareThenStop();
}

// node2 dies and comes back as a new run: Main resets its channel, restarts the tree once and
// source 3 is replicated again.
TEST_F(DistributedE2e, Node2KilledAndRestarted) {
    begin(4004);
    startAll();
    const size_t mark = killNode2();
    ASSERT_TRUE(s->waitForWrites(100, seconds(30))) << s->writerFailures();
    ASSERT_TRUE(s->startProcessAndWait(kNode2, kStart));
    EXPECT_TRUE(s->process(kMain).waitForLine("*** Resetting channel 'node2'", seconds(20), nullptr, mark));
    waitForRestartInSync(mark);
    EXPECT_EQ(2u, treeStarts());
    compareThenStop();
}

// Without Main's heartbeat the nodes end themselves with 0 within the limit (5 s) and a tick, and
// their streams stop.
TEST_F(DistributedE2e, MainKilledNodesEndOnLostHeartbeat) {
    begin(4005);
    startAll();
    ASSERT_TRUE(s->process(kMain).signal(SIGKILL));
    const auto killed = std::chrono::steady_clock::now();
    expectExits({kNode1, kNode2}, 0, seconds(5 + 2));
    EXPECT_LE(std::chrono::steady_clock::now() - killed, seconds(5 + 3));
    for (int n : {kNode1, kNode2})
        EXPECT_GE(s->countLines(n, "Lost Main Syncer Heartbeat"), 1u) << name(n);
    EXPECT_TRUE(waitFor([&] { return s->replicaConnections(2) == 0 && s->replicaConnections(3) == 0; }, seconds(10)));
}

// SIGTERM drains and ends all three; started again, every shard continues where it stopped.
TEST_F(DistributedE2e, SigtermToMainThenPartialResumption) {
    begin(4006);
    startAll();
    ASSERT_TRUE(s->waitForWrites(100, seconds(30))) << s->writerFailures();
    const std::vector<std::string> before = fullSyncs();
    const size_t mark = s->process(kMain).lineCount();
    stopByMain();
    EXPECT_TRUE(s->process(kMain).waitForLine("drain dst complete", seconds(5), nullptr, mark));
    for (int uid = 1; uid <= DistributedScenario::kSourceCount; ++uid)
        EXPECT_GE(psyncOffset(s->store(), s->rows().shardKey(uid, 1)), 0) << uid;
    ASSERT_TRUE(s->waitForWrites(100, seconds(30))) << s->writerFailures();
    startAll();
    EXPECT_EQ(before, fullSyncs());
    compareThenStop();
}

// SIGUSR2 ends node1, and through its exit event Main and node2, all with 0.
TEST_F(DistributedE2e, Sigusr2ToNode1EndsEveryProcess) {
    begin(4007);
    startAll();
    ASSERT_TRUE(s->process(kNode1).signal(SIGUSR2));
    expectExits({kNode1, kMain, kNode2}, 0, kExit);
    EXPECT_GE(s->countLines(kMain, "Received remote exit event"), 1u);
}

// The hub away for 3 s, under the heartbeat limit: the streams do not use it, the mirrors resume
// once it is back, and nothing restarts.
TEST_F(DistributedE2e, HubStoppedForThreeSeconds) {
    begin(4008);
    startAll();
    const std::string row = s->rows().shardKey(3, 1);
    s->hub().stop();
    const auto stopped = std::chrono::steady_clock::now();
    // Data flows meanwhile: the destination gets a key source 3's writer makes after the stop.
    const std::string later = s->writer(3).stringKey(static_cast<int>(s->writer(3).expected().strings.size()) + 20);
    auto flowed = [&] { return s->destination().command({"EXISTS", later}).integer == 1; };
    EXPECT_TRUE(waitFor(flowed, seconds(3)));
    EXPECT_TRUE(waitFor([&] { return std::chrono::steady_clock::now() - stopped >= seconds(3); }, seconds(4)));
    const std::string ingress = s->storeField(row, "ingress_bytes");
    ASSERT_TRUE(s->hub().start());
    EXPECT_TRUE(waitFor([&] { return s->storeField(row, "ingress_bytes") != ingress; }, seconds(15), milliseconds(100)))
        << "the mirror of source 3 still shows " << ingress;
    EXPECT_EQ(1u, treeStarts());
    for (int n : kAll) EXPECT_TRUE(s->process(n).running()) << name(n);
    compareThenStop();
}

// A lossy hub in both directions: 30% of the publishes dropped, 10% doubled, 5% reordered, one
// message and its resends hit at most twice (so none waits past the heartbeat limit). The
// transport makes up for it: nothing lost or doubled, each shard syncer created once, no restart.
TEST_F(DistributedE2e, DroppedDoubledAndReorderedPublishes) {
    begin(4009);
    s->relay().setRates(9, {0.30, 0.10, 0.05, 2});
    startAll();
    compareNow();
    EXPECT_EQ(1u, treeStarts());
    const HubFaultRelay::Counts c = s->relay().counts();
    EXPECT_GT(c.dropped, 0u);
    EXPECT_GT(c.doubled, 0u);
    EXPECT_GT(c.reordered, 0u);
    EXPECT_EQ(1u, s->countLines(kNode1, "created Syncer Syncer:2_1 for RemoteShardSyncer:2_1"));
    EXPECT_EQ(1u, s->countLines(kNode2, "created Syncer Syncer:3_1 for RemoteShardSyncer:3_1"));
    compareThenStop();
}

// The first acknowledgement of serial 0 on every channel is lost: the resent serial 0 is
// acknowledged again, within 3 s.
TEST_F(DistributedE2e, FirstAcknowledgementOfSerialZeroDropped) {
    begin(4010);
    s->relay().addRule({"", "Acknowledge", 0, Fault::Drop, 1});
    startAll();
    std::set<std::string> dropped;
    const std::vector<HubFaultRelay::Decision> log = s->relay().decisions();
    for (size_t i = 0; i < log.size(); ++i) {
        const HubFaultRelay::Decision& d = log[i];
        if (d.type != "Acknowledge" || d.serial != 0 || d.fault != Fault::Drop) continue;
        dropped.insert(d.channel + " from " + d.sender);
        bool again = false;
        for (size_t j = i + 1; j < log.size() && !again; ++j)
            again = log[j].channel == d.channel && log[j].type == "Acknowledge" && log[j].serial == 0 &&
                    log[j].fault == Fault::Forward && log[j].at - d.at <= seconds(3);
        EXPECT_TRUE(again) << "channel " << d.channel << " not acknowledged within 3 s";
    }
    // Main and both nodes heard each other: four directions carried a first acknowledgement.
    EXPECT_EQ(4u, dropped.size()) << s->relay().decisionLog();
    compareThenStop();
}

// Forged texts from a client that knows the hub's password: each refused with a log line, and no
// shard restarts.
TEST_F(DistributedE2e, ForgedTextsAreRefused) {
    begin(4011);
    startAll();
    RespClient forger;
    ASSERT_TRUE(forger.connectTcp(s->hub().host(), s->hub().port()));
    ASSERT_TRUE(forger.command({"AUTH", s->hub().password()}).isOk());
    const std::vector<size_t> marks = {s->process(kMain).lineCount(), s->process(kNode1).lineCount(),
                                       s->process(kNode2).lineCount()};
    auto publish = [&](int to, const std::string& text) {
        RespReply r = forger.command({"PUBLISH", s->channel(to), text});
        EXPECT_EQ(r.type, RespReply::Type::Integer) << r.describe();
    };

    // A creation from a node to another node.
    Json::Value created(Json::objectValue);
    created["ComponentKey"] = "RemoteShardSyncer:3_1";
    created["Key"] = "COMPONENT_CREATED";
    created["Uid"] = 1;
    publish(kNode2, forged("node1", 0, "Notification", created));
    EXPECT_TRUE(s->process(kNode2).waitForLine("dropped a Notification from node1", seconds(10), nullptr, marks[2]));

    // The end of a snapshot that never came, for node2's shard syncer.
    Json::Value rdbDone(Json::objectValue);
    rdbDone["ComponentKey"] = "RemoteShardSyncer:3_1";
    rdbDone["Key"] = "MSG_rdb_sync_performed";
    publish(kNode2, forged("Main", -1, "Message", rdbDone));
    EXPECT_TRUE(s->process(kNode2).waitForLine("MSG_rdb_sync_performed from Main for RemoteShardSyncer:3_1 is no action",
                                               seconds(10), nullptr, marks[2]));

    // A signal no node sends.
    Json::Value signal9(Json::objectValue);
    signal9["mEventKey"] = "REMOTE_SIGNAL_EVENT";
    signal9["mCode"] = 9;
    signal9["mData"] = "node1 Shell delegating SIGKILL";
    publish(kMain, forged("node1", -1, "EventMessage", signal9));
    EXPECT_TRUE(s->process(kMain).waitForLineMatching("Ignoring remote signal event .* with signal 9", seconds(10),
                                                      nullptr, marks[0]));

    // A malformed envelope: the serial as a text.
    publish(kMain, "{\"Channel\":\"node1\",\"Serial\":\"5\",\"RunID\":1,\"Type\":\"Acknowledge\"}\n");
    EXPECT_TRUE(s->process(kMain).waitForLine("Error - received Acknowledge instruction", seconds(10), nullptr,
                                              marks[0]));

    compareNow();
    EXPECT_EQ(1u, treeStarts());
    for (int n : kAll) EXPECT_TRUE(s->process(n).running()) << name(n);
    compareThenStop();
}

// A hub client without the password is refused by the hub itself.
TEST_F(DistributedE2e, HubClientWithoutPasswordIsRefused) {
    begin(4012);
    startAll();
    RespClient stranger;
    ASSERT_TRUE(stranger.connectTcp(s->hub().host(), s->hub().port()));
    RespReply r = stranger.command({"SUBSCRIBE", s->channel(kNode1)});
    EXPECT_TRUE(r.isError() && r.str.rfind("NOAUTH", 0) == 0) << r.describe();
    r = stranger.command({"PUBLISH", s->channel(kMain), "SIGTERM"});
    EXPECT_TRUE(r.isError() && r.str.rfind("NOAUTH", 0) == 0) << r.describe();
    compareNow();
    EXPECT_TRUE(s->process(kMain).running());
    compareThenStop();
}

// node2 dies and the placement drops it: the placement check fails for source 3, whose shard goes
// to Main or node1 after a restart of the tree.
TEST_F(DistributedE2e, Node2KilledAndLeftOutOfPlacement) {
    begin(4013);
    startAll();
    const size_t mark = killNode2();
    s->placement().setText("Main 0-16383\nnode1 0-16383\n");
    EXPECT_TRUE(s->process(kMain).waitForLine("Current placement grade is -1", seconds(20), nullptr, mark));
    // The delegate of node2 answers the teardown itself once the node is silent past its limit.
    waitForRestartInSync(mark, seconds(5 + 10 + 20));
    std::string xml;
    ASSERT_TRUE(waitFor(
        [&] {
            return readFile(s->xmlReportPath(), &xml) && xml.find("<Node>node2</Node>") == std::string::npos &&
                   occurrences(xml, "<Node>") == 3;
        },
        seconds(20), milliseconds(100)))
        << xml.substr(0, 2000);
    compareThenStop({kMain, kNode1});
}

// node2 dies and the placement keeps it: the delegate notices the silence within the limit and
// 10 s, the tree restarts with its back-off, Main stays up; node2 started again brings source 3
// back.
TEST_F(DistributedE2e, Node2KilledPlacementUnchanged) {
    begin(4014);
    startAll();
    const size_t mark = killNode2();
    const std::string row = s->rows().shardKey(3, 1);
    EXPECT_TRUE(waitFor([&] { return s->storeField(row, "last_error") == "connection-error"; }, seconds(5 + 10 + 5),
                        milliseconds(100)))
        << row << " last_error \"" << s->storeField(row, "last_error") << "\"";
    EXPECT_TRUE(s->process(kMain).waitForLine("remote node node2 silent", seconds(5), nullptr, mark));
    EXPECT_TRUE(waitFor([&] { return treeStarts() >= 2; }, seconds(20)));
    ASSERT_TRUE(s->process(kMain).running());
    const size_t beforeUsr1 = s->process(kMain).lineCount();
    ASSERT_TRUE(s->process(kMain).signal(SIGUSR1));
    EXPECT_TRUE(s->process(kMain).waitForLine("detailedReport ACTION_detail_report", seconds(10), nullptr, beforeUsr1));
    const size_t back = s->process(kMain).lineCount();
    ASSERT_TRUE(s->startProcessAndWait(kNode2, kStart));
    // The next restart after the back-off builds the tree with node2 again.
    waitForRestartInSync(back, seconds(70));
    compareThenStop();
}

// Main comes back at once, within the nodes' heartbeat limit: the nodes reset and rebuild, and no
// shard runs twice.
TEST_F(DistributedE2e, MainKilledAndRestartedAtOnce) {
    begin(4015);
    startAll();
    const std::vector<size_t> marks = {s->process(kNode1).lineCount(), s->process(kNode2).lineCount()};
    ASSERT_TRUE(s->process(kMain).signal(SIGKILL));
    ASSERT_TRUE(s->process(kMain).wait(seconds(10)));
    const size_t mark = s->process(kMain).lineCount();
    ASSERT_TRUE(s->startProcessAndWait(kMain, kStart));
    EXPECT_TRUE(s->waitForMainInSync(mark, kInSync));
    for (int n : {kNode1, kNode2}) {
        EXPECT_TRUE(s->process(n).waitForLine("*** Resetting channel 'Main'", seconds(20), nullptr,
                                              marks[static_cast<size_t>(n - 1)]))
            << name(n);
    }
    EXPECT_TRUE(s->waitForShardRows("status", "in-sync", kInSync));
    for (int n : {kNode1, kNode2}) EXPECT_TRUE(s->process(n).running()) << name(n);
    compareThenStop();
}

// SIGHUP on a node is handled by Main as its own: the reload comparison.
TEST_F(DistributedE2e, SighupToNode1ReachesMain) {
    begin(4016);
    startAll();
    const size_t mark = s->process(kMain).lineCount();
    ASSERT_TRUE(s->process(kNode1).signal(SIGHUP));
    EXPECT_TRUE(s->process(kMain).waitForLine("Received remote signal event", seconds(10), nullptr, mark));
    EXPECT_TRUE(s->process(kMain).waitForLine("reconfigure signall (SIGHUP) recieved", seconds(10), nullptr, mark));
    compareThenStop();
}

}  // namespace
