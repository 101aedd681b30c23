// The peer main manager on the test's thread (its loop pumped by the test) over test source
// managers whose shard syncers are fakes, with a scripted CRDT destination: the destination
// preparation at the first connect and at later ones, the replicas value and its fallback, the
// kill answers through the proxy, the stale check, the consistency vote as a table, the alert
// garbage-collection mode takes, and the detailed report stored in a real store.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <event2/event.h>

#include "core/GlobalCTX.h"
#include "managers/PeerMainMngr.h"
#include "managers/mngr_globals.h"
#include "runtime/msg_str.h"
#include "runtime/syncer_thread.h"
#include "servers/AsyncCcsWrapper.h"
#include "servers/SyncerAlert.h"
#include "tests/servers/store_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/fake_parent.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_src_mngr.h"

using namespace testsupport;

namespace {

// The peer main manager without its own loop: the test pumps the loop of the test thread.
class TestPeerMainMngr : public PeerMainMngr {
public:
    // Passing NoLoop{} leaves the loop to the test, so messages posted to the manager wait in its
    // queue until pump() or pumpQueued() runs.
    TestPeerMainMngr() : PeerMainMngr(NoLoop{}) {}
    // Frees by hand what the manager holds: children, timer event, asynchronous store connection,
    // destination connections and store context. Pointers freed here are set to null because the
    // base destructor runs after this body and must not meet a dangling one.
    ~TestPeerMainMngr() override {
        for (MSGRecipient* c : mChildren) delete c;
        mChildren.clear();
        if (mTimer != nullptr) event_free(mTimer);
        mTimer = nullptr;
        delete mCcsAsyncConn;
        mCcsAsyncConn = nullptr;
        resetConnections();
        // Withdraws the published store connection before the context below is freed, so that
        // nothing can fetch it in between.
        mngr_publish_ccs_connection(nullptr);
        if (mCcsCtx != nullptr) redisFree(mCcsCtx);
        mCcsCtx = nullptr;
    }
    // The id is recorded before the base class handles the message, so ids keeps the order of
    // arrival even when handling one message leads to others.
    void processMsg(MSG_msg_t& msg) override {
        ids.push_back(msg.msg);
        PeerMainMngr::processMsg(msg);
    }
    std::vector<uint32_t> ids;
};

// Members are destroyed in reverse order of declaration, so the manager goes before the servers,
// the maker and the configuration it works with. TearDown() normally drops it earlier still.
class PeerMain : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration is reached through a process-wide pointer, so the previous one is kept
        // and put back in TearDown(). The swap has to come before a manager is built or
        // replicasValue() is called.
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        // The uid 5 set here is the leading 5 in the expected replicas values, such as "5:1", and
        // the suffix of the store key syncer_state:5.
        ccs_uid_init(&cfg.bdb_uid, 5);
        cfg.peerReplication = true;
        cfg.crdb_config_version = 5;
        cfg.config_path = cfgDir.path();
        // Both flags are process-wide and outlive a test. Without the reset, a test that connected
        // earlier would leave g_firstDstConnect false, and the next one would see neither the kill
        // nor the latch command.
        g_firstDstConnect = true;
        g_gcModeRequested = false;
        // The call returns the maker it replaces, which TearDown() reinstates. From here on the
        // peer sources are TestSrcMngr objects, which the static_casts further down rely on.
        mSavedMaker = setSrcMngrMaker(true, TestSrcMngr::make);
        FakeShardSyncer::Script s;
        // Connecting is the one action with a scripted answer. The shards therefore connect by
        // themselves, while a full synchronisation gets no reply, and the tree comes to rest in
        // st_try_full_sync, where most tests take over.
        s.answers[ACTION_connect] = {MSG_connected};
        maker.setScript(s);
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(dst.startTcp());
        // The port is known once startTcp() has run, so the destination address can't be set
        // earlier.
        ASSERT_EQ(cfg.setDestination(("redis://127.0.0.1:" + std::to_string(dst.port())).c_str()), 1);
        // These replies describe a healthy destination that accepts each setting and is not stale.
        // A test changes one aspect by scripting the same key again before it starts the manager.
        dst.onPrefix({"CLIENT", "SETNAME"}, "+OK\r\n");
        dst.onPrefix({"CLIENT", "KILL"}, ":2\r\n");
        dst.setReply("peer-repl-oom-latch", "+OK\r\n");
        dst.setReply("replicas", "+OK\r\n");
        dst.setReply("causal-consistency", "+OK\r\n");
        dst.setReply("STALE-REPLICA", "+OK\r\n");
        dst.getValue("supported-protocol-versions", "$3\r\n1,2\r\n");
        dst.getValue("featureset-version", ":3\r\n");
        dst.getValue("protocol-version", ":2\r\n");
        // With "no" the start goes on to st_try_full_sync. AStaleDestinationStartsTheVote
        // overrides this value with "yes" to stop at the vote instead.
        dst.getValue("stale-replica", "$2\r\nno\r\n");
    }
    void TearDown() override {
        // The manager goes first, while the fixture's configuration and maker are still installed.
        // Restoring the globals earlier would let the teardown run against another configuration.
        dropManager();
        setSrcMngrMaker(true, mSavedMaker);
        g_firstDstConnect = true;
        g_gcModeRequested = false;
        GlobalCTX::st_config = mSavedConfig;
    }
    // Tears the tree down (every fake shard syncer joined) and deletes the manager and its thread.
    void dropManager() {
        // With no manager this does nothing, so a test may call it itself and TearDown() can still
        // call it again.
        if (!mngr) return;
        // A tree whose sources hold no shard syncers has nothing left to join, as after a failed
        // start that already tore itself down. Otherwise the orderly destruct has to finish before
        // the objects are deleted.
        if (hasSyncers()) {
            MSGRecipient::postMsg(mngr.get(), ACTION_destruct, mngr.get(), nullptr);
            pump([&] { return mngr->mState == st_timer_wait; });
        }
        // The thread pointer is read first because it lives in the manager. The manager is deleted
        // before the thread, since its destructor still frees a timer event.
        SyncerThread* main = mngr->mMainThread;
        mngr.reset();
        delete main;
        // Clearing the sources and setting the flags back lets one test build several managers in
        // turn. The vote table does so for each case, and each new manager again counts as a first
        // connect.
        cfg.sources.clear();
        g_firstDstConnect = true;
        g_gcModeRequested = false;
    }
    // Accepts both states, because a pump may stop while the tree is still being destructed or
    // after it has already moved on to waiting.
    bool torn() { return mngr->mState == st_destructing || mngr->mState == st_timer_wait; }
    bool hasSyncers() {
        for (MSGRecipient* c : mngr->mChildren)
            if (!static_cast<BaseSrcMngr*>(c)->mChildren.empty()) return true;
        return false;
    }
    // All sources point at the same fake server and differ in their uid alone. The tests call this
    // before the manager is built.
    void addSources(std::vector<uint32_t> uids) {
        for (uint32_t uid : uids) {
            auto a = std::make_unique<ServerAddrInfo>();
            ASSERT_EQ(a->parseUrl(("peer://127.0.0.1:" + std::to_string(src.port())).c_str()), 1);
            a->uid = uid;
            cfg.sources[uid] = std::move(a);
        }
    }
    // Runs the manager's loop until the condition holds, for at most ten seconds, and returns
    // whether it did. Conditions are evaluated on the test's own thread, so they can read the
    // manager's fields directly.
    bool pump(const std::function<bool()>& cond) {
        return pumpUntil(*mngr->mMainThread, cond, std::chrono::seconds(10));
    }
    // Builds the manager (its timer stopped) and runs it until the state is `state`.
    void start(uint32_t state) {
        mngr = std::make_unique<TestPeerMainMngr>();
        // Removing the event keeps a timer tick from moving the state machine between two checks;
        // tests post MSG_timer_notification themselves. The event stays allocated, so the
        // destructor can still free it.
        event_del(mngr->mTimer);
        ASSERT_TRUE(pump([&] { return mngr->mState == state; })) << syncer_state_to_name(mngr->mState);
    }
    // Matches on the leading words of a request and counts over the whole life of the fake
    // destination, across restarts and managers. Compare differences when a test connects more
    // than once.
    size_t dstCalls(const std::vector<std::string>& prefix) { return dst.requestsMatching(prefix).size(); }
    // Restarts the tree and runs it until the state is `state` again.
    void restart(uint32_t state) {
        // The destruct has to reach st_timer_wait before the notification is posted, because that
        // notification stands in for the timer start() removed and begins the next attempt.
        MSGRecipient::postMsg(mngr.get(), ACTION_destruct, mngr.get(), nullptr);
        ASSERT_TRUE(pump([&] { return mngr->mState == st_timer_wait; }));
        MSGRecipient::postMsg(mngr.get(), MSG_timer_notification, mngr.get(), nullptr);
        ASSERT_TRUE(pump([&] { return mngr->mState == state; })) << syncer_state_to_name(mngr->mState);
    }

    GlobalConfig cfg;
    TempDir cfgDir;
    FakeSyncerMaker maker;
    RedisServer src;
    FakeCrdtPeer dst;
    std::unique_ptr<TestPeerMainMngr> mngr;

