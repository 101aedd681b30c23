// The delegate shard syncer and the main process's event handler against a real redis-server hub,
// all on the test's thread: the communicator as "Main", a scripted node (a second communicator as
// "node2" whose main subscriber records what reaches the node and answers with messages made by
// the JSON-forms classes), and the managers' recording parent as source manager. Hand-made texts
// published straight onto Main's channel play forgers and a restarted node. The managers' clock is
// injected for the silence check. Also: a real source manager whose shard is placed on node2, a real
// main manager taking a delegated SIGUSR1, the exit event (death test), the ferrowd binary as Main
// with the scripted node, and the binary as Main and as node2 replicating a shard together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalCTX.h"
#include "managers/BaseMainMngr.h"
#include "managers/Placer.h"
#include "managers/ShardSyncerFactory.h"
#include "managers/mngr_globals.h"
#include "remote/DelegateShardSyncer.h"
#include "remote/MainSyncerRemoteEventHandler.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteMessage.h"
#include "remote/RemoteNotification.h"
#include "remote/RemotePublish.h"
#include "remote/RemoteSubscribe.h"
#include "remote/RemoteSyncerJson.h"
#include "remote/hub_text.h"
#include "runtime/BaseSyncerConfig.h"
#include "runtime/SyncerConfig.h"
#include "runtime/syncer_thread.h"
#include "servers/SyncerAlert.h"
#include "tests/managers/srcmngr_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_parent.h"
#include "tests/support/fake_placement_server.h"
#include "tests/support/ferrowd_config.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_replica_main_mngr.h"
#include "tests/support/test_src_mngr.h"
#include "tests/support/wait.h"

