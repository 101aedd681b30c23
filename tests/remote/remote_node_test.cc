// The ferrowd binary as a remote node ("node1") of a distributed system: a real redis-server hub,
// real source and destination redis-servers (a scripted CRDT peer for peer mode), and a scripted
// main process publishing as "Main" with texts made by the JSON forms and reading the node's
// answers. Covers the start event, a replica-of shard driven to in-sync with its reports and its
// data, a peer shard syncer, the signals and exit events, the heartbeat limit, the reset after a
// main restart, and the hosting rules that keep one stream per shard (a repeated creation, a
// destruction notice for a running shard syncer, a source without TLS context, actions that are
// not a source manager's).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

#include "runtime/SyncerConfig.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/ferrowd_config.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/scripted_main.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kDb = 5;
constexpr uint32_t kSrcUid = 1;

std::string shardKey(uint32_t shard) { return "RemoteShardSyncer:1_" + std::to_string(shard); }

std::string stateOf(const Json::Value& m) {
    const Json::Value& s = m["mReflectedState"]["mState"];
    return s.isString() ? s.asString() : "";
}

// Replica links on a source server.
size_t replicaLinks(RedisServer& server) {
    RespReply r = server.command({"CLIENT", "LIST", "TYPE", "replica"});
    std::istringstream in(r.str);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("id=") != std::string::npos ? 1 : 0;
    return n;
}

// Lines of `p` from position `from` that contain `text`.
size_t linesWith(const FerrowdProcess& p, const std::string& text, size_t from = 0) {
    std::vector<std::string> all = p.lines();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
        n += all[i].find(text) != std::string::npos ? 1 : 0;
    return n;
}

class RemoteNode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!node.available())
            GTEST_SKIP() << "no ferrowd binary";
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(dst.start());
        ASSERT_TRUE(main.start());
    }
    void TearDown() override {
        node.kill();
        if (HasFailure())
            fprintf(stderr, "--- node log (tail):\n%s--- end of node log\n",
                    fileTail(dir.file("ferrowd.log"), 300).c_str());
    }

    FerrowdConfig config(uint32_t heartbeatLimit = 180) {
        Json::Value dist(Json::objectValue);
        dist["node"] = "node1";
        dist["syncer_hub_port"] = hub.port();
        FerrowdConfig c;
        c.destination(FerrowdConfig::redisUrl(dst.host(), dst.port()), kDb)
            .addSource((int)kSrcUid, FerrowdConfig::redisUrl(src.host(), src.port()))
            .useCcs(false)
            .configPath(dir.path())
            .logFile(dir.file("ferrowd.log"))
            .logLevel("info")
            .brnUnixSocketPrefix(dir.file("brn"))
            .set("main_heartbeat_limit", heartbeatLimit)
            .set("distribution", dist);
        return c;
    }

    // The node up and listening, its start event taken.
    void startNode(const FerrowdConfig& cfg) {
        node.watchLogFile(dir.file("ferrowd.log"));
        ASSERT_TRUE(node.startWithConfig(cfg.json()));
        ASSERT_TRUE(main.waitForNode(seconds(30))) << "the node never subscribed";
        ASSERT_TRUE(main.waitFor([](const Json::Value& v) { return v["mEventKey"] == "REMOTE_STARTED_EVENT"; },
                                 seconds(30)));
    }

    // The configuration a delegate sends for shard `shard` of source 1 at `srcPort`.
    std::unique_ptr<SyncerConfig> shardConfig(int srcPort) {
        auto owned = std::make_unique<SyncerConfig>();
        SyncerConfig& c = *owned;
        ServerAddrInfo& d = c.m.dstAddrInfo;
        snprintf(d.domain, sizeof(d.domain), "127.0.0.1");
        snprintf(d.ip_addr, sizeof(d.ip_addr), "127.0.0.1");
        d.mDomainIsIP = true;
        d.port = dst.port();
        ccs_uid_init(&c.m.bdb_uid, kDb);
        c.m.n_rdbDstSockets = 2;
        c.m.last_req_delta_timeout = 60;
        ServerAddrInfo& s = c.mSrcAddrInfo;
        snprintf(s.domain, sizeof(s.domain), "127.0.0.1");
        snprintf(s.ip_addr, sizeof(s.ip_addr), "127.0.0.1");
        s.mDomainIsIP = true;
        s.port = srcPort;
        s.uid = kSrcUid;
        return owned;
    }

    bool send(const std::string& key, const std::string& action) {
        return main.publish(ScriptedMain::message(key, action));
    }
    // Publishes `action` and waits for `answer` from the shard syncer of `key`.
    void exchange(const std::string& key, const std::string& action, const std::string& answer,
                  Json::Value* out = nullptr) {
        size_t mark = main.count();
        ASSERT_TRUE(send(key, action)) << action;
        ASSERT_TRUE(main.waitForMessage(answer, key, seconds(30), out, mark)) << action << " got no " << answer;
    }
    // A replica-of shard syncer of `shard` created and driven through a full synchronisation.
    void toInSync(uint32_t shard) {
        const std::string key = shardKey(shard);
        size_t mark = main.count();
        ASSERT_TRUE(main.publish(ScriptedMain::created(key, *shardConfig(src.port()), shard)));
        ASSERT_TRUE(main.waitForMessage("MSG_established", key, seconds(30), nullptr, mark));
        ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_connect", "MSG_connected"));
        ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_try_full_sync", "MSG_rdb_ready"));
        ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_rdb_feed", "MSG_feeding"));
    }
    // A periodic report of `key` in st_in_sync after position `from`.
    bool reportsInSync(const std::string& key, size_t from, Json::Value* out = nullptr) {
        return main.waitFor(
            [&](const Json::Value& v) {
                return v["Key"] == "MSG_NONE" && v["ComponentKey"] == key && stateOf(v) == "st_in_sync";
            },
            seconds(30), out, from);
    }
    bool destinationHas(const std::string& k, const std::string& v) {
        return waitFor([&] { return dst.command({"GET", k}).is(v); }, seconds(30), milliseconds(20));
    }
    // Ends the node with SIGUSR2 (code 0).
    void stopNode() {
        ASSERT_TRUE(node.signal(SIGUSR2));
        ASSERT_TRUE(node.wait(seconds(30)));
        EXPECT_EQ(0, node.exitCode());
    }

    TempDir dir{"fwnode"};
    RedisServer hub;
    RedisServer src;
    RedisServer dst;
    ScriptedMain main{hub, 'r', std::to_string(kDb)};
    FerrowdProcess node;  // declared last: ends before the servers stop
};