private:
    GlobalConfig* mSavedConfig = nullptr;
    SrcMngrMaker mSavedMaker = nullptr;
};

TEST_F(PeerMain, ReplicasValue) {
    struct Case {
        std::vector<uint32_t> sources;
        std::vector<uint32_t> ghosts;
        const char* value;
    };
    // The value is the own uid, a colon and the sources joined by commas; a second colon and the
    // ghosts follow if there are ghosts. Sources 1, 2, 4 with ghost 3 give "5:1,2,4:3". With no
    // sources and ghosts 3 and 7 the middle part stays empty, "5::3,7", while with neither the
    // result is "5:".
    for (const Case& c : {Case{{1, 2, 4}, {3}, "5:1,2,4:3"}, Case{{}, {}, "5:"}, Case{{}, {3, 7}, "5::3,7"},
                          Case{{2}, {}, "5:2"}}) {
        cfg.sources.clear();
        addSources(c.sources);
        cfg.crdt_ghost_replica_ids = c.ghosts;
        // No manager is built: the function is static and works from the configuration SetUp()
        // installed.
        EXPECT_EQ(PeerMainMngr::replicasValue(), c.value);
    }
}

TEST_F(PeerMain, FirstConnectKillsAndUnlatchesLaterConnectsDoNotUntilGarbageCollectionEnds) {
    addSources({1, 2, 4});
    cfg.crdt_ghost_replica_ids = {3};
    // One start covers the whole first preparation. The checks below count the commands the
    // destination received, so a step that was repeated would show as well as one that was left
    // out.
    start(st_try_full_sync);
    EXPECT_STREQ(mngr->mName, "PeerMainMngrMAIN");
    EXPECT_EQ(dstCalls({"CLIENT", "KILL", "TYPE", "MASTER", "SKIPME", "YES"}), 1u);
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "peer-repl-oom-latch", "no"}), 1u);
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "replicas", "5:1,2,4:3"}), 1u);
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "causal-consistency", "no"}), 1u);
    // The connect clears this flag, which is what makes later connects skip the kill and the latch
    // command.
    EXPECT_FALSE(g_firstDstConnect);
    EXPECT_EQ(mngr->mFeaturesetVersion, 3u);
    EXPECT_EQ(mngr->mProtocolVersion, 2u);
    // The destination sent the text "1,2", which has been split into numbers.
    EXPECT_EQ(mngr->mSupportedProtocolVersion, (std::set<uint32_t>{1, 2}));
    // The source managers got the versions with ACTION_connect and passed them on.
    FakeShardSyncer* s1 = maker.find(mngr->mChildren[0], 1);
    // A fatal check, because the loop below dereferences the pointer.
    ASSERT_NE(s1, nullptr);
    bool withInfo = false;
    // Looks through all received messages, as the connect order need not be the first. It counts
    // when the protocols attachment came with it.
    for (const auto& r : s1->received())
        withInfo = withInfo || (r.msg == ACTION_connect && r.attachmentType == MSG_INFO_PROTOCOLS);
    EXPECT_TRUE(withInfo);
    EXPECT_FALSE(mngr->mDstStale);
    EXPECT_EQ(mngr->mWaitSec, 1u);

    restart(st_try_full_sync);
    // The counts are cumulative: still 1 means that the second connect sent no kill. The replicas
    // value, by contrast, goes out at each connect and has reached 2.
    EXPECT_EQ(dstCalls({"CLIENT", "KILL"}), 1u) << "later connects do not kill";
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "peer-repl-oom-latch"}), 1u);
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "replicas"}), 2u);

    // Garbage-collection mode ended: the next connect kills and unlatches again.
    MSGRecipient::postMsg(mngr.get(), ACTION_destruct, mngr.get(), nullptr);
    ASSERT_TRUE(pump([&] { return mngr->mState == st_timer_wait; }));
    // Unlike restart(), the test posts no timer notification here. After this call the next
    // connect is treated as a first one again, so both counts rise from 1 to 2.
    mngr->onGCModeFinished();
    ASSERT_TRUE(pump([&] { return mngr->mState == st_try_full_sync; }));
    EXPECT_EQ(dstCalls({"CLIENT", "KILL"}), 2u);
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "peer-repl-oom-latch"}), 2u);
}