namespace {

using namespace testsupport;

std::atomic<int64_t> s_now{1000000};
int64_t fakeNow() { return s_now.load(); }
void fakeSleep(uint32_t secs) { s_now += secs; }

constexpr uint32_t kSrcUid = 3;
constexpr uint32_t kShard = 2;
const char kKey[] = "RemoteShardSyncer:3_2";
const char kMainChannel[] = "Main:r:7";

// The node's side: everything that reaches node2 for its shard syncers, as JSON objects.
struct ScriptedNode : IRemoteComponent {
    std::string Key() const override { return REMOTE_MAIN_SUBSCRIBER_KEY; }
    void Receive(IRemoteMessage* msg) override {
        Json::Value v;
        msg->ToJson(v);
        got.push_back(v);
        delete msg;
    }
    bool HandleResetChannel(const std::string&) override { return true; }
    // The texts of `type` (and `key` when given) received so far.
    std::vector<Json::Value> of(const std::string& type, const std::string& key = "") const {
        std::vector<Json::Value> out;
        for (const Json::Value& v : got)
            if (v["Type"].asString() == type && (key.empty() || v["Key"].asString() == key)) out.push_back(v);
        return out;
    }
    std::vector<Json::Value> got;
};

struct RecordedEvents : IRemoteEventHandler {
    void HandleRemoteEvent(RemoteEventMessage& ev) override { events.push_back({ev.Channel, ev.mEventKey, ev.mCode}); }
    struct Event {
        std::string from, key;
        int code;
    };
    std::vector<Event> events;
};

// A reflected state of the remote syncer in `state` with `errors` entries named "<tag>-<i>"; the
// last one is current.
ReflectedStateRecord remoteState(uint32_t state, int errors = 0, const std::string& tag = "e") {
    ReflectedStateRecord r;
    r.mState = state;
    r.mSyncerStat.dstStats.dst_repl_offset = 4242;
    r.mSyncerStat.srcStats.setRunId("noderunid");
    for (int i = 0; i < errors; ++i)
        r.mErrQueue.list.push_back(
            SyncerErrors::Entry(10 + i, 2, "connection-error", (tag + "-" + std::to_string(i)).c_str()));
    r.mErrQueue.mTopIndex = errors - 1;
    return r;
}

class Delegate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(hub.start());
        mSavedConfig = GlobalCTX::st_config;
        cfg.config_path = dir.path();
        cfg.distribution = true;
        cfg.node = Placer::kMainNode;
        cfg.syncer_hub_port = hub.port();
        cfg.main_heartbeat_limit = 0;
        ccs_uid_init(&cfg.bdb_uid, 7);
        GlobalCTX::st_config = &cfg;
        s_now = 1000000;
        mngr_set_clock(fakeNow, fakeSleep);
        thread = std::make_unique<SyncerThread>(pthread_self());
        parent = std::make_unique<FakeParent>(thread.get(), "BaseSrcMngr:3");
        // The node first: the exit hook belongs to the communicator initialised last, Main.
        nodeHub = communicator("node2", &nodeEvents);
        nodeHub->Subscribe(node);
        mainHub = communicator(Placer::kMainNode, &handler);
    }
    void TearDown() override {
        delegate.reset();
        mainHub.reset();
        nodeHub.reset();
        parent.reset();
        thread.reset();
        mngr_set_clock(nullptr, nullptr);
        GlobalCTX::st_config = mSavedConfig;
    }

    std::unique_ptr<RemoteCommunicator> communicator(const std::string& name, IRemoteEventHandler* events) {
        RemoteCommunicatorParams p = RemoteCommunicatorParams::FromConfig(&cfg);
        p.node = name;
        auto c = std::make_unique<RemoteCommunicator>(p);
        c->Initialize(thread->getEventBase(), events);
        EXPECT_TRUE(pump([&] {
            return ready(*c->Publisher()) && ready(*c->SubscriberConnection()) && subscribers(c->OwnChannel()) == 1;
        }));
        return c;
    }
    static bool ready(const RemoteAsyncUser& u) {
        return u.wrapper() != nullptr && u.wrapper()->getState() == AW_READY;
    }
    long long subscribers(const std::string& channel) {
        RespReply r = hub.command({"PUBSUB", "NUMSUB", channel});
        return r.elements.size() == 2 ? r.elements[1].integer : -1;
    }
    bool pump(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        return pumpUntil(*thread, cond, deadline);
    }

    // The configuration of the shard (the caller owns it).
    std::unique_ptr<SyncerConfig> shardConfig() {
        auto owned = std::make_unique<SyncerConfig>();
        SyncerConfig& c = *owned;
        c.m.bdb_uid = cfg.bdb_uid;
        c.m.n_rdbDstSockets = 4;
        snprintf(c.m.dstAddrInfo.domain, sizeof(c.m.dstAddrInfo.domain), "127.0.0.1");
        c.m.dstAddrInfo.port = 12000;
        snprintf(c.m.dstAddrInfo.psw, sizeof(c.m.dstAddrInfo.psw), "dstsecret");
        snprintf(c.mSrcAddrInfo.domain, sizeof(c.mSrcAddrInfo.domain), "127.0.0.1");
        c.mSrcAddrInfo.port = 6379;
        c.mSrcAddrInfo.uid = kSrcUid;
        snprintf(c.mSrcAddrInfo.hslot_str, sizeof(c.mSrcAddrInfo.hslot_str), "0-8191");
        return owned;
    }
    // A delegate for node2's shard kShard of source kSrcUid, reporting to the recording parent.
    void makeDelegate() {
        delegate = std::make_unique<DelegateShardSyncer>(*shardConfig(), kShard, thread.get(), parent.get(), true, false,
                                                         true, false, "node2", mainHub.get());
        ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_COMPONENT_CREATED).size() == 1; }));
    }
    // node2 reports `name` for the delegate with `state` and `report` (null: none).
    void nodeSends(const std::string& name, const ReflectedStateRecord* state = nullptr,
                   const MSG_addintionalInfo* info = nullptr, const Json::Value& report = Json::Value()) {
        auto* m = new RemoteMessage(kKey, name, info, nullptr, report);
        if (state != nullptr) {
            m->mReflectedState = Json::Value(Json::objectValue);
            RemoteSyncerJson::ToJson(*state, m->mReflectedState);
        }
        nodeHub->Send(m, Placer::kMainNode);
    }
    // A text published straight onto Main's channel.
    void publishRaw(const Json::Value& v) { ASSERT_EQ(hub.command({"PUBLISH", kMainChannel, hub_text_write(v)}).integer, 1); }
    static Json::Value rawMessage(const std::string& from, const std::string& name, int serial = -1, int runId = 1) {
        Json::Value v(Json::objectValue);
        v["Channel"] = from;
        v["Serial"] = serial;
        v["RunID"] = runId;
        v["Type"] = "Message";
        v["ComponentKey"] = kKey;
        v["Key"] = name;
        v["mAdditional_info"] = Json::Value();
        v["mReflectedState"] = Json::Value();
        v["mDetailedReportJSON"] = Json::Value();
        return v;
    }
    // node2 reports MSG_feeding and the parent gets it: everything published before has arrived.
    void barrier() {
        const size_t before = parent->count(MSG_feeding);
        nodeSends("MSG_feeding");
        ASSERT_TRUE(pump([&] { return parent->count(MSG_feeding) > before; }));
    }
    uint32_t state() { return delegate->getReflectedState()->getState(); }
    // The configuration file of the ferrowd binary as `node` of database `db`: one source, the
    // fixture's hub, no store.
    std::string distributedConfig(const std::string& nodeName, int db, const RedisServer& src, const RedisServer& dst,
                                  const FakePlacementServer& placement) {
        Json::Value distribution(Json::objectValue);
        distribution["node"] = nodeName;
        distribution["syncer_hub_port"] = hub.port();
        distribution["placement_port"] = placement.port();
        FerrowdConfig config;
        config.destination(FerrowdConfig::redisUrl("127.0.0.1", dst.port()), db)
            .addSource(1, FerrowdConfig::redisUrl("127.0.0.1", src.port()))
            .useCcs(false)
            .set("distribution", distribution);
        return config.json();
    }

    TempDir dir;
    RedisServer hub;
    GlobalConfig cfg;
    std::unique_ptr<SyncerThread> thread;
    std::unique_ptr<FakeParent> parent;
    MainSyncerRemoteEventHandler handler;
    RecordedEvents nodeEvents;
    ScriptedNode node;
    std::unique_ptr<RemoteCommunicator> nodeHub;
    std::unique_ptr<RemoteCommunicator> mainHub;
    std::unique_ptr<DelegateShardSyncer> delegate;

private:
    GlobalConfig* mSavedConfig = nullptr;
};

