// Garbage-collection mode: GCMngr on the test thread's event base between scripted CRDT peers and a
// scripted latched destination (its ticks driven by the test, or by its own timer where the
// one-second rhythm is the point), with the managers' clock injected for the rate-limited line:
// the peers' clock replies and the destination's answers as tables, no reachable peer, a dropped
// destination and peer connection, and the exit tick that deletes the object from inside its own
// timer callback. Then the whole cycle inside the peer main manager: a shard syncer's "OOM" error
// sends the tree into the mode, the destination leaves the latch, and the tree restarts with the
// first-connect preparation again.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <event2/event.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "managers/GCMngr.h"
#include "managers/IGCMngrListener.h"
#include "managers/PeerMainMngr.h"
#include "managers/mngr_globals.h"
#include "runtime/syncer_thread.h"
#include "servers/AsyncDstRedisWrapper.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/fake_parent.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/resp.h"
#include "tests/support/temp_dir.h"

using namespace testsupport;

namespace {

int64_t g_gcNow = 5000000000;
int64_t gcNow() { return g_gcNow; }
void gcSleep(uint32_t secs) { g_gcNow += secs; }

// The main manager's part: counts the calls and, like the main manager, stops and deletes the
// GCMngr from inside the call.
struct DeletingListener : IGCMngrListener {
    std::unique_ptr<GCMngr>* owner = nullptr;
    int calls = 0;
    void onGCModeFinished() override {
        ++calls;
        if (owner != nullptr && *owner) {
            (*owner)->stop();
            owner->reset();
        }
    }
};

const std::string kLatched = memInfoElement(2);
const std::string kUnlatched = memInfoElement(1);

class GCMode : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        cfg.peerReplication = true;
        mngr_set_clock(gcNow, gcSleep);
        g_gcModeRequested = true;
        g_firstDstConnect = false;
        listener.owner = &gc;
        ASSERT_TRUE(dst.startTcp());
        dst.onPrefix({"CLIENT", "SETNAME"}, "+OK\r\n");
        dst.memInfo(kLatched);
        dst.provOvcReply();
        ASSERT_EQ(cfg.setDestination(("redis://127.0.0.1:" + std::to_string(dst.port())).c_str()), 1);
        ASSERT_EQ(cfg.dstAddrInfo.resolveDomain(), 1);
    }
    void TearDown() override {
        gc.reset();
        loop.runFor(std::chrono::milliseconds(20));  // contexts released after their callbacks
        mngr_set_clock(nullptr, nullptr);
        g_gcModeRequested = false;
        g_firstDstConnect = true;
        GlobalCTX::st_config = mSavedConfig;
    }

    // A peer replica of source uid `uid`.
    FakeCrdtPeer& addPeer(uint32_t uid) {
        peers.push_back(std::make_unique<FakeCrdtPeer>());
        FakeCrdtPeer& p = *peers.back();
        EXPECT_TRUE(p.startTcp());
        p.onPrefix({"CLIENT", "SETNAME"}, "+OK\r\n");
        addSource(uid, p.port());
        return p;
    }
    void addSource(uint32_t uid, int port) {
        auto a = std::make_unique<ServerAddrInfo>();
        EXPECT_EQ(a->parseUrl(("peer://127.0.0.1:" + std::to_string(port)).c_str()), 1);
        a->uid = uid;
        cfg.sources[uid] = std::move(a);
    }
    // Builds and starts the mode; with `manual` its timer is taken off the loop and the test ticks.
    void start(bool manual = true) {
        gc = std::make_unique<GCMngr>(loop.base(), cfg.dstAddrInfo, cfg.sources, &listener);
        gc->start();
        ASSERT_NE(gc->timer(), nullptr);
        if (manual) event_del(gc->timer());
    }
    bool dstReady() { return gc && gc->dstWrapper() != nullptr && gc->dstWrapper()->getState() == AW_READY; }
    bool srcReady(uint32_t uid) {
        auto it = gc->srcWrappers().find(uid);
        return it != gc->srcWrappers().end() && it->second != nullptr && it->second->getState() == AW_READY;
    }
    bool allReady() {
        if (!dstReady()) return false;
        for (const auto& e : gc->srcWrappers())
            if (!srcReady(e.first)) return false;
        return true;
    }
    size_t dstCalls(const std::string& cmd) { return dst.requestsMatching({cmd}).size(); }
    // The "CRDT.PROVOVC" argument vectors the destination got so far. A PING sent behind them on
    // the mode's own connection is the barrier: what was queued before it has arrived.
    std::vector<std::vector<std::string>> provOvcSoFar() {
        static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
        const size_t pings = dst.requestsMatching({"PING"}).size();
        EXPECT_EQ(gc->dstWrapper()->sendFormatted(kPing, sizeof(kPing) - 1, nullptr), REDIS_OK);
        EXPECT_TRUE(loop.runUntil([&] { return dst.requestsMatching({"PING"}).size() > pings; }));
        std::vector<std::vector<std::string>> out;
        for (const auto& r : dst.requests())
            if (r.command() == "CRDT.PROVOVC") out.push_back(r.args);
        return out;
    }

    GlobalConfig cfg;
    EventLoop loop;
    FakeCrdtPeer dst;
    std::vector<std::unique_ptr<FakeCrdtPeer>> peers;
    DeletingListener listener;
    std::unique_ptr<GCMngr> gc;