TEST_F(RemoteNode, ReplicaShardReachesInSyncAndReportsEverySecond) {
    ASSERT_TRUE(src.command({"SET", "before", "1"}).isOk());
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    // The start event is the first thing the node says.
    Json::Value first = main.received().at(0);
    EXPECT_EQ("EventMessage", first["Type"].asString());
    EXPECT_EQ("REMOTE_STARTED_EVENT", first["mEventKey"].asString());
    EXPECT_EQ(-1, first["mCode"].asInt());
    EXPECT_EQ("node1 Shell is up", first["mData"].asString());
    EXPECT_EQ(0, first["Serial"].asInt());

    const std::string key = shardKey(1);
    ASSERT_NO_FATAL_FAILURE(toInSync(1));
    EXPECT_TRUE(node.waitForLine("created Syncer Syncer:1_1 for " + key, seconds(1)));

    // Reports every second, each with the state, the heartbeat verdict and the report.
    size_t mark = main.count();
    Json::Value report;
    ASSERT_TRUE(reportsInSync(key, mark, &report));
    EXPECT_TRUE(report["mReflectedState"]["mShardHeartbeatStatus"].asBool());
    EXPECT_TRUE(report["mDetailedReportJSON"].isObject());
    EXPECT_TRUE(report["mAdditional_info"].isNull());
    auto t0 = std::chrono::steady_clock::now();
    size_t at = 0;
    ASSERT_TRUE(main.waitForMessage("MSG_NONE", key, seconds(30), nullptr, mark, &at));
    ASSERT_TRUE(main.waitForMessage("MSG_NONE", key, seconds(30), nullptr, at + 1, &at));
    ASSERT_TRUE(main.waitForMessage("MSG_NONE", key, seconds(30), nullptr, at + 1, &at));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(1500));
    EXPECT_TRUE(node.waitForLine("*** 1 of 1 Shard syncers are in sync", seconds(10)));

    // The data: the snapshot and then the stream.
    EXPECT_TRUE(destinationHas("before", "1"));
    ASSERT_TRUE(src.command({"SET", "after", "2"}).isOk());
    EXPECT_TRUE(destinationHas("after", "2"));
    EXPECT_EQ(1u, replicaLinks(src));

    // A psync position from the main process lands in the reflected state.
    Json::Value psync = ScriptedMain::notification(key, "SET_PSYNC_INFO");
    psync["mPsync_run_id"] = std::string(40, 'a');
    psync["mDst_repl_offset"] = 777;
    mark = main.count();
    ASSERT_TRUE(main.publish(psync));
    EXPECT_TRUE(main.waitFor(
        [&](const Json::Value& v) {
            const Json::Value& st = v["mReflectedState"]["mSyncerStat"];
            return v["ComponentKey"] == key && st["srcStats"]["psync_run_id"] == std::string(40, 'a');
        },
        seconds(30), nullptr, mark));
    stopNode();
}