TEST_F(Delegate, LifeOnTheNodeForwardingAndTheMirror) {
    makeDelegate();
    EXPECT_STREQ(delegate->mName, kKey);
    EXPECT_EQ(delegate->Key(), kKey);
    EXPECT_EQ(delegate->mCcsTable.key, "replica_src:7:3:2");
    EXPECT_EQ(delegate->getNodeName(), "node2");
    EXPECT_EQ(delegate->getHslotRange(), "0-8191");
    EXPECT_EQ(delegate->mThread, thread.get());
    EXPECT_EQ(mainHub->Subscriber(kKey), delegate.get());

    const Json::Value created = node.of("Notification", REMOTE_COMPONENT_CREATED)[0];
    EXPECT_EQ(created["ComponentKey"].asString(), kKey);
    EXPECT_EQ(created["Uid"].asUInt(), kShard);
    EXPECT_TRUE(created["IsOnlySource"].asBool());
    EXPECT_FALSE(created["IsFullSyncAllowedWhenPsync"].asBool());
    EXPECT_TRUE(created["UseSSLCtx"].asBool());
    EXPECT_FALSE(created["IsPeerReplication"].asBool());
    SyncerConfig* carried = nullptr;
    ASSERT_TRUE(RemoteSyncerJson::FromJson(&carried, created["Config"]));
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->mSrcAddrInfo.uid, kSrcUid);
    EXPECT_STREQ(carried->mSrcAddrInfo.hslot_str, "0-8191");
    EXPECT_STREQ(carried->m.dstAddrInfo.psw, "dstsecret");  // the node connects with it
    EXPECT_EQ(carried->m.n_rdbDstSockets, 4u);
    delete carried;

    // The manager's order reaches the node under its name, attachment and all.
    MSGRecipient::postMsg(delegate.get(), ACTION_connect, parent.get(), shardConfig().get());
    ASSERT_TRUE(pump([&] { return node.of("Message", "ACTION_connect").size() == 1; }));
    const Json::Value connect = node.of("Message", "ACTION_connect")[0];
    EXPECT_EQ(connect["ComponentKey"].asString(), kKey);
    EXPECT_EQ(connect["mAdditional_info"]["addintionalInfoType"].asInt(), 3);
    EXPECT_TRUE(connect["mReflectedState"].isNull());

    // The node's report comes up as the delegate's own, with its attachment.
    ReflectedStateRecord connected = remoteState(st_connected);
    SyncerAlert* alert = syncer_alert_control::factory::general_error("replica_src", cfg.bdb_uid);
    nodeSends("MSG_connected", &connected);
    nodeSends("MSG_alert", nullptr, alert);
    delete alert;
    ASSERT_TRUE(pump([&] { return parent->got.size() == 2; }));
    EXPECT_EQ(parent->got[0].msg, (uint32_t)MSG_connected);
    EXPECT_EQ(parent->got[0].sender, delegate.get());
    EXPECT_EQ(parent->got[1].msg, (uint32_t)MSG_alert);
    EXPECT_EQ(parent->got[1].attachmentType, (uint32_t)MSG_INFO_ALERT);
    EXPECT_EQ(state(), (uint32_t)st_connected);

    // The periodic report only updates the mirror: state, statistics, heartbeat, report.
    ReflectedStateRecord inSync = remoteState(st_in_sync);
    inSync.mShardHeartbeatStatus = false;
    inSync.mSyncerStat.dstStats.dst_lag = 77;
    Json::Value report(Json::objectValue);
    report["Name"] = "Syncer:3_2";
    s_now += 5;
    nodeSends("MSG_NONE", &inSync, nullptr, report);
    ASSERT_TRUE(pump([&] { return state() == st_in_sync; }));
    ASSERT_TRUE(pumpQueued(*thread));
    EXPECT_EQ(parent->got.size(), 2u);
    EXPECT_TRUE(delegate->isNotSyncing());
    EXPECT_FALSE(delegate->checkShardHeartbeatStatus());
    EXPECT_EQ(delegate->lastHeartbeatTime(), s_now.load());
    SyncerStat stat;
    delegate->getSyncerStat(stat);
    EXPECT_EQ(stat.dstStats.dst_lag, 77u);
    EXPECT_TRUE(delegate->hasPsyncInfo());
    Json::Value filled;
    delegate->fillDetailedReport(filled);
    EXPECT_EQ(filled["Name"].asString(), "Syncer:3_2");
    delegate->updateCCSTable("123", true);
    EXPECT_EQ(delegate->mCcsTable.fields["status"], "in-sync");
    EXPECT_EQ(delegate->mCcsTable.fields["lag_dst"], "77");
    EXPECT_EQ(delegate->mCcsTable.fields["psync_info"], "noderunid 4242");
    EXPECT_EQ(delegate->mCcsTable.fields["hslot_range"], "0-8191");

    // Destruct goes to the node; the node's answer lets the manager delete the delegate.
    MSGRecipient::postMsg(delegate.get(), ACTION_destruct, parent.get(), nullptr);
    ASSERT_TRUE(pump([&] { return node.of("Message", "ACTION_destruct").size() == 1; }));
    EXPECT_EQ(state(), (uint32_t)st_ready_for_destrcruction);
    EXPECT_EQ(parent->count(MSG_destruct_performed), 0u);
    nodeSends("MSG_destruct_performed");
    ASSERT_TRUE(pump([&] { return parent->count(MSG_destruct_performed) == 1; }));
    delegate.reset();
    EXPECT_EQ(mainHub->Subscriber(kKey), nullptr);
    ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_COMPONENT_DESTRUCTED).size() == 1; }));
    EXPECT_EQ(node.of("Notification", REMOTE_COMPONENT_CREATED).size(), 1u);
}