TEST_F(PeerMain, ReplicasFallBackToConfigAndKillAnswersThroughTheProxy) {
    addSources({1});
    dst.setReply("replicas", "-ERR unknown setting\r\n");
    // The extra true scripts the reply to the CRDT.CONFIG form; the line above scripts the
    // CRDT.CONTEXT form. Here the first is refused and the fallback accepted.
    dst.setReply("replicas", "+OK\r\n", true);
    CapturedLog log;
    start(st_try_full_sync);
    // The refused CRDT.CONTEXT command is sent three times before the manager changes to
    // CRDT.CONFIG, which then needs a single request.
    EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "replicas", "5:1"}), 3u) << "an error reply costs an attempt";
    EXPECT_EQ(dstCalls({"CRDT.CONFIG", "SET", "replicas", "5:1"}), 1u);
    EXPECT_TRUE(log.contains("will try with CRDT.CONFIG SET."));
    EXPECT_TRUE(log.contains("'CRDT.CONFIG SET replicas 5:1' replied 'OK'"));

    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        const char* line;
    };
    // A plain integer is the number of killed connections. Through the proxy the answer is an
    // array with an integer per shard, which is added up: 1 and 4 give #5. One element that is not
    // an integer fails the whole answer, even though the other could be counted.
    for (const Case& c : {Case{"one integer", ":3\r\n", true, "old syncer connections (#3) were killed successfully"},
                          Case{"one per shard", "*2\r\n:1\r\n:4\r\n", true, "old syncer connections (#5) were killed"},
                          Case{"error", "-ERR no\r\n", false, "failed to kill old syncer connections"},
                          Case{"array with a text", "*2\r\n:1\r\n+OK\r\n", false, "failed to kill old syncer"}}) {
        SCOPED_TRACE(c.name);
        dst.onPrefix({"CLIENT", "KILL"}, c.reply);
        // Connects anew for each case, because a failed kill drops the destination connection and
        // leaves mDstCtx null.
        ASSERT_TRUE(mngr->connectToDst(BaseMainMngr::DST_CLIENT_NAME, &mngr->mDstCtx));
        // The error list grows across the cases, so the check compares with the size just before
        // the call: a failure adds exactly one entry, a success none.
        const size_t entries = mngr->mErrors.list.size();
        EXPECT_EQ(mngr->dstReplicaKillSyncerClients(), c.ok);
        EXPECT_TRUE(log.contains(c.line)) << log.contents();
        EXPECT_EQ(mngr->mDstCtx == nullptr, !c.ok);
        EXPECT_EQ(mngr->mErrors.list.size(), entries + (c.ok ? 0 : 1));
    }
    dropManager();  // the shard syncers' threads end before the captured log
}