private:
    GlobalConfig* mSavedConfig = nullptr;
};

std::vector<std::string> provovc(const std::vector<std::string>& ints, const std::string& text) {
    std::vector<std::string> v{"CRDT.PROVOVC"};
    v.insert(v.end(), ints.begin(), ints.end());
    v.push_back(text);
    return v;
}

TEST_F(GCMode, PeerClockRepliesBecomeProvovcCommandsInElementOrder) {
    OvcAnswer a(1, 0, "2:800,5;1003,1a");
    a.rest[0] = 5;
    a.rest[1] = -3;
    a.rest[2] = 3;
    a.rest[3] = 4294967303LL;  // 2^32 + 7: the low 32 bits
    OvcAnswer b(1, 1, "1:1800,9");
    OvcAnswer c(-1, 2, "0:");
    const std::string badElement = respArray({respInteger(1), respInteger(1), respInteger(0), respInteger(0),
                                              respInteger(0), respInteger(0), respInteger(9)});
    const auto A = provovc({"1", "0", "5", "-3", "3", "7"}, "2:800,5;1003,1a");
    const auto B = provovc({"1", "1", "0", "0", "0", "0"}, "1:1800,9");
    const auto C = provovc({"-1", "2", "0", "0", "0", "0"}, "0:");
    struct Case {
        const char* name;
        std::string reply;
        std::vector<std::vector<std::string>> sent;
    };
    const std::vector<Case> cases = {
        {"three shard elements", perShard({ovcElement(a), ovcElement(b), ovcElement(c)}), {A, B, C}},
        {"malformed middle element skipped", perShard({ovcElement(a), badElement, ovcElement(c)}), {A, C}},
        {"single form", ovcElement(b), {B}},
        {"single form of 8 elements read from its first 7", respArray({respInteger(1), respInteger(1), respInteger(0),
                                                                         respInteger(0), respInteger(0), respInteger(0),
                                                                         respBulk("1:1800,9"), respInteger(4)}),
         {B}},
        {"not an array", "+OK\r\n", {}},
        {"error", "-ERR unknown command\r\n", {}},
        {"empty array", emptyArray(), {}},
        {"single form malformed", badElement, {}},
        {"shard elements of other types", perShard({respInteger(3), "$-1\r\n", emptyArray(), perShard({badElement})}), {}},
        {"first element an array, then integers", perShard({ovcElement(b), respInteger(1)}), {B}},
    };
    FakeCrdtPeer& peer = addPeer(3);
    CapturedLog log;
    start();
    ASSERT_TRUE(loop.runUntil([&] { return allReady(); }));
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        peer.ovcReply(cs.reply);
        dst.clearRequests();
        const size_t replies = log.count("GCMngr: on_reply from wrapper : 3, reply type");
        gc->onTimer();
        ASSERT_TRUE(loop.runUntil([&] { return log.count("GCMngr: on_reply from wrapper : 3, reply type") > replies; }));
        EXPECT_EQ(provOvcSoFar(), cs.sent);
        EXPECT_TRUE(gc->dstLatched());
    }
    EXPECT_TRUE(log.contains("GCMngr: sending CRDT.GETOVC to replica 3"));
    EXPECT_TRUE(log.contains("GCMngr: sending CRDT.PROVOVC from replica 1 shard 0 2:800,5;1003,1a"));
    EXPECT_TRUE(log.contains("get_peer_ovc: unexpected reply type"));
    // Every request to the peer is the ready-made "crdt.getovc" without arguments.
    for (const auto& r : peer.requests())
        if (r.command() != "CLIENT") {
            EXPECT_EQ(r.args, std::vector<std::string>{"crdt.getovc"});
        }

    // A clock that arrives while the destination is not ready is dropped.
    peer.ovc(b);
    dst.clearRequests();
    dst.close(dst.connections().front());
    ASSERT_TRUE(loop.runUntil([&] { return gc->dstWrapper()->getState() == AW_DISCONNECTED; }));
    const size_t replies = log.count("GCMngr: on_reply from wrapper : 3, reply type");
    gc->onTimer();
    ASSERT_TRUE(loop.runUntil([&] { return log.count("GCMngr: on_reply from wrapper : 3, reply type") > replies; }));
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(dstCalls("CRDT.PROVOVC"), 0u);
}