TEST_F(RemoteNode, PeerReplicationMakesAPeerSyncer) {
    // The peer replica (source) and the destination's CRDT module in front of the real destination.
    FakeCrdtPeer peer;
    peer.handshake();
    ASSERT_TRUE(peer.startTcp());
    FakeCrdtPeer module;
    module.relayTo(dst.host(), dst.port());
    module.ovc(OvcAnswer(2, 0, "0:"));
    module.getValue("stale-replica", respBulk("no"));
    ASSERT_TRUE(module.startTcp());
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    const std::string key = shardKey(2);
    std::unique_ptr<SyncerConfig> cfg = shardConfig(peer.port());
    cfg->m.dstAddrInfo.port = module.port();
    cfg->m.peerReplication = true;
    cfg->m.crdb_config_version = 9;
    size_t mark = main.count();
    ASSERT_TRUE(main.publish(ScriptedMain::created(key, *cfg, 2, false, true)));
    ASSERT_TRUE(main.waitForMessage("MSG_established", key, seconds(30), nullptr, mark));
    EXPECT_TRUE(node.waitForLine("created PeerSyncer Syncer:1_2 for " + key, seconds(5)));
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_connect", "MSG_connected"));
    ASSERT_TRUE(send(key, "ACTION_try_psync"));
    // The source is asked as a peer replica: the negotiation, then CRDT.PSYNC.
    auto asked = [&](const std::string& what) {
        for (std::string r : peer.requestBytes()) {
            std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return (char)toupper(c); });
            if (r.find(what) != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return asked("CRDT.PSYNC"); }, seconds(30), milliseconds(20)));
    EXPECT_TRUE(asked("CRDT.REPLCONF"));
    stopNode();
}

// Signals: SIGHUP, SIGUSR1 and SIGTERM (also as the hub text) go to the main process; SIGUSR2 ends
// the node with code 0 and its exit event.
TEST_F(RemoteNode, SignalsAreHandedToMainAndSigusr2Exits) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    struct Row {
        const char* name;
        int signo;  // 0: the hub text "SIGTERM"
        int code;
        const char* data;
    } rows[] = {
        {"SIGHUP", SIGHUP, 1, "node1 Shell delegating SIGHUP"},
        {"SIGUSR1", SIGUSR1, 10, "node1 Shell delegating SIGUSR1"},
        {"hub text SIGTERM", 0, 15, "node1 Shell delegating SIGTERM"},
        {"SIGTERM", SIGTERM, 15, "node1 Shell delegating SIGTERM"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        size_t mark = main.count();
        if (r.signo != 0)
            ASSERT_TRUE(node.signal(r.signo));
        else
            ASSERT_TRUE(main.publishText("SIGTERM"));
        Json::Value ev;
        ASSERT_TRUE(main.waitFor([](const Json::Value& v) { return v["mEventKey"] == "REMOTE_SIGNAL_EVENT"; },
                                 seconds(30), &ev, mark));
        EXPECT_EQ(r.code, ev["mCode"].asInt());
        EXPECT_EQ(r.data, ev["mData"].asString());
        EXPECT_TRUE(node.running());
    }
    size_t mark = main.count();
    ASSERT_TRUE(node.signal(SIGUSR2));
    ASSERT_TRUE(node.wait(seconds(30)));
    EXPECT_EQ(0, node.exitCode());
    Json::Value ev;
    ASSERT_TRUE(main.waitFor([](const Json::Value& v) { return v["mEventKey"] == "REMOTE_EXIT_EVENT"; }, seconds(10),
                             &ev, mark));
    EXPECT_EQ(0, ev["mCode"].asInt());
    EXPECT_EQ("node1 Shell received SIGUSR2 and exited", ev["mData"].asString());
}