TEST_F(Delegate, InPeerModeTheRowsAndGaugesAreTheCrdtOnesAndTheReportIsLogged) {
    CapturedLog log(LVL_INFO);
    cfg.stat_report_sha = "5ha";
    delegate = std::make_unique<DelegateShardSyncer>(*shardConfig(), kShard, thread.get(), parent.get(), false, true,
                                                     false, true, "node2", mainHub.get());
    EXPECT_EQ(delegate->mCcsTable.key, "crdt_src:7:3:2");
    ReflectedStateRecord r = remoteState(st_in_sync);
    r.mSyncerStat.srcStats.ingress_bytes = 11;
    r.mSyncerStat.srcStats.ingress_bytes_decompressed = 22;
    r.mSyncerStat.dstStats.dst_lag = 33;
    Json::Value report(Json::objectValue);
    report["Name"] = "PeerSyncer:3_2";
    nodeSends("MSG_NONE", &r, nullptr, report);
    ASSERT_TRUE(pump([&] { return state() == st_in_sync; }));
    std::vector<std::string> args;
    EXPECT_TRUE(delegate->reportMetrics(args, nullptr, 55));
    EXPECT_EQ(args, (std::vector<std::string>{"EVALSHA", "5ha", "0", "crdt_src", "7:3:2", "55", "11", "22", "33"}));
    delegate->detailedReport("ACTION_detail_report", LVL_INFO);
    EXPECT_TRUE(log.contains("RemoteShardSyncer:3_2 detailedReport ACTION_detail_report: {\"Name\":\"PeerSyncer:3_2\"}"));
    EXPECT_TRUE(log.contains("*** RemoteShardSyncer:3_2: st_clean=>st_in_sync"));
    ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_COMPONENT_CREATED).size() == 1; }));
    const Json::Value created = node.of("Notification", REMOTE_COMPONENT_CREATED)[0];
    EXPECT_TRUE(created["IsPeerReplication"].asBool());
    EXPECT_TRUE(created["IsFullSyncAllowedWhenPsync"].asBool());
    EXPECT_FALSE(created["UseSSLCtx"].asBool());
}

TEST_F(Delegate, PsyncPositionsGoToTheNodeAndAnUnreadableOneSendsNothing) {
    makeDelegate();
    const std::string text = "8d3f1c0 1234567";
    EXPECT_TRUE(delegate->setPsyncInfo(text.data(), text.size()));
    const std::string bad = "no-offset-here";
    EXPECT_FALSE(delegate->setPsyncInfo(bad.data(), bad.size()));
    EXPECT_TRUE(delegate->resetPsyncInfo());
    EXPECT_FALSE(delegate->hasPsyncInfo());
    ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_SET_PSYNC_INFO).size() == 2; }));
    const auto sent = node.of("Notification", REMOTE_SET_PSYNC_INFO);
    EXPECT_EQ(sent[0]["ComponentKey"].asString(), kKey);
    EXPECT_EQ(sent[0]["mPsync_run_id"].asString(), "8d3f1c0");
    EXPECT_EQ(sent[0]["mDst_repl_offset"].asUInt64(), 1234567u);
    // The reset reaches the node too, or its next report would bring the position back.
    EXPECT_EQ(sent[1]["mPsync_run_id"].asString(), "?");
    EXPECT_EQ(sent[1]["mDst_repl_offset"].asUInt64(), 0u);
    barrier();
    EXPECT_EQ(node.of("Notification", REMOTE_SET_PSYNC_INFO).size(), 2u);
}

TEST_F(Delegate, ARestartedNodeLeavesTheDelegateToAnswerAlone) {
    CapturedLog log(LVL_INFO);
    makeDelegate();
    ReflectedStateRecord inSync = remoteState(st_in_sync);
    nodeSends("MSG_NONE", &inSync);
    ASSERT_TRUE(pump([&] { return state() == st_in_sync; }));
    // node2's serial 0 again under a new run id: its channel is reset.
    publishRaw(rawMessage("node2", "MSG_NONE", 0, nodeHub->RunID() + 1));
    ASSERT_TRUE(pump([&] { return parent->count(MSG_src_disconnected) == 1; }));
    EXPECT_EQ(parent->got.back().sender, delegate.get());
    RemoteChannel* channel = mainHub->FindChannel("node2");
    ASSERT_NE(channel, nullptr);
    const std::vector<int64_t> storedBefore = channel->StoredSerials();

    MSGRecipient::postMsg(delegate.get(), ACTION_connect, parent.get(), nullptr);
    MSGRecipient::postMsg(delegate.get(), ACTION_destruct, parent.get(), nullptr);
    ASSERT_TRUE(pump([&] { return parent->count(MSG_destruct_performed) == 1; }));
    EXPECT_TRUE(log.contains("No remote to communicate with, so echoing destruct locally"));
    delegate.reset();
    ASSERT_TRUE(pumpQueued(*thread));
    // Nothing was numbered for the node after the reset: the order, the destruct and the
    // destruction were all dropped.
    EXPECT_EQ(channel->StoredSerials(), storedBefore);
    EXPECT_EQ(node.of("Message", "ACTION_connect").size(), 0u);
    EXPECT_EQ(node.of("Notification", REMOTE_COMPONENT_DESTRUCTED).size(), 0u);
    EXPECT_EQ(parent->count(MSG_src_disconnected), 1u);
}