TEST_F(GCMode, DestinationAnswersKeepOrEndTheMode) {
    struct Case {
        const char* name;
        std::string reply;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"single form, second 2", memInfoElement(2), false},
        {"single form, second 0", memInfoElement(0), false},
        {"single form, second 1", memInfoElement(1), true},
        {"single form of 7 entries, second 1", memInfoElement(1, 7), true},
        {"single form of 5 entries", memInfoElement(1, 5), false},
        {"single form, second not an integer",
         respArray({respInteger(0), respBulk("1"), respInteger(0), respInteger(0), respInteger(0), respInteger(0)}),
         false},
        {"per shard 2 and 1", perShard({memInfoElement(2), memInfoElement(1)}), true},
        {"per shard 2 and 0", perShard({memInfoElement(2), memInfoElement(0)}), false},
        {"per shard -1", perShard({memInfoElement(-1)}), true},
        {"per shard, an element of 5 entries", perShard({memInfoElement(2), memInfoElement(1, 5)}), false},
        {"per shard, an element not an array", perShard({memInfoElement(1), respInteger(1)}), false},
        {"per shard, an empty element", perShard({memInfoElement(1), emptyArray()}), false},
        {"empty array", emptyArray(), false},
        {"an integer", ":1\r\n", false},
        {"nil", "$-1\r\n", false},
        {"a status", "+OK\r\n", false},
        {"an error", "-ERR no such command\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        g_gcModeRequested = true;
        g_firstDstConnect = false;
        listener.calls = 0;
        dst.memInfo(c.reply);
        start();
        ASSERT_TRUE(loop.runUntil([&] { return dstReady(); }));
        gc->onTimer();
        ASSERT_TRUE(loop.runUntil([&] { return log.contains("GCMngr: on_reply from wrapper : 0, reply type"); }));
        EXPECT_EQ(gc->dstLatched(), !c.ends);
        EXPECT_EQ(log.contains("GCMngr: target replica is no more in peer OOM latch state"), c.ends);
        gc->onTimer();  // the exit tick when it ended: the listener deletes the GCMngr
        EXPECT_EQ(listener.calls, c.ends ? 1 : 0);
        EXPECT_EQ(gc == nullptr, c.ends);
        EXPECT_EQ(g_gcModeRequested, !c.ends);
        EXPECT_EQ(g_firstDstConnect, c.ends);
        EXPECT_EQ(log.contains("GCMngr: exit from GC mode"), c.ends);
        gc.reset();
        loop.runFor(std::chrono::milliseconds(10));
    }
    // A destination that refuses "CRDT.PROVOVC" only gets the error line per reply.
    CapturedLog log;
    dst.memInfo(kLatched);
    dst.provOvcReply("-ERR bad clock\r\n");
    FakeCrdtPeer& peer = addPeer(2);
    peer.ovc(OvcAnswer(2, 0, "1:5"));
    start();
    ASSERT_TRUE(loop.runUntil([&] { return allReady(); }));
    for (int i = 0; i < 2; ++i) gc->onTimer();
    ASSERT_TRUE(loop.runUntil([&] { return log.count("CRDT.PROVOVC command returned with an error: ERR bad clock") == 2; }));
    EXPECT_TRUE(gc->dstLatched());
    EXPECT_FALSE(gc->exited());
}