// The main process's exit event ends the node with its code, without an exit event of its own; a
// code that is no exit status ends it with 1.
TEST_F(RemoteNode, MainExitEventEndsTheNodeWithItsCode) {
    struct Row {
        int code;
        int exit;
    } rows[] = {{5, 5}, {0, 0}, {256, 1}, {-3, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        ScriptedMain fresh(hub, 'r', std::to_string(kDb));
        ASSERT_TRUE(fresh.start());
        FerrowdProcess p;
        p.watchLogFile(dir.file("exit" + std::to_string(r.code) + ".log"));
        FerrowdConfig cfg = config();
        cfg.logFile(dir.file("exit" + std::to_string(r.code) + ".log"));
        ASSERT_TRUE(p.startWithConfig(cfg.json()));
        ASSERT_TRUE(fresh.waitForNode(seconds(30)));
        ASSERT_TRUE(fresh.waitFor([](const Json::Value& v) { return v["mEventKey"] == "REMOTE_STARTED_EVENT"; },
                                  seconds(30)));
        ASSERT_TRUE(fresh.publish(ScriptedMain::event("REMOTE_EXIT_EVENT", r.code, "main is done")));
        ASSERT_TRUE(p.wait(seconds(30)));
        EXPECT_EQ(r.exit, p.exitCode());
        EXPECT_TRUE(p.waitForLine("Received main exit event ('main is done').  Exiting with code " +
                                      std::to_string(r.code),
                                  seconds(5)));
        EXPECT_EQ(0u, linesWith(p, "Sending EXIT event"));
        size_t exits = 0;
        for (const Json::Value& v : fresh.received())
            exits += v["mEventKey"] == "REMOTE_EXIT_EVENT" ? 1 : 0;
        EXPECT_EQ(0u, exits);
    }
}

TEST_F(RemoteNode, LostHeartbeatEndsTheNode) {
    ASSERT_NO_FATAL_FAILURE(startNode(config(3)));
    main.startHeartbeats();
    // Beats for five seconds keep it up.
    EXPECT_FALSE(waitFor([&] { return !node.running(); }, seconds(5), milliseconds(50)));
    main.stopHeartbeats();
    const auto last = main.lastHeartbeat();
    ASSERT_TRUE(node.wait(seconds(30)));
    const auto after = std::chrono::steady_clock::now() - last;
    EXPECT_EQ(0, node.exitCode());
    EXPECT_GE(after, milliseconds(2900));
    EXPECT_LE(after, milliseconds(6000));
    EXPECT_TRUE(node.waitForLine("Sending EXIT event status = 0 data = 'Lost Main Syncer Heartbeat'", seconds(5)));
}

TEST_F(RemoteNode, HeartbeatLimitZeroNeverEnds) {
    ASSERT_NO_FATAL_FAILURE(startNode(config(0)));
    main.startHeartbeats();
    EXPECT_FALSE(waitFor([&] { return !node.running(); }, seconds(3), milliseconds(50)));
    main.stopHeartbeats();
    EXPECT_FALSE(waitFor([&] { return !node.running(); }, seconds(10), milliseconds(100)));
    stopNode();
}

// A restarted main process: the node destroys what it hosts (at once what had been destructed,
// by ACTION_destruct the rest), drops hub messages meanwhile, and then takes messages again.
TEST_F(RemoteNode, ResetAfterMainRestartDestructsOnlyLiveShardSyncers) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    std::unique_ptr<SyncerConfig> cfg = shardConfig(src.port());
    for (uint32_t shard = 1; shard <= 3; ++shard) {
        size_t mark = main.count();
        ASSERT_TRUE(main.publish(ScriptedMain::created(shardKey(shard), *cfg, shard)));
        ASSERT_TRUE(main.waitForMessage("MSG_established", shardKey(shard), seconds(30), nullptr, mark));
    }
    ASSERT_NO_FATAL_FAILURE(exchange(shardKey(1), "ACTION_destruct", "MSG_destruct_performed"));
    ASSERT_TRUE(node.waitForLine("Syncer:1_1: st_destructing=>st_ready_for_destrcruction", seconds(10)));
    size_t lineMark = node.lineCount();
    main.restart();
    ASSERT_TRUE(main.publish(ScriptedMain::created(shardKey(4), *cfg, 4)));  // serial 0 of the new run
    ASSERT_TRUE(node.waitForLine("every shard syncer is gone, the reset is complete", seconds(30), nullptr, lineMark));
    EXPECT_EQ(2u, linesWith(node, "msg ACTION_destruct from RemoteMainManager", lineMark));
    // The message that started the reset was dropped with it ...
    EXPECT_EQ(0u, linesWith(node, "for " + shardKey(4), lineMark));
    // ... and is taken when it comes again, as the main process resends what was not acknowledged.
    size_t mark = main.count();
    ASSERT_TRUE(main.resend(0));
    EXPECT_TRUE(main.waitForMessage("MSG_established", shardKey(4), seconds(30), nullptr, mark));
    EXPECT_TRUE(node.waitForLine("*** 0 of 1 Shard syncers are in sync", seconds(10), nullptr, lineMark));
    stopNode();
}