TEST_F(PeerMain, ReplicaConfigFailureRestartsTheTree) {
    addSources({1});
    // Both forms of the command are refused, so the fallback can't rescue the start and the
    // failure has to reach the caller.
    dst.setReply("replicas", "-ERR no\r\n");
    dst.setReply("replicas", "-ERR no\r\n", true);
    CapturedLog log;
    mngr = std::make_unique<TestPeerMainMngr>();
    event_del(mngr->mTimer);
    // A failed preparation ends in st_timer_wait, where the tree waits for its next attempt. The
    // destination connection must be gone by then, so that the attempt starts with a new one.
    ASSERT_TRUE(pump([&] { return mngr->mState == st_timer_wait; }));
    EXPECT_TRUE(log.contains("replica-config failed"));
    EXPECT_TRUE(log.contains("postConnectToDest failed"));
    EXPECT_EQ(mngr->mDstCtx, nullptr);
    dropManager();
}

// ---- The stale check and the vote ----

class PeerMainVote : public PeerMain {
protected:
    // Two source managers; the destination connected; the vote under way.
    void voting() {
        // Sets the vote up by hand on a tree started normally, rather than through a stale
        // destination, so that the table controls each input. It builds a new manager, so a loop
        // has to call dropManager() between two uses.
        addSources({1, 2});
        start(st_try_full_sync);
        // The outcome of a vote may send the unlatch command, so the destination connection has to
        // be open before the first answer.
        ASSERT_TRUE(mngr->connectToDst(BaseMainMngr::DST_CLIENT_NAME, &mngr->mDstCtx));
        mngr->setState(st_verify_stale_replica);
        // The answers collected so far are dropped and the flag is set by hand, because the
        // destination said "no" during start(). A case that expects mDstStale true therefore
        // expects it to be left untouched.
        mngr->mConsistencyAggr.clear();
        mngr->mDstStale = true;
        mngr->ids.clear();
    }
    // Posts one source's answer in that source's name and drains the queue before returning.
    // Answers are thus handled one by one in table order, and the local text is still alive while
    // they are.
    void answer(size_t source, const char* text) {
        MSG_str a(text);
        MSGRecipient::postMsg(mngr.get(), MSG_consistent_answer, mngr->mChildren[source], &a);
        pump([&] { return mngr->mMainThread->queueCount() == 0; });
        pumpQueued(*mngr->mMainThread);
    }
};

