// The world of one distributed end-to-end scenario: the end-to-end servers (three single-shard
// sources with uids 1 to 3 and passwords, one destination, the configuration store on a unix
// socket), a hub redis-server whose password is the store's, the fault relay in front of it (the
// processes' "syncer_hub_port"), the placement server, one writer per source and three ferrowd
// processes: "Main", "node1" and "node2", each started from a JSON file that differs from the
// others only in "distribution"."node". The processes log to standard error, captured by their
// FerrowdProcess.
//
// The comparison after a run: the writers paused, every key of every source in the destination
// with an equal DEBUG DIGEST-VALUE, the writers' counters exact, and on every source exactly one
// replica connection. When the test has failed, the destructor writes every process's output, the
// servers' logs and the relay's decisions into a directory that stays (its path goes to stderr).
// Every process is ended by the destructor, processes before servers. Driven by one test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/data_writer.h"
#include "tests/support/e2e_scenario.h"
#include "tests/support/fake_placement_server.h"
#include "tests/support/ferrowd_config.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/hub_fault_relay.h"
#include "tests/support/redis_server.h"
#include "tests/support/store_rows.h"

namespace testsupport {

class DistributedScenario {
public:
    enum Node { kMain = 0, kNode1 = 1, kNode2 = 2 };
    static constexpr int kNodeCount = 3;
    static constexpr int kSourceCount = 3;
    // Every node covers every slot: placement then goes by load, source 1 to Main, 2 to node1 and
    // 3 to node2.
    static const char* const kPlacementText;

    struct Options {
        // Each scenario its own, hence its own "/tmp/VantrelSyncerDetailReport_<uid>.xml".
        int dbUid = 4000;
        int heartbeatLimit = 5;  // "main_heartbeat_limit"
        std::string logLevel = "info";  // debug writes a line per replicated command
        // Pause between two writes of each writer.
        std::chrono::microseconds writeInterval{3000};
        int counters = 100;
    };

    explicit DistributedScenario(Options options);
    ~DistributedScenario();
    DistributedScenario(const DistributedScenario&) = delete;
    DistributedScenario& operator=(const DistributedScenario&) = delete;

    // Starts the servers, the hub, the relay and the placement server (answering kPlacementText).
    // False (with the reason on stderr) when one fails.
    bool start();

    static std::string nodeName(int node);  // "Main", "node1", "node2"
    E2eScenario& world() { return mWorld; }
    RedisServer& source(int uid) { return mWorld.source(uid - 1); }
    RedisServer& destination() { return mWorld.destination(); }
    RedisServer& store() { return mWorld.store(); }
    RedisServer& hub() { return mHub; }
    HubFaultRelay& relay() { return mRelay; }
    FakePlacementServer& placement() { return mPlacement; }
    FerrowdProcess& process(int node) { return *mProcesses.at(static_cast<size_t>(node)); }
    DataWriter& writer(int uid) { return *mWriters.at(static_cast<size_t>(uid - 1)); }
    StoreRows rows() const { return mWorld.rows(); }
    const Options& options() const { return mOptions; }
    // The hub channel of a node: "<node>:r:<db uid>".
    std::string channel(int node) const;
    // "/tmp/VantrelSyncerDetailReport_<db uid>.xml".
    std::string xmlReportPath() const;

    // The configuration of `node`: the end-to-end one (every source, the store, the metrics port)
    // with logging to standard error, "main_heartbeat_limit" and "distribution".
    FerrowdConfig config(int node) const;
    bool startProcess(int node);
    // Starts the process of `node` and waits until its log shows it is up (the main manager's
    // start line, or the node's "Shell is up" event).
    bool startProcessAndWait(int node, std::chrono::milliseconds deadline);

    bool startWriters();
    // Every writer idle; false when one did not stop in time.
    bool pauseWriters();
    void resumeWriters();
    // Waits until every writer made `n` more writes; false at the deadline or on a writer failure.
    bool waitForWrites(uint64_t n, std::chrono::milliseconds deadline);
    // What the writers' keys must hold, all writers together.
    ExpectedData expected() const;
    std::string writerFailures() const;

    // The field of a store hash, empty when missing.
    std::string storeField(const std::string& key, const std::string& field);
    // Waits until `field` of the shard row of every source reads `value`.
    ::testing::AssertionResult waitForShardRows(const std::string& field, const std::string& value,
                                                std::chrono::milliseconds deadline);
    // Waits until every source shows exactly one replica connection (CLIENT LIST TYPE replica).
    ::testing::AssertionResult oneReplicaPerSource(std::chrono::milliseconds deadline);
    // The replica connections of a source now; -1 when CLIENT LIST fails.
    int replicaConnections(int uid);
    // Pauses the writers, waits for the destination to catch up and compares, checks the replica
    // connections, then lets the writers go on.
    ::testing::AssertionResult compare(std::chrono::milliseconds deadline);
    // No source, destination or store password in any line of any process.
    ::testing::AssertionResult noPasswordsInOutput();
    // The lines of one process that contain `text`, since line `from`.
    size_t countLines(int node, const std::string& text, size_t from = 0);
    // Waits for a line of `node` at `from` or later that contains `text`; true with its position
    // in *at (so that a later wait can start after it).
    bool waitForLineAt(int node, const std::string& text, std::chrono::milliseconds deadline, size_t from,
                       size_t* at);
    // Waits until the main manager logs its change to st_in_sync at line `from` or later: the rows
    // may still show an earlier "in-sync" while the tree restarts.
    bool waitForMainInSync(size_t from, std::chrono::milliseconds deadline);

    // Ends every process (SIGTERM, SIGKILL after a short grace).
    void killAll();

private:
    void keepLogs();

    Options mOptions;
    E2eScenario mWorld;
    RedisServer mHub;
    HubFaultRelay mRelay;
    FakePlacementServer mPlacement;
    std::vector<std::unique_ptr<DataWriter>> mWriters;
    std::vector<std::unique_ptr<FerrowdProcess>> mProcesses;  // declared last: end first
};

}  // namespace testsupport