// An error met before the shard got to in-sync is current until it has been reported once in
// sync, as in a local status row; then it stops being current.
TEST_F(RemoteNode, ErrorsBeforeInSyncStopBeingCurrentOnceReported) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    const std::string key = shardKey(1);
    size_t mark = main.count();
    ASSERT_TRUE(main.publish(ScriptedMain::created(key, *shardConfig(src.port()), 1)));
    ASSERT_TRUE(main.waitForMessage("MSG_established", key, seconds(30), nullptr, mark));
    // A psync before the connection fails with a connection error.
    Json::Value failed;
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_try_psync", "MSG_src_disconnected", &failed));
    const Json::Value& before = failed["mReflectedState"]["mErrQueue"];
    ASSERT_EQ(0, before["mTopIndex"].asInt()) << failed.toStyledString();
    EXPECT_EQ("connection-error", before["list"][0]["mExternalMSG"].asString());
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_try_full_sync", "MSG_rdb_ready"));
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_rdb_feed", "MSG_feeding"));
    Json::Value report;
    ASSERT_TRUE(reportsInSync(key, main.count(), &report));
    const Json::Value& after = report["mReflectedState"]["mErrQueue"];
    EXPECT_EQ(-1, after["mTopIndex"].asInt()) << report.toStyledString();
    EXPECT_EQ(1u, after["list"].size());
    stopNode();
}

// A second creation of a hosted key stops the old shard syncer before the new one starts; what
// came for the key meanwhile reaches the new one in order.
TEST_F(RemoteNode, RepeatedCreationReplacesTheShardSyncer) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    const std::string key = shardKey(1);
    ASSERT_NO_FATAL_FAILURE(toInSync(1));
    size_t mark = main.count();
    size_t lineMark = node.lineCount();
    ASSERT_TRUE(main.publish(ScriptedMain::created(key, *shardConfig(src.port()), 1)));
    ASSERT_TRUE(send(key, "ACTION_connect"));
    ASSERT_TRUE(send(key, "ACTION_try_full_sync"));
    ASSERT_TRUE(main.waitForMessage("MSG_rdb_ready", key, seconds(30), nullptr, mark));
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_rdb_feed", "MSG_feeding"));
    EXPECT_TRUE(node.waitForLine("retired shard syncer of " + key + " is gone", seconds(5), nullptr, lineMark));
    // The old one's end is not the new one's.
    EXPECT_EQ(0u, main.countMessages("MSG_destruct_performed", key, mark));
    EXPECT_EQ(1u, main.countMessages("MSG_established", key, mark));
    EXPECT_TRUE(waitFor([&] { return replicaLinks(src) == 1; }, seconds(10), milliseconds(20)));
    ASSERT_TRUE(src.command({"SET", "k-after-replace", "v"}).isOk());
    EXPECT_TRUE(destinationHas("k-after-replace", "v"));
    EXPECT_EQ(1u, replicaLinks(src));
    stopNode();
}