TEST_F(PeerMainVote, AStaleDestinationStartsTheVote) {
    addSources({1, 2});
    dst.getValue("stale-replica", "$3\r\nyes\r\n");
    dst.ovc(OvcAnswer(3, 0, "1:1800,9"));
    CapturedLog log;
    // With the destination reporting "yes", the start stops at the vote and does not go on to a
    // synchronisation.
    start(st_verify_stale_replica);
    EXPECT_TRUE(mngr->mDstStale);
    EXPECT_TRUE(log.contains("Dest bdb is stale, therefore we reset psync info to prevent data loss"));
    // The destination's clock is read once for the whole vote, although two sources are asked.
    EXPECT_EQ(dstCalls({"crdt.getovc"}), 1u);
    // Without the destination's clock the tree restarts.
    dst.ovcReply("-ERR no\r\n");
    MSGRecipient::postMsg(mngr.get(), ACTION_destruct, mngr.get(), nullptr);
    ASSERT_TRUE(pump([&] { return mngr->mState == st_timer_wait; }));
    MSGRecipient::postMsg(mngr.get(), MSG_timer_notification, mngr.get(), nullptr);
    ASSERT_TRUE(pump([&] { return mngr->mState == st_destructing || mngr->mState == st_timer_wait; }));
    EXPECT_GE(mngr->mErrors.list.size(), 1u);
    dropManager();
}