TEST_F(Delegate, SixHundredReportsOfThreeErrorsHoldTheRemotesThree) {
    makeDelegate();
    auto current = [&] {
        SyncerErrors::Entry e;
        return delegate->getTopError(e) ? e.mInternalMSG : std::string();
    };
    // One at a time: the node's transport folds a report into its unacknowledged predecessor.
    for (int i = 0; i < 600; ++i) {
        ReflectedStateRecord r = remoteState(st_in_sync, 3, "r" + std::to_string(i));
        nodeSends("MSG_NONE", &r);
        const std::string want = "r" + std::to_string(i) + "-2";
        ASSERT_TRUE(pump([&] {
            return current() == want && nodeHub->FindChannel(Placer::kMainNode)->StoredSerials().empty();
        })) << i;
    }
    const auto list = delegate->getReflectedState()->getErrorList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].mInternalMSG, "r599-0");
    EXPECT_EQ(list[2].mPriority, 12u);
    EXPECT_EQ(parent->got.size(), 0u);
}

TEST_F(Delegate, ASilentNodeDisconnectsTheShardOnce) {
    cfg.main_heartbeat_limit = 3;
    makeDelegate();
    ReflectedStateRecord inSync = remoteState(st_in_sync);
    nodeSends("MSG_NONE", &inSync);
    ASSERT_TRUE(pump([&] { return state() == st_in_sync; }));
    const int64_t last = delegate->lastHeartbeatTime();
    // The limit plus ten seconds is still patience.
    delegate->checkRemoteSilence(last + 13);
    ASSERT_TRUE(pumpQueued(*thread));
    EXPECT_EQ(parent->count(MSG_src_disconnected), 0u);
    // One second more, seen by the delegate's own timer.
    s_now = last + 14;
    ASSERT_TRUE(pump([&] { return parent->count(MSG_src_disconnected) == 1; }));
    EXPECT_EQ(parent->got.back().sender, delegate.get());
    delegate->checkRemoteSilence(last + 100);
    delegate->updateCCSTable("1", false);
    EXPECT_EQ(delegate->mCcsTable.fields["last_error"], "connection-error");
    EXPECT_EQ(delegate->mCcsTable.fields["internal_error"], "remote node node2 silent for 14 seconds");
    EXPECT_EQ(delegate->mCcsTable.fields["status"], "out-of-sync");
    // The node may only be cut off: the destruct still goes out, and is answered here.
    MSGRecipient::postMsg(delegate.get(), ACTION_destruct, parent.get(), nullptr);
    ASSERT_TRUE(pump([&] { return parent->count(MSG_destruct_performed) == 1; }));
    ASSERT_TRUE(pump([&] { return node.of("Message", "ACTION_destruct").size() == 1; }));
    // The node's own answer arriving later goes up no more.
    nodeSends("MSG_destruct_performed");
    nodeSends("MSG_feeding");
    ASSERT_TRUE(pump([&] { return delegate->lastHeartbeatTime() == s_now.load() && thread->queueCount() == 0; }));
    delegate.reset();
    ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_COMPONENT_DESTRUCTED).size() == 1; }));
    EXPECT_EQ(parent->count(MSG_src_disconnected), 1u);
    EXPECT_EQ(parent->count(MSG_destruct_performed), 1u);
    EXPECT_EQ(parent->count(MSG_feeding), 0u);
}

// A teardown already forwarded when the node goes away gets no answer from it: the delegate gives
// it, once, whether the node went silent or came back as a new run.
TEST_F(Delegate, ATeardownForwardedToANodeThatGoesAwayIsAnsweredHere) {
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "restarted" : "silent");
        cfg.main_heartbeat_limit = 3;
        parent->got.clear();
        makeDelegate();
        // The node's run id becomes known with its first report.
        ReflectedStateRecord inSync = remoteState(st_in_sync);
        nodeSends("MSG_NONE", &inSync);
        ASSERT_TRUE(pump([&] { return state() == st_in_sync; }));
        MSGRecipient::postMsg(delegate.get(), ACTION_destruct, parent.get(), nullptr);
        ASSERT_TRUE(pump([&] { return node.of("Message", "ACTION_destruct").size() == 1; }));
        ASSERT_TRUE(pumpQueued(*thread));
        EXPECT_EQ(parent->count(MSG_destruct_performed), 0u);  // the node's answer is awaited
        if (restarted)
            publishRaw(rawMessage("node2", "MSG_NONE", 0, nodeHub->RunID() + 1));
        else
            delegate->checkRemoteSilence(delegate->lastHeartbeatTime() + 14);
        ASSERT_TRUE(pump([&] { return parent->count(MSG_destruct_performed) == 1; }));
        EXPECT_EQ(parent->got.back().sender, delegate.get());
        // The tree is being torn down already: no disconnection goes up besides.
        EXPECT_EQ(parent->count(MSG_src_disconnected), 0u);
        delegate->checkRemoteSilence(delegate->lastHeartbeatTime() + 100);
        ASSERT_TRUE(pumpQueued(*thread));
        EXPECT_EQ(parent->count(MSG_destruct_performed), 1u);
        delegate.reset();
        node.got.clear();
    }
}