// "COMPONENT_DESTRUCTED" for a shard syncer still running: it is stopped and deleted when it
// reports, and the main thread goes on meanwhile.
TEST_F(RemoteNode, DestructionNoticeForARunningShardSyncerStopsIt) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    const std::string key = shardKey(1);
    ASSERT_NO_FATAL_FAILURE(toInSync(1));
    size_t lineMark = node.lineCount();
    size_t mark = main.count();
    ASSERT_TRUE(main.publish(ScriptedMain::notification(key, "COMPONENT_DESTRUCTED")));
    EXPECT_TRUE(node.waitForLine("retired shard syncer of " + key + " is gone", seconds(30), nullptr, lineMark));
    EXPECT_TRUE(waitFor([&] { return replicaLinks(src) == 0; }, seconds(10), milliseconds(20)));
    EXPECT_EQ(0u, main.countMessages("MSG_destruct_performed", key, mark));
    // The main thread still answers: the key is free for a new shard syncer.
    ASSERT_NO_FATAL_FAILURE(toInSync(1));
    EXPECT_EQ(1u, replicaLinks(src));
    stopNode();
}

// A source that the main process reaches by TLS and this node has no TLS context for: nothing is
// created, the main process hears of an encryption error, and the teardown is answered.
TEST_F(RemoteNode, TlsSourceWithoutContextIsNotConnected) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    const std::string key = shardKey(1);
    size_t mark = main.count();
    ASSERT_TRUE(main.publish(ScriptedMain::created(key, *shardConfig(src.port()), 1, true)));
    Json::Value failed;
    ASSERT_TRUE(main.waitForMessage("MSG_establish_failed", key, seconds(30), &failed, mark));
    const Json::Value& errors = failed["mReflectedState"]["mErrQueue"];
    ASSERT_EQ(1u, errors["list"].size()) << failed.toStyledString();
    const Json::Value& e = errors["list"][0];
    EXPECT_EQ(49u, e["mPriority"].asUInt());
    EXPECT_EQ(256, e["mErrorCode"].asInt());
    EXPECT_EQ("encryption-error", e["mExternalMSG"].asString());
    EXPECT_EQ("no TLS context for source 1 on node node1", e["mInternalMSG"].asString());
    EXPECT_EQ(0, errors["mTopIndex"].asInt());
    EXPECT_EQ(0u, main.countMessages("MSG_established", key, mark));
    size_t lineMark = node.lineCount();
    ASSERT_TRUE(send(key, "ACTION_connect"));
    EXPECT_TRUE(node.waitForLine("Received message for non-subscribed shard-syncer " + key, seconds(30), nullptr,
                                 lineMark));
    EXPECT_EQ(0u, replicaLinks(src));
    // The delegate's teardown is not left waiting for a shard syncer that never was.
    Json::Value done;
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_destruct", "MSG_destruct_performed", &done));
    EXPECT_EQ("st_ready_for_destrcruction", stateOf(done));
    stopNode();
}