TEST_F(PeerMainVote, Answers) {
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, const char*>> answers;
        uint32_t state;    // after the answers
        bool stale;        // mDstStale after them
        size_t unlatches;  // "CRDT.CONTEXT SET STALE-REPLICA no" sent
    };
    // The vote is complete when both sources have answered, and the destination is unlatched if
    // both texts are exactly "CONSISTENT". Another letter case or a trailing blank counts as not
    // consistent. The tree then goes on to a full synchronisation with the stale flag kept. A
    // second answer from the same source, or one after the vote has closed, tears the tree down.
    const std::vector<Case> cases = {
        {"all consistent", {{0, "CONSISTENT"}, {1, "CONSISTENT"}}, st_try_full_sync, false, 1},
        {"one stale", {{0, "CONSISTENT"}, {1, "STALE"}}, st_try_full_sync, true, 0},
        {"letter case", {{0, "consistent"}, {1, "CONSISTENT"}}, st_try_full_sync, true, 0},
        {"trailing blank", {{0, "CONSISTENT "}, {1, "CONSISTENT"}}, st_try_full_sync, true, 0},
        {"twice from one source", {{0, "CONSISTENT"}, {0, "CONSISTENT"}}, st_destructing, true, 0},
        {"late answer", {{0, "CONSISTENT"}, {1, "STALE"}, {0, "CONSISTENT"}}, st_destructing, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        voting();
        // Taken after voting(), so that the difference below holds the commands caused by the
        // answers alone.
        const size_t before = dstCalls({"CRDT.CONTEXT", "SET", "STALE-REPLICA", "no"});
        for (const auto& [src, text] : c.answers) answer(src, text);
        if (c.state == st_destructing) {
            EXPECT_TRUE(pump([&] { return torn(); })) << syncer_state_to_name(mngr->mState);
        } else {
            // The result is ignored on purpose: the check that follows reports the state actually
            // reached by name.
            pump([&] { return mngr->mState == c.state; });
            EXPECT_EQ(mngr->mState, c.state) << syncer_state_to_name(mngr->mState);
        }
        EXPECT_EQ(mngr->mDstStale, c.stale);
        EXPECT_EQ(dstCalls({"CRDT.CONTEXT", "SET", "STALE-REPLICA", "no"}) - before, c.unlatches);
        dropManager();
    }
}

TEST_F(PeerMainVote, AConsistentVoteWithPositionsTakesThePartialPath) {
    voting();
    // The partial path needs the mark on the manager as well as on a source. One source has
    // positions and the other has none, so that the two ways can be told apart after one vote.
    mngr->mHavePsyncInfo = true;
    auto* withPositions = static_cast<TestSrcMngr*>(mngr->mChildren[0]);
    auto* without = static_cast<TestSrcMngr*>(mngr->mChildren[1]);
    withPositions->mHavePsyncInfo = true;
    without->mHavePsyncInfo = false;
    answer(0, "CONSISTENT");
    answer(1, "CONSISTENT");
    // The manager enters st_in_rdb because the two sources proceed differently: the first is
    // ordered to try its positions, the second goes straight to a full synchronisation without
    // ever getting that order.
    EXPECT_EQ(mngr->mState, (uint32_t)st_in_rdb);
    EXPECT_FALSE(mngr->mDstStale);
    auto has = [](const TestSrcMngr* m, uint32_t id) {
        return std::find(m->handled.begin(), m->handled.end(), id) != m->handled.end();
    };
    EXPECT_TRUE(has(withPositions, ACTION_try_psync));
    EXPECT_FALSE(has(without, ACTION_try_psync));
    EXPECT_EQ(without->mState, (uint32_t)st_try_full_sync);
}