TEST_F(GCMode, WithoutReachablePeersTheDestinationIsPolledEverySecondUntilItLeavesTheLatch) {
    // Peer 1 refuses connections; peer 2 accepts them and never answers.
    FakeRespServer gone;
    ASSERT_TRUE(gone.startTcp());
    const int gonePort = gone.port();
    gone.stop();
    addSource(1, gonePort);
    FakeRespServer silent;
    ASSERT_TRUE(silent.startTcp());
    silent.stallNew(true);
    addSource(2, silent.port());
    CapturedLog log;
    start(false);  // its own one-second timer
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.runUntil([&] { return dstCalls("CRDT.MEMINFO") >= 3; }, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
    EXPECT_GE(log.count("connect to source id: 1"), 2u) << "the refused peer is tried again";
    EXPECT_TRUE(log.contains("GCMngr: on_error from wrapper : 1 status = 11"));
    EXPECT_FALSE(srcReady(2));
    EXPECT_EQ(listener.calls, 0);

    // The destination leaves the latch: the next tick ends the mode from inside the timer's own
    // callback, which deletes the GCMngr.
    dst.memInfo(kUnlatched);
    ASSERT_TRUE(loop.runUntil([&] { return listener.calls == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(gc, nullptr);
    EXPECT_FALSE(g_gcModeRequested);
    EXPECT_TRUE(g_firstDstConnect);
    EXPECT_EQ(dstCalls("CRDT.PROVOVC"), 0u);
    loop.runFor(std::chrono::milliseconds(1200));
    EXPECT_EQ(listener.calls, 1);
}

TEST_F(GCMode, StillLatchedLineAtMostEveryTenSecondsWithCountsCoveringEveryTick) {
    CapturedLog log;
    start();
    g_gcNow += 1000000;  // well past any earlier line of this site
    auto tick = [&] {
        gc->onTimer();
        g_gcNow += 1;
    };
    for (int i = 0; i < 25; ++i) tick();  // ticks at +0 .. +24
    g_gcNow += 9;                          // the next tick at +34
    tick();
    struct Line {
        long total;
        long delta;
    };
    std::vector<Line> lines;
    for (const std::string& l : log.lines()) {
        const size_t at = l.find("calls:");
        if (l.find("GCMngr: target replica is still in OOM state") == std::string::npos || at == std::string::npos)
            continue;
        Line x{};
        ASSERT_EQ(sscanf(l.c_str() + at, "calls:%ld(%ld)", &x.total, &x.delta), 2) << l;
        lines.push_back(x);
    }
    ASSERT_EQ(lines.size(), 4u) << log.contents();  // at +0, +10, +20 and +34
    long covered = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].total - lines[i - 1].total, lines[i].delta);
        covered += lines[i].delta;
    }
    EXPECT_EQ(lines[1].delta, 10);
    EXPECT_EQ(lines[2].delta, 10);
    EXPECT_EQ(lines[3].delta, 5);
    EXPECT_EQ(covered, 25) << "every tick after the first line is counted";
}

TEST_F(GCMode, DroppedConnectionsAreDeletedAtTheNextTickAndRemadeAtTheOneAfter) {
    FakeCrdtPeer& peer = addPeer(4);
    peer.ovc(OvcAnswer(4, 0, "4:1"));
    start();
    ASSERT_TRUE(loop.runUntil([&] { return allReady(); }));
    ASSERT_EQ(dst.acceptedCount(), 1u);
    ASSERT_EQ(peer.acceptedCount(), 1u);
    gc->onTimer();
    ASSERT_TRUE(loop.runUntil([&] { return dstCalls("CRDT.PROVOVC") == 1; }));

    dst.close(dst.connections().front());
    peer.close(peer.connections().front());
    ASSERT_TRUE(loop.runUntil([&] {
        return gc->dstWrapper()->getState() == AW_DISCONNECTED &&
               gc->srcWrappers().at(4)->getState() == AW_DISCONNECTED;
    }));
    gc->onTimer();  // deletes both
    EXPECT_EQ(gc->dstWrapper(), nullptr);
    EXPECT_EQ(gc->srcWrappers().at(4), nullptr);
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(dst.acceptedCount(), 1u);
    EXPECT_EQ(peer.acceptedCount(), 1u);
    gc->onTimer();  // makes new ones
    ASSERT_NE(gc->dstWrapper(), nullptr);
    ASSERT_NE(gc->srcWrappers().at(4), nullptr);
    ASSERT_TRUE(loop.runUntil([&] { return allReady(); }));
    EXPECT_EQ(dst.acceptedCount(), 2u);
    EXPECT_EQ(peer.acceptedCount(), 2u);
    const size_t meminfo = dstCalls("CRDT.MEMINFO");
    gc->onTimer();  // and the mode goes on over them
    ASSERT_TRUE(loop.runUntil([&] { return dstCalls("CRDT.PROVOVC") == 2 && dstCalls("CRDT.MEMINFO") > meminfo; }));
    EXPECT_TRUE(gc->dstLatched());

    // stop() leaves null peer entries and no timer; a later start connects again.
    gc->stop();
    EXPECT_EQ(gc->dstWrapper(), nullptr);
    EXPECT_EQ(gc->srcWrappers().at(4), nullptr);
    EXPECT_EQ(gc->timer(), nullptr);
    gc->start();
    event_del(gc->timer());
    ASSERT_TRUE(loop.runUntil([&] { return allReady(); }));
    EXPECT_EQ(dst.acceptedCount(), 3u);
    // Every connection of the mode names itself the same way.
    EXPECT_EQ(dst.requestsMatching({"CLIENT", "SETNAME", "replica_service_gc_mngr"}).size(), 3u);
    EXPECT_EQ(peer.requestsMatching({"CLIENT", "SETNAME", "replica_service_gc_mngr"}).size(), 3u);
}

// ---- The whole cycle inside the peer main manager ----

class TestPeerMainMngr : public PeerMainMngr {
public:
    TestPeerMainMngr() : PeerMainMngr(NoLoop{}) {}
    ~TestPeerMainMngr() override {
        for (MSGRecipient* c : mChildren) delete c;
        mChildren.clear();
        if (mTimer != nullptr) event_free(mTimer);
        mTimer = nullptr;
        resetConnections();
    }
};

TEST(GCModeCycle, OutOfMemoryErrorEntersTheModeAndLeavingTheLatchRestartsTheTree) {
    GlobalConfig cfg;
    TempDir cfgDir;
    GlobalConfig* saved = GlobalCTX::st_config;
    GlobalCTX::st_config = &cfg;
    ccs_uid_init(&cfg.bdb_uid, 5);
    cfg.peerReplication = true;
    cfg.crdb_config_version = 5;
    cfg.config_path = cfgDir.path();
    cfg.crdt_syncer_auto_oom_unlatch = true;
    g_firstDstConnect = true;
    g_gcModeRequested = false;
    mngr_set_clock(gcNow, gcSleep);

    FakeSyncerMaker maker;  // real peer source managers over fake shard syncers
    FakeShardSyncer::Script s;
    s.answers[ACTION_connect] = {MSG_connected};
    maker.setScript(s);

    // The peer replica: the source managers read their (single-shard) map from it, and the mode
    // asks it for its clock.
    FakeCrdtPeer peer;
    ASSERT_TRUE(peer.startTcp());
    peer.handshake();
    peer.shardList({{1, "0-16383"}});
    peer.ovc(OvcAnswer(1, 0, "1:1800,9"));
    auto a = std::make_unique<ServerAddrInfo>();
    ASSERT_EQ(a->parseUrl(("peer://127.0.0.1:" + std::to_string(peer.port())).c_str()), 1);
    a->uid = 1;
    cfg.sources[1] = std::move(a);

    FakeCrdtPeer dst;
    ASSERT_TRUE(dst.startTcp());
    ASSERT_EQ(cfg.setDestination(("redis://127.0.0.1:" + std::to_string(dst.port())).c_str()), 1);
    dst.onPrefix({"CLIENT", "SETNAME"}, "+OK\r\n");
    dst.onPrefix({"CLIENT", "KILL"}, ":0\r\n");
    dst.setReply("peer-repl-oom-latch", "+OK\r\n");
    dst.setReply("replicas", "+OK\r\n");
    dst.setReply("causal-consistency", "+OK\r\n");
    dst.getValue("supported-protocol-versions", "$3\r\n1,2\r\n");
    dst.getValue("featureset-version", ":3\r\n");
    dst.getValue("protocol-version", ":2\r\n");
    dst.getValue("stale-replica", "$2\r\nno\r\n");
    dst.memInfo(kLatched);
    dst.provOvcReply();

    CapturedLog log;
    {
        auto mngr = std::make_unique<TestPeerMainMngr>();
        SyncerThread* main = mngr->mMainThread;
        auto pump = [&](const std::function<bool()>& cond) {
            return pumpUntil(*main, cond, std::chrono::seconds(15));
        };
        event_del(mngr->mTimer);  // the test drives the restart's wait
        ASSERT_TRUE(pump([&] { return mngr->mState == st_try_full_sync; })) << syncer_state_to_name(mngr->mState);
        ASSERT_EQ(mngr->mFeaturesetVersion, 3u);
        EXPECT_EQ(dst.requestsMatching({"CLIENT", "KILL"}).size(), 1u);
        EXPECT_EQ(dst.requestsMatching({"CRDT.CONTEXT", "SET", "peer-repl-oom-latch", "no"}).size(), 1u);
        ASSERT_EQ(maker.live().size(), 1u);
        const size_t made = maker.made();

        // The shard syncer's destination answered "OOM": the alert comes with its disconnection.
        ccs_uid_t shardUid = cfg.bdb_uid;
        ccs_uid_push(&shardUid, 1);
        SyncerAlert* oom = syncer_alert_control::factory::from_error_message(
            "OOM command not allowed when used memory > 'maxmemory'.", shardUid, *cfg.sources[1]);
        ASSERT_NE(oom, nullptr);
        maker.live().front()->report(MSG_dst_disconnected, oom);
        delete oom;
        ASSERT_TRUE(pump([&] { return mngr->mState == st_timer_wait; })) << syncer_state_to_name(mngr->mState);
        EXPECT_TRUE(g_gcModeRequested);
        const size_t starting = log.count("Starting manager for source");

        // The restart enters the mode instead of re-initialising the source managers.
        MSGRecipient::postMsg(mngr.get(), MSG_timer_notification, mngr.get(), nullptr);
        ASSERT_TRUE(pump([&] { return mngr->mGCMngr != nullptr; }));
        EXPECT_TRUE(log.contains("PeerMainMngrMAIN enters to GCMode to try overcome peer OOM latch"));
        ASSERT_TRUE(pump([&] { return dst.requestsMatching({"CRDT.PROVOVC", "1", "0"}).size() >= 1; }));
        EXPECT_EQ(log.count("Starting manager for source"), starting);
        EXPECT_EQ(maker.made(), made);
        EXPECT_TRUE(maker.live().empty());
        EXPECT_EQ(mngr->mState, (uint32_t)st_clean);

        // The destination leaves the latch: the mode ends and the tree restarts with the
        // first-connect preparation.
        dst.memInfo(kUnlatched);
        ASSERT_TRUE(pump([&] { return mngr->mGCMngr == nullptr; }));
        EXPECT_FALSE(g_gcModeRequested);
        ASSERT_TRUE(pump([&] { return mngr->mState == st_try_full_sync; })) << syncer_state_to_name(mngr->mState);
        EXPECT_TRUE(log.contains("GCMngr: exit from GC mode"));
        EXPECT_EQ(log.count("Starting manager for source"), starting + 1);
        EXPECT_EQ(maker.made(), made + 1);
        EXPECT_EQ(dst.requestsMatching({"CLIENT", "KILL", "TYPE", "MASTER", "SKIPME", "YES"}).size(), 2u);
        EXPECT_EQ(dst.requestsMatching({"CRDT.CONTEXT", "SET", "peer-repl-oom-latch", "no"}).size(), 2u);
        EXPECT_FALSE(g_firstDstConnect);

        // The tree down before the manager goes (every fake shard syncer joined).
        MSGRecipient::postMsg(mngr.get(), ACTION_destruct, mngr.get(), nullptr);
        ASSERT_TRUE(pump([&] { return mngr->mState == st_timer_wait; }));
        mngr.reset();
        delete main;
    }
    mngr_set_clock(nullptr, nullptr);
    g_firstDstConnect = true;
    g_gcModeRequested = false;
    GlobalCTX::st_config = saved;
}

}  // namespace