TEST_F(Delegate, WithoutAHeartbeatLimitSilenceIsNoFault) {
    makeDelegate();
    delegate->checkRemoteSilence(delegate->lastHeartbeatTime() + 100000);
    ASSERT_TRUE(pumpQueued(*thread));
    EXPECT_EQ(parent->got.size(), 0u);
}

TEST_F(Delegate, ForgedMessagesNeverReachTheParent) {
    CapturedLog log(LVL_INFO);
    makeDelegate();
    ReflectedStateRecord inSync = remoteState(st_in_sync);
    nodeSends("MSG_NONE", &inSync);
    ASSERT_TRUE(pump([&] { return state() == st_in_sync; }));

    Json::Value forgedState(Json::objectValue);
    RemoteSyncerJson::ToJson(remoteState(st_fatal, 1, "forged"), forgedState);
    Json::Value otherNode = rawMessage("node1", "MSG_src_disconnected");
    otherNode["mReflectedState"] = forgedState;
    Json::Value notification(Json::objectValue);
    notification["Channel"] = "node2";
    notification["Serial"] = -1;
    notification["RunID"] = 1;
    notification["Type"] = "Notification";
    notification["ComponentKey"] = kKey;
    notification["Key"] = "COMPONENT_CREATED";
    Json::Value signal9(Json::objectValue);
    signal9["Channel"] = "node2";
    signal9["Serial"] = -1;
    signal9["RunID"] = 1;
    signal9["Type"] = "EventMessage";
    signal9["mEventKey"] = REMOTE_SIGNAL_EVENT;
    signal9["mCode"] = 9;
    signal9["mData"] = "node2 Shell delegating SIGKILL";
    Json::Value badState = rawMessage("node2", "MSG_connected");
    badState["mReflectedState"] = Json::Value(Json::objectValue);
    badState["mReflectedState"]["mState"] = 5;  // a number where a state name belongs
    const struct {
        const char* name;
        Json::Value text;
        const char* logged;
    } rows[] = {
        {"a message from node1 for node2's delegate", otherNode, "dropped MSG_src_disconnected from node1"},
        {"an order no shard syncer reports", rawMessage("node2", "ACTION_shutdown"),
         "dropped ACTION_shutdown from node2: no report of a shard syncer to its parent"},
        {"a notification to Main", notification, "dropped a Notification from node2"},
        {"a signal no node delegates", signal9, "Ignoring remote signal event ('node2 Shell delegating SIGKILL')"},
        {"an unreadable reflected state", badState, "dropped MSG_connected from node2: its reflected state"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = parent->got.size();
        publishRaw(row.text);
        barrier();
        ASSERT_EQ(parent->got.size(), before + 1);
        EXPECT_EQ(parent->got.back().msg, (uint32_t)MSG_feeding);
        EXPECT_TRUE(log.contains(row.logged));
        EXPECT_EQ(state(), (uint32_t)st_in_sync);
        SyncerErrors::Entry e;
        EXPECT_FALSE(delegate->getTopError(e));
    }
    EXPECT_FALSE(log.contains("Handling signal 9"));
    EXPECT_EQ(node.of("Notification", REMOTE_COMPONENT_CREATED).size(), 1u);
}

TEST_F(Delegate, ASourceManagerDelegatesTheShardPlacedOnAnotherNodeAndDeletesItWithoutAJoin) {
    FakeSyncerMaker maker;
    const PlacedElsewhereMaker saved = ShardSyncerFactory::setPlacedElsewhere(
        [this](SyncerConfig* c, uint32_t index, SyncerThread* t, MSGRecipient* p, bool only, bool full, bool ssl,
               bool peer, const std::string& n) -> IShardSyncer* {
            return new DelegateShardSyncer(*c, index, t, p, only, full, ssl, peer, n, mainHub.get());
        });
    Placer::Instance().Load("Main 0-8191\nnode2 8192-16383\n");
    Placer::Instance().ClearLoads();
    ScriptedSource source;
    source.srv.onExact({"info", "shard_list"}, shardList({{1, "0-8191"}, {2, "8192-16383"}}));
    ASSERT_EQ(cfg.setDestination("redis://127.0.0.1:1"), 1);
    auto addr = std::make_unique<ServerAddrInfo>();
    ASSERT_EQ(addr->parseUrl(source.url(true).c_str()), 1);
    addr->psw[0] = '\0';
    addr->uid = kSrcUid;
    cfg.sources[kSrcUid] = std::move(addr);
    auto mngr = std::make_unique<TestSrcMngr>(createSyncerConfig(cfg, kSrcUid), thread.get(), parent.get(), true);
    ASSERT_EQ(mngr->mChildren.size(), 2u);

    // Shard 1 runs here on a worker thread; shard 2 is node2's, its delegate on the manager's thread.
    FakeShardSyncer* local = maker.find(mngr.get(), 1);
    ASSERT_NE(local, nullptr);
    EXPECT_NE(local->mThread, thread.get());
    auto* remote = dynamic_cast<DelegateShardSyncer*>(mngr->mChildren[1]);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->mThread, thread.get());
    EXPECT_EQ(remote->getNodeName(), "node2");
    EXPECT_EQ(maker.made(), 1u);
    ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_COMPONENT_CREATED).size() == 1; }));
    const Json::Value created = node.of("Notification", REMOTE_COMPONENT_CREATED)[0];
    EXPECT_EQ(created["ComponentKey"].asString(), kKey);
    EXPECT_EQ(created["Uid"].asUInt(), 2u);
    EXPECT_FALSE(created["IsOnlySource"].asBool());

    // Established once both are: the local one by itself, the remote one through the node.
    ASSERT_TRUE(pumpQueued(*thread));
    EXPECT_EQ(parent->count(MSG_established), 0u);
    nodeSends("MSG_established");
    ASSERT_TRUE(pump([&] { return parent->count(MSG_established) == 1; }));

    // The teardown: the local syncer is joined, the delegate only deleted once its node answered.
    MSGRecipient::postMsg(mngr.get(), ACTION_destruct, parent.get(), nullptr);
    ASSERT_TRUE(pump([&] { return node.of("Message", "ACTION_destruct").size() == 1; }));
    ASSERT_TRUE(pump([&] { return maker.live().empty(); }));
    EXPECT_EQ(mngr->mChildren.size(), 1u);
    nodeSends("MSG_destruct_performed");
    ASSERT_TRUE(pump([&] { return parent->count(MSG_destruct_performed) == 1; }));
    EXPECT_TRUE(mngr->mChildren.empty());
    EXPECT_EQ(mainHub->Subscriber(kKey), nullptr);
    ASSERT_TRUE(pump([&] { return node.of("Notification", REMOTE_COMPONENT_DESTRUCTED).size() == 1; }));
    mngr.reset();
    ShardSyncerFactory::setPlacedElsewhere(saved);
    Placer::Instance().Load("");
}