TEST_F(PeerMainVote, StaleStaysUntilEverySourceFeedsAndAFailedUnlatchRestarts) {
    voting();
    // One answer other than CONSISTENT is enough to send the tree into a full synchronisation with
    // the flag still set.
    answer(0, "STALE");
    answer(1, "CONSISTENT");
    ASSERT_TRUE(pump([&] { return mngr->mState == st_try_full_sync; }));
    EXPECT_TRUE(mngr->mDstStale);
    // The first source feeding is not enough, since the data of the second is still missing. The
    // flag falls when the last source feeds and the manager reaches st_in_sync.
    MSGRecipient::postMsg(mngr.get(), MSG_feeding, mngr->mChildren[0], nullptr);
    pumpQueued(*mngr->mMainThread);
    EXPECT_TRUE(mngr->mDstStale);
    MSGRecipient::postMsg(mngr.get(), MSG_feeding, mngr->mChildren[1], nullptr);
    ASSERT_TRUE(pump([&] { return mngr->mState == st_in_sync; }));
    EXPECT_FALSE(mngr->mDstStale);
    // The table written to the store has to follow the flag, so it is filled after the flag was
    // cleared.
    mngr->updateCCSTable("1700000000", false);
    EXPECT_EQ(mngr->mCcsTable.fields["stale_status"], "false");

    // All consistent, but the destination refuses the unlatch: the tree restarts.
    dropManager();
    dst.setReply("STALE-REPLICA", "-ERR no\r\n");
    CapturedLog log;
    // The log was opened while no manager existed, and the drop at the end of the test joins the
    // new syncer threads before it closes.
    voting();
    answer(0, "CONSISTENT");
    answer(1, "CONSISTENT");
    // Both sources agree, yet the refused command means that the destination would stay latched.
    // The manager therefore gives up the connection and restarts instead of going on.
    ASSERT_TRUE(pump([&] { return mngr->mState == st_destructing || mngr->mState == st_timer_wait; }));
    EXPECT_TRUE(log.contains("connot unlatch stale replica and continue, would try again"));
    EXPECT_TRUE(log.contains("peer-repl-stale-replica-latch failed"));
    EXPECT_EQ(mngr->mDstCtx, nullptr);
    dropManager();
}

// ---- Alerts and the stored report ----

TEST_F(PeerMain, OutOfMemoryAlertRequestsGarbageCollectionWithFeaturesetThree) {
    addSources({1});
    start(st_try_full_sync);
    SyncerAlert* oom = syncer_alert_control::factory::oom_error();
    struct Case {
        uint32_t featureset;
        bool unlatch;
        bool recover;
    };
    // Recovery needs featureset version 3 and the configuration switch together. Version 2 with
    // the switch on fails, and so does version 3 with it off.
    for (const Case& c : {Case{3, true, true}, Case{2, true, false}, Case{3, false, false}}) {
        mngr->mFeaturesetVersion = c.featureset;
        cfg.crdt_syncer_auto_oom_unlatch = c.unlatch;
        EXPECT_EQ(mngr->canRecoverByGCMode(oom), c.recover);
    }
    // The last case left the switch off, so both conditions are restored before the alert travels
    // the real way, through the manager's queue.
    cfg.crdt_syncer_auto_oom_unlatch = true;
    mngr->mFeaturesetVersion = 3;
    MSGRecipient::postMsg(mngr.get(), MSG_alert, mngr.get(), oom);
    delete oom;
    ASSERT_TRUE(pump([&] { return g_gcModeRequested; }));
}

TEST_F(PeerMain, DetailedReportInTheStore) {
    TempDir dir;
    // The store asks for a password, and the manager finds it in this file under config_path. Both
    // must be in place before the manager starts.
    ASSERT_TRUE(dir.write("ccs-auth.conf", std::string("requirepass ") + storefixture::kStorePassword + "\n"));
    cfg.config_path = dir.path();
    std::unique_ptr<RedisServer> store(storefixture::startStore());
    cfg.ccsLog = true;
    cfg.ccs_unix_sock_path = store->unixPath();
    addSources({1});
    start(st_try_full_sync);
    Json::Value report;
    mngr->fillDetailedReport(report);
    EXPECT_TRUE(report["mDstStale"].isBool());
    // A recognisable time is put in so that the check below can show it is blanked on the way to
    // the store.
    report["TimeFormatted"] = "2026-01-01 00:00:00";
    mngr->WriteDetailedReportToCCS(report);
    // Read back over the fixture's own connection, so the check sees what was really stored.
    RespReply r = store->command({"GET", "syncer_state:5"});
    ASSERT_FALSE(r.isError()) << r.describe();
    Json::Value stored;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(r.str, stored)) << r.str;
    ASSERT_TRUE(stored.isObject());
    EXPECT_EQ(stored["TimeFormatted"].asString(), "");
    EXPECT_EQ(stored["mDstStale"].asBool(), false);
    // The stored text has to end with the closing brace, so a line break appended by a JSON writer
    // would fail here.
    EXPECT_EQ(r.str.back(), '}');
}

}  // namespace