// Notifications that describe no shard syncer this node could host are refused with a log line.
TEST_F(RemoteNode, NotificationsThatFitNoShardSyncerAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    std::unique_ptr<SyncerConfig> cfg = shardConfig(src.port());
    Json::Value noConfig = ScriptedMain::notification(shardKey(1), "COMPONENT_CREATED");
    Json::Value longRunId = ScriptedMain::notification(shardKey(2), "SET_PSYNC_INFO");
    longRunId["mPsync_run_id"] = std::string(41, 'b');
    struct Row {
        const char* name;
        Json::Value text;
        std::string line;
    } rows[] = {
        {"creation without configuration", noConfig,
         "COMPONENT_CREATED for " + shardKey(1) + " without a configuration dropped"},
        {"creation under another shard's key", ScriptedMain::created(shardKey(7), *cfg, 1),
         "COMPONENT_CREATED for " + shardKey(7) + " describes " + shardKey(1) + ": dropped"},
        {"psync position for no shard syncer", ScriptedMain::notification(shardKey(3), "SET_PSYNC_INFO"),
         "Shard Syncer " + shardKey(3) + " Does no exists"},
        {"destruction of no shard syncer", ScriptedMain::notification(shardKey(3), "COMPONENT_DESTRUCTED"),
         "Shard Syncer " + shardKey(3) + " Does no exists"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        size_t lineMark = node.lineCount();
        ASSERT_TRUE(main.publish(r.text));
        EXPECT_TRUE(node.waitForLine(r.line, seconds(30), nullptr, lineMark));
    }
    // A run id longer than the field is refused for a hosted shard syncer too.
    size_t mark = main.count();
    ASSERT_TRUE(main.publish(ScriptedMain::created(shardKey(2), *cfg, 2)));
    ASSERT_TRUE(main.waitForMessage("MSG_established", shardKey(2), seconds(30), nullptr, mark));
    size_t lineMark = node.lineCount();
    ASSERT_TRUE(main.publish(longRunId));
    EXPECT_TRUE(node.waitForLine("SET_PSYNC_INFO for " + shardKey(2) + " refused: a run id of 41 characters",
                                 seconds(30), nullptr, lineMark));
    EXPECT_EQ(0u, linesWith(node, "created Syncer Syncer:1_1"));
    EXPECT_EQ(0u, replicaLinks(src));
    stopNode();
}

// With a TLS context for the source in the node's configuration the shard syncer reaches it by TLS.
TEST_F(RemoteNode, TlsSourceWithContextIsReachedByTls) {
    TestCertificates certs;
    ASSERT_TRUE(certs.generate());
    RedisServer::Options o;
    o.tls = true;
    o.tlsCertFile = certs.serverCertFile();
    o.tlsKeyFile = certs.serverKeyFile();
    o.tlsCaFile = certs.caFile();
    RedisServer tlsSrc(o);
    ASSERT_TRUE(tlsSrc.start());
    ASSERT_TRUE(tlsSrc.command({"SET", "over-tls", "1"}).isOk());
    FerrowdConfig cfg = config();
    Json::Value source(Json::objectValue);
    source["uid"] = (int)kSrcUid;
    source["url"] = FerrowdConfig::redisUrl(tlsSrc.host(), tlsSrc.tlsPort());
    source["compression"] = 0;
    source["encryption"] = true;
    source["ssl"]["client_key"] = certs.clientKeyFile();
    source["ssl"]["client_cert"] = certs.clientCertFile();
    source["ssl"]["server_cert"] = certs.caFile();
    Json::Value sources(Json::arrayValue);
    sources.append(source);
    cfg.set("sources", sources);
    ASSERT_NO_FATAL_FAILURE(startNode(cfg));

    const std::string key = shardKey(1);
    size_t mark = main.count();
    ASSERT_TRUE(main.publish(ScriptedMain::created(key, *shardConfig(tlsSrc.tlsPort()), 1, true)));
    ASSERT_TRUE(main.waitForMessage("MSG_established", key, seconds(30), nullptr, mark));
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_connect", "MSG_connected"));
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_try_full_sync", "MSG_rdb_ready"));
    ASSERT_NO_FATAL_FAILURE(exchange(key, "ACTION_rdb_feed", "MSG_feeding"));
    EXPECT_TRUE(destinationHas("over-tls", "1"));
    EXPECT_EQ(1u, replicaLinks(tlsSrc));
    stopNode();
}

// Only what a source manager sends to a shard syncer is posted from the hub.
TEST_F(RemoteNode, ActionsThatAreNoSourceManagersAreDropped) {
    ASSERT_NO_FATAL_FAILURE(startNode(config()));
    const std::string key = shardKey(1);
    ASSERT_NO_FATAL_FAILURE(toInSync(1));
    for (const char* name : {"MSG_rdb_sync_performed", "ACTION_drain_dst_timeout", "ACTION_shutdown", "MSG_feeding",
                             "ACTION_handle_signal", "NO_SUCH_MESSAGE"}) {
        SCOPED_TRACE(name);
        size_t lineMark = node.lineCount();
        ASSERT_TRUE(send(key, name));
        EXPECT_TRUE(node.waitForLine(std::string(name) + " from Main for " + key +
                                         " is no action for this shard syncer: dropped",
                                     seconds(30), nullptr, lineMark));
        EXPECT_EQ(0u, linesWith(node, "msg " + std::string(name) + " from RemoteMainManager", lineMark));
    }
    // Still in sync on its one link, and the stream still flows.
    ASSERT_TRUE(reportsInSync(key, main.count()));
    EXPECT_TRUE(node.running());
    EXPECT_EQ(1u, replicaLinks(src));
    ASSERT_TRUE(src.command({"SET", "still", "flowing"}).isOk());
    EXPECT_TRUE(destinationHas("still", "flowing"));
    // ACTION_detail_report is one of a source manager's: the shard syncer handles it.
    size_t lineMark = node.lineCount();
    ASSERT_TRUE(send(key, "ACTION_detail_report"));
    EXPECT_TRUE(node.waitForLine("msg ACTION_detail_report from RemoteMainManager", seconds(30), nullptr, lineMark));
    stopNode();
}

}  // namespace