TEST_F(Delegate, ADelegatedSigusr1RunsTheMainManagersReportAndOtherEventsAreIgnored) {
    CapturedLog log(LVL_INFO);
    const std::string reportPath = dir.file("malloc_report.txt");
    const char* savedPath = BaseMainMngr::s_mallocReportPath;
    BaseMainMngr::s_mallocReportPath = reportPath.c_str();
    // A main manager of its own (no sources, no placement) takes what the event handler posts.
    cfg.distribution = false;
    ASSERT_EQ(cfg.setDestination("redis://127.0.0.1:1"), 1);
    std::thread mngrThread;
    TestReplicaMainMngr* mngr = TestReplicaMainMngr::launch(&mngrThread);
    ASSERT_NE(mngr, nullptr);
    // As a node does: its start to the main process, then a signal it delegates.
    nodeHub->Send(new RemoteEventMessage(REMOTE_STARTED_EVENT, -1, "node2 Shell is up"), Placer::kMainNode);
    nodeHub->PublishEvent(REMOTE_SIGNAL_EVENT, SIGUSR1, "node2 Shell delegating SIGUSR1", false);
    EXPECT_TRUE(pump([&] { return mngr->count(ACTION_detail_report) == 1; }));
    const size_t signals = mngr->count(ACTION_handle_signal);
    TestReplicaMainMngr::stop(mngr, &mngrThread);
    EXPECT_EQ(signals, 1u);
    std::string text;
    EXPECT_TRUE(readFile(reportPath, &text));
    EXPECT_FALSE(text.empty());
    BaseMainMngr::s_mallocReportPath = savedPath;
    EXPECT_TRUE(log.contains("Received remote signal event ('node2 Shell delegating SIGUSR1').  Handling signal 10"));
    EXPECT_TRUE(log.contains("Ignoring unrecognized remote event of type REMOTE_STARTED_EVENT"));
    EXPECT_EQ(log.count("Ignoring unrecognized remote event"), 1u);
}

TEST_F(Delegate, ARemoteExitEventEndsTheProcessWithItsCodeAndTellsEveryNode) {
    // Main talked with node2 once: it has a channel to tell.
    makeDelegate();
    nodeSends("MSG_established");
    ASSERT_TRUE(pump([&] { return parent->count(MSG_established) == 1; }));
    GTEST_FLAG_SET(death_test_style, "fast");
    // A code outside an exit status ends with 1: 256 would otherwise read as success.
    const struct {
        int sent;
        int exits;
    } cases[] = {{5, 5}, {256, 1}, {-3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        nodeEvents.events.clear();
        Json::Value exitEvent(Json::objectValue);
        exitEvent["Channel"] = "node2";
        exitEvent["Serial"] = -1;
        exitEvent["RunID"] = nodeHub->RunID();
        exitEvent["Type"] = "EventMessage";
        exitEvent["mEventKey"] = REMOTE_EXIT_EVENT;
        exitEvent["mCode"] = c.sent;
        exitEvent["mData"] = "node2 lost the main heartbeat";
        EXPECT_EXIT(
            {
                publishRaw(exitEvent);
                pump([] { return false; }, std::chrono::seconds(30));
            },
            ::testing::ExitedWithCode(c.exits),
            ::testing::HasSubstr("Received remote exit event ('node2 lost the main heartbeat').  Exiting with code " +
                                 std::to_string(c.sent)));
        // The child told node2 before it ended.
        ASSERT_TRUE(pump([&] {
            for (const auto& e : nodeEvents.events)
                if (e.key == REMOTE_EXIT_EVENT) return true;
            return false;
        }));
        EXPECT_EQ(nodeEvents.events.back().from, "Main");
        EXPECT_EQ(nodeEvents.events.back().code, c.exits);
    }
}

TEST_F(Delegate, AMainProcessWithADistributionJoinsTheHubAndDelegatesThePlacedShard) {
    FerrowdProcess ferrowd;
    if (!ferrowd.available()) GTEST_SKIP() << "no ferrowd binary";
    // Channels of a database of their own: the fixture's communicators stay out of this system.
    constexpr int kDb = 3719;
    const std::string xmlPath = "/tmp/VantrelSyncerDetailReport_" + std::to_string(kDb) + ".xml";
    unlink(xmlPath.c_str());
    RedisServer src, dst;
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    FakePlacementServer placement;
    ASSERT_TRUE(placement.startTcp());
    placement.setNodes({{"node2", {"0-16383"}}});
    RemoteCommunicatorParams p = RemoteCommunicatorParams::FromConfig(&cfg);
    p.node = "node2";
    p.dbUid = std::to_string(kDb);
    RemoteCommunicator node2(p);
    ScriptedNode shardHost;
    RecordedEvents events;
    node2.Initialize(thread->getEventBase(), &events);
    node2.Subscribe(shardHost);
    ASSERT_TRUE(pump([&] { return ready(*node2.SubscriberConnection()) && subscribers(node2.OwnChannel()) == 1; }));

    ASSERT_TRUE(ferrowd.startWithConfig(distributedConfig("Main", kDb, src, dst, placement)));

    // The shard's delegate asks node2 for the shard syncer, and Main's heartbeat comes every tick.
    ASSERT_TRUE(pump([&] { return shardHost.of("Notification", REMOTE_COMPONENT_CREATED).size() == 1; },
                     std::chrono::seconds(30)));
    const Json::Value created = shardHost.of("Notification", REMOTE_COMPONENT_CREATED)[0];
    EXPECT_EQ(created["ComponentKey"].asString(), "RemoteShardSyncer:1_1");
    EXPECT_EQ(created["Channel"].asString(), "Main");
    EXPECT_TRUE(created["IsOnlySource"].asBool());
    auto heartbeats = [&] {
        size_t n = 0;
        for (const auto& e : events.events) n += e.key == REMOTE_MAIN_HEARTBEAT_EVENT && e.from == "Main";
        return n;
    };
    ASSERT_TRUE(pump([&] { return heartbeats() >= 2; }, std::chrono::seconds(30)));
    // The report names the hub's run id, the one node2 heard.
    const int32_t mainRunId = node2.FindChannel("Main")->PeerRunID();
    std::string xml;
    ASSERT_TRUE(pump([&] { return readFile(xmlPath, &xml) && xml.find("<RunID>") != std::string::npos; },
                     std::chrono::seconds(30)));
    EXPECT_NE(xml.find("<RunID>" + std::to_string(mainRunId) + "</RunID>"), std::string::npos) << xml;

    // A SIGTERM node2 delegates stops Main (not in sync: at once, code 0), and Main tells node2.
    node2.Send(new RemoteEventMessage(REMOTE_SIGNAL_EVENT, SIGTERM, "node2 Shell delegating SIGTERM"), "Main");
    ASSERT_TRUE(pump([&] { return !ferrowd.running(); }, std::chrono::seconds(30))) << ferrowd.stderrText();
    ASSERT_TRUE(ferrowd.wait(std::chrono::seconds(5)));
    EXPECT_EQ(ferrowd.exitCode(), 0);
    ASSERT_TRUE(pump([&] { return !events.events.empty() && events.events.back().key == REMOTE_EXIT_EVENT; }));
    unlink(xmlPath.c_str());
}

TEST_F(Delegate, AMainProcessAndItsNodeReplicateTheShardTogether) {
    FerrowdProcess mainProcess, nodeProcess;
    if (!mainProcess.available()) GTEST_SKIP() << "no ferrowd binary";
    constexpr int kDb = 3721;
    const std::string xmlPath = "/tmp/VantrelSyncerDetailReport_" + std::to_string(kDb) + ".xml";
    RedisServer src, dst;
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    FakePlacementServer placement;
    ASSERT_TRUE(placement.startTcp());
    placement.setNodes({{"node2", {"0-16383"}}});
    ASSERT_FALSE(src.command({"SET", "before", "1"}).isError());
    ASSERT_TRUE(nodeProcess.startWithConfig(distributedConfig("node2", kDb, src, dst, placement)));
    ASSERT_TRUE(mainProcess.startWithConfig(distributedConfig("Main", kDb, src, dst, placement)));
    auto value = [&](const char* key) { return dst.command({"GET", key}).str; };
    ASSERT_TRUE(waitFor([&] { return value("before") == "1"; }, std::chrono::seconds(60)))
        << mainProcess.stderrText() << nodeProcess.stderrText();
    ASSERT_FALSE(src.command({"SET", "after", "2"}).isError());
    ASSERT_TRUE(waitFor([&] { return value("after") == "2"; }, std::chrono::seconds(30)));
    EXPECT_TRUE(mainProcess.running());
    EXPECT_TRUE(nodeProcess.running());
    unlink(xmlPath.c_str());
}

}  // namespace
