// The main manager's status side on a thread of its own, over replica-of source managers whose
// shard syncers are fakes: the status rule, the transactions into a real store (redis-server on a
// unix socket with requirepass, where the alert scripts run), a scripted store for refused
// commands and held connections, the validation and removal of stored positions, the reset of
// alerts an earlier run left on, the exit on a top-priority error, the gauges, and the JSON report
// file. The timer is stopped after start-up: each test drives the ticks itself.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>

#include "core/GlobalCTX.h"
#include "managers/ReplicaSrcMngr.h"
#include "managers/mngr_globals.h"
#include "servers/AsyncCcsWrapper.h"
#include "servers/ReplyHolder.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"
#include "servers/ccs_access.h"
#include "tests/managers/srcmngr_fixture.h"
#include "tests/servers/store_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/store_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_main_mngr.h"
#include "tests/support/udp_listener.h"
#include "tests/support/wait.h"

using namespace testsupport;

namespace {

// Atomic because the test thread reads and resets it while the manager's thread reads and advances
// it through the two functions below.
std::atomic<int64_t> s_clock{2000000};
int64_t clockNow() { return s_clock.load(); }
// Advances the fake time instead of blocking, so a sleep made through this hook costs no real
// time, yet the next clockNow() shows it as passed.
void clockSleep(uint32_t secs) { s_clock += secs; }

std::string url(const std::string& host, int port) { return "redis://" + host + ":" + std::to_string(port); }

// "calls" of one command in the store's INFO commandstats (0 when it never ran).
long long calls(RedisServer& store, const std::string& command) {
    RespReply r = store.command({"INFO", "commandstats"});
    // The ":calls=" tail keeps a command from matching a longer one: "hset" does not hit
    // "cmdstat_hsetnx:calls=". The number is parsed up to the first non-digit, so
    // "cmdstat_exec:calls=3,usec=40" gives 3.
    const std::string tag = "cmdstat_" + command + ":calls=";
    size_t at = r.str.find(tag);
    return at == std::string::npos ? 0 : std::stoll(r.str.substr(at + tag.size()));
}

// The configuration, the clock, the makers and the manager; servers come with the subclasses. No
// thread of its own, so that a death test may fork.
class StoreWritesBase : public ::testing::Test {
protected:
    // Nothing is launched here. Subclasses and tests go on filling cfg, which the manager reads
    // through GlobalCTX::st_config, so all settings must be in place before start().
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        // This 5 is the database uid in the row and alert keys the tests expect, such as
        // "replica_src:5:1" for source 1. StoreRows is built with the same number.
        ccs_uid_init(&cfg.bdb_uid, 5);
        cfg.config_path = cfgDir.path();  // no ccs-auth.conf unless a test writes one
        s_clock = 2000000;
        mngr_set_clock(clockNow, clockSleep);
        // The setter hands back the maker that was installed before, which TearDown puts back so
        // that later tests in the process are unaffected.
        mSavedMaker = setSrcMngrMaker(false, ReplicaSrcMngr::make);
    }
    void TearDown() override {
        // The manager goes first: its thread uses the configuration, the clock and the maker that
        // the next lines take away. In the death test the parent process never launches one, so
        // this also runs with a null manager and a thread that was never started.
        TestMainMngr::stop(mngr, &thread);
        mngr = nullptr;
        setSrcMngrMaker(false, mSavedMaker);
        mngr_set_clock(nullptr, nullptr);
        // The metrics context belongs to the port of one test.
        delete GlobalCTX::st_dogstatsd;
        GlobalCTX::st_dogstatsd = nullptr;
        GlobalCTX::st_config = mSavedConfig;
    }

    // A failed ASSERT here leaves only this helper; the calling test carries on without the
    // source. The map takes ownership of the address.
    void addSource(uint32_t uid, const std::string& u) {
        auto a = std::make_unique<ServerAddrInfo>();
        ASSERT_EQ(a->parseUrl(u.c_str()), 1);
        if (std::string(a->psw) == "-") a->psw[0] = '\0';
        a->uid = uid;
        cfg.sources[uid] = std::move(a);
    }
    void useStore(const std::string& path) {
        cfg.ccsLog = true;
        cfg.ccs_unix_sock_path = path;
    }
    // Starts the manager, stops its timer and waits until the tree has connected (the store reads
    // of the connect are behind it).
    void start() {
        // Sources, store path and gauge port have to be configured before this point.
        mngr = TestMainMngr::launch(&thread);
        ASSERT_NE(mngr, nullptr);
        // The timer belongs to the manager's event loop, so it is removed on that thread. From
        // here on, onTimer() runs only when a test calls tick().
        mngr->call([this] { event_del(mngr->mTimer); });
        ASSERT_TRUE(waitFor([&] { return mngr->count(ACTION_connect) > 0; }, std::chrono::seconds(20)));
    }
    void tick() {
        // call() returns once the function has run on the manager's thread, so the tick itself is
        // complete when tick() returns. Writes it queued on the asynchronous store connection may
        // still be under way, which is why tests wait for their effects.
        mngr->call([this] { mngr->onTimer(); });
    }
    std::vector<MSGRecipient*> sources() {
        std::vector<MSGRecipient*> out;
        // The list is copied on the manager's thread; the recipients in it still belong to the
        // manager and must not be used after it stops.
        mngr->call([&] { out = mngr->mChildren; });
        return out;
    }
    // The two arguments count differently: source is a zero-based position among the manager's
    // children, shard is a shard uid that starts at 1. fake(1, 1) is therefore the first shard of
    // the second source.
    FakeShardSyncer* fake(size_t source, uint32_t shard) { return maker.find(sources().at(source), shard); }
    std::string field(const std::string& name) {
        std::string v;
        // Checking count() first keeps operator[] from inserting an absent field, and "<missing>"
        // tells an absent field from one that is present but empty.
        mngr->call([&] { v = mngr->mCcsTable.fields.count(name) ? mngr->mCcsTable.fields[name] : "<missing>"; });
        return v;
    }

    GlobalConfig cfg;
    TempDir cfgDir;
    FakeSyncerMaker maker;
    TestMainMngr* mngr = nullptr;
    std::thread thread;

private:
    GlobalConfig* mSavedConfig = nullptr;
    SrcMngrMaker mSavedMaker = nullptr;
};

// With a real source server that is also the destination.
class StoreWritesTest : public StoreWritesBase {
protected:
    void SetUp() override {
        StoreWritesBase::SetUp();
        ASSERT_TRUE(src.start());
        ASSERT_EQ(cfg.setDestination(url(src.host(), src.port()).c_str()), 1);
    }
    void addSources(uint32_t n) {
        // The sources differ only in uid: they all point at the one server, which is also the
        // destination.
        for (uint32_t uid = 1; uid <= n; ++uid) addSource(uid, url(src.host(), src.port()));
    }

    CapturedLog log;
    RedisServer src;
};

// ---- The status rule and the error fields ----

TEST_F(StoreWritesTest, StatusRuleOverTheGroupSets) {
    // Three sources, because each case below places exactly three children.
    addSources(3);
    start();
    mngr->call([&] { mngr->updateCCSTable("0", false); });
    EXPECT_EQ(field("last_error"), "");
    EXPECT_EQ(field("internal_error"), "");
    // The values index the target array below, so both must keep the same order.
    enum G { F, RF, RR, C, E };  // feeding, RDB transfer, RDB ready, connected, established only
    struct Case {
        const char* name;
        bool gradual;
        // One entry per source: entry i names the set that child i is moved to.
        std::vector<G> sets;
        const char* row;      // updateCCSTable
        const char* refresh;  // refreshReflectedState (RDB-ready not counted)
    };
    // The cases turn on whether the counted sets add up to all three sources. With one feeding,
    // one RDB ready and one RDB transfer, the row counts 3 of 3 and says "syncing", while the
    // refresh leaves out the RDB-ready one, counts 2 of 3 and says "out-of-sync". In the gradual
    // state connected sources count too, provided at least one is feeding: 1 + 2 makes 3, but
    // three connected and none feeding stay "out-of-sync".
    const std::vector<Case> cases = {
        {"all feeding", false, {F, F, F}, "in-sync", "in-sync"},
        {"feeding and RDB transfers", false, {F, RF, RF}, "syncing", "syncing"},
        {"feeding and connected", false, {F, C, C}, "out-of-sync", "out-of-sync"},
        {"an RDB ready counts in the row only", false, {F, RR, RF}, "syncing", "out-of-sync"},
        {"gradual: one feeding, two connected", true, {F, C, C}, "syncing", "syncing"},
        {"gradual: all connected", true, {C, C, C}, "out-of-sync", "out-of-sync"},
        {"gradual: one not connected", true, {F, C, E}, "out-of-sync", "out-of-sync"},
    };
    for (const Case& c : cases) {
        std::string row, refresh;
        // The whole case runs in one call, so no other work on the manager's thread can move a
        // child or change the state between the set-up and the two readings.
        mngr->call([&] {
            const uint32_t saved = mngr->mState;
            if (c.gradual) mngr->mState = st_gradual_src;
            RecipientSet* target[] = {&mngr->mFeedingSet, &mngr->mRdbFeedingSet, &mngr->mRdbReadySet,
                                      &mngr->mConnectedSet, &mngr->mEstablishedSet};
            for (size_t i = 0; i < c.sets.size(); ++i) RecipientsMngr::moveToSet(mngr->mChildren[i], target[c.sets[i]]);
            mngr->refreshReflectedState("1");
            // Both methods write the same "status" field, so the refresh's answer has to be taken
            // before updateCCSTable overwrites it.
            refresh = mngr->mCcsTable.fields["status"];
            mngr->updateCCSTable("1", false);
            row = mngr->mCcsTable.fields["status"];
            mngr->mState = saved;
        });
        EXPECT_EQ(row, c.row) << c.name;
        EXPECT_EQ(refresh, c.refresh) << c.name;
    }
    // An error on one shard of the second source has to surface in the main row: the entry's first
    // text becomes last_error and its second internal_error.
    fake(1, 1)->setTopError(SyncerErrors::Entry(10, 2, "connection-error", "cannot connect to src"));
    mngr->call([&] { mngr->updateCCSTable("2", false); });
    EXPECT_EQ(field("last_error"), "connection-error");
    EXPECT_EQ(field("internal_error"), "cannot connect to src");
}

// ---- Without a store ----

TEST_F(StoreWritesTest, WithoutTheStoreNothingGoesOutButTheLog) {
    FakeRespServer store;
    ASSERT_TRUE(store.startUnix());
    // The path leads to a listening server, so the zero accepted connections checked below come
    // from the switch being off and not from a missing address.
    cfg.ccs_unix_sock_path = store.unixPath();  // "use_ccs" stays off
    UdpListener udp;
    ASSERT_TRUE(udp.start());
    cfg.dogstatsd_port = (uint16_t)udp.port();
    addSources(1);
    start();
    tick();
    tick();
    // A marker sent after the ticks arrives after anything they sent.
    DogstatsdContext marker((uint16_t)udp.port());
    marker.report("marker", 1, "");
    ASSERT_TRUE(udp.waitForDatagrams(1, std::chrono::seconds(10)));
    // The single datagram is the marker itself, so the two ticks sent no gauges.
    EXPECT_EQ(udp.count(), 1u);
    EXPECT_EQ(store.acceptedCount(), 0u);
    // At least one main-row line for each of the two ticks.
    EXPECT_GE(log.count("ccs-like status: replica_src:5: "), 2u);
    EXPECT_TRUE(log.contains("ccs-like status: replica_src:5:1: "));
}

// ---- A real store ----

class StoreWritesStore : public StoreWritesTest {
protected:
    void SetUp() override {
        StoreWritesTest::SetUp();
        // Holds the password the store is started with; it must be on disk before the manager is
        // launched and connects.
        ASSERT_TRUE(cfgDir.write("ccs-auth.conf", std::string("requirepass ") + storefixture::kStorePassword + "\n"));
        store.reset(storefixture::startStore());
        ASSERT_TRUE(store->running());
        useStore(store->unixPath());
    }
    // A source of `n` shards served by the scripted source.
    void addShardedSource(uint32_t uid, size_t n) {
        std::vector<std::pair<int, std::string>> shards;
        // For n = 2 this yields shard 1 with "0-0" and shard 2 with "1-1".
        for (size_t i = 0; i < n; ++i) shards.emplace_back((int)i + 1, std::to_string(i) + "-" + std::to_string(i));
        scripted.srv.onExact({"info", "shard_list"}, shardList(shards));
        addSource(uid, scripted.url(true));
    }
    bool asyncReady() {
        bool ready = false;
        // The pointer is null until a connection is made, and both it and the state change on the
        // manager's thread, so they are read there together.
        mngr->call([&] { ready = mngr->mCcsAsyncConn != nullptr && mngr->mCcsAsyncConn->getState() == AW_READY; });
        return ready;
    }
    bool exists(const std::string& key, const std::string& f) {
        return store->command({"HEXISTS", key, f}).integer == 1;
    }

    std::unique_ptr<RedisServer> store;
    ScriptedSource scripted;
    StoreRows rows{"replica_src", 5};
};

TEST_F(StoreWritesStore, OneTickIsOneTransactionWithEveryRowAndItsGauges) {
    UdpListener udp;
    ASSERT_TRUE(udp.start());
    cfg.dogstatsd_port = (uint16_t)udp.port();
    addShardedSource(1, 2);
    start();
    // A tick that comes before the connection is ready loses its write, and the exact counts below
    // would then never be reached.
    ASSERT_TRUE(waitFor([&] { return asyncReady(); }, std::chrono::seconds(10)));
    // Start-up may have run some of these commands already, so the test compares against a
    // baseline and not against zero.
    const long long exec = calls(*store, "exec"), multi = calls(*store, "multi"), hmset = calls(*store, "hmset");
    tick();
    // EXEC comes last in the transaction, so once it is counted the MULTI and HMSET counts are
    // final as well.
    ASSERT_TRUE(waitFor([&] { return calls(*store, "exec") == exec + 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(calls(*store, "multi"), multi + 1);
    EXPECT_EQ(calls(*store, "hmset"), hmset + 4);  // main, source, two shards
    RespReply main = store->command({"HGET", rows.mainKey(), "total_srcs"});
    EXPECT_TRUE(main.is("1")) << main.describe();
    EXPECT_TRUE(exists(rows.mainKey(), "ingress_bytes_decompressed"));
    EXPECT_TRUE(exists(rows.sourceKey(1), "last_update"));
    EXPECT_TRUE(exists(rows.shardKey(1, 2), "last_update"));
    // An ordinary tick writes the shard rows without their positions.
    EXPECT_FALSE(exists(rows.shardKey(1, 1), "psync_info"));
    ASSERT_TRUE(udp.waitForDatagrams(1, std::chrono::seconds(10)));
    EXPECT_NE(udp.datagrams()[0].find(FakeShardSyncer::GAUGE), std::string::npos);
    // Asked for, the positions go with the rows.
    mngr->call([this] { mngr->updateStatus(true, false); });
    // Checked without waiting: unlike the tick's write, this one has reached the store by the time
    // the call returns.
    EXPECT_EQ(calls(*store, "exec"), exec + 2);
    // "? 0" is the text of a shard that has no position yet.
    EXPECT_TRUE(store->command({"HGET", rows.shardKey(1, 1), "psync_info"}).is("? 0"));
}

TEST_F(StoreWritesStore, StoredRowsValidateOnlyWhenTheyMatchTheConfiguration) {
    addShardedSource(1, 2);
    start();
    struct Case {
        const char* name;
        bool mainRow;
        bool extraShard;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"main, source, shards 1 and 2", true, false, true},
        {"an extra shard row 3", true, true, false},
        {"no main row", false, false, false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty store, so no row from the case before can affect the
        // match.
        store->command({"FLUSHALL"});
        if (c.mainRow) store->command({"HSET", rows.mainKey(), "status", "in-sync"});
        store->command({"HSET", rows.sourceKey(1), "ingress_bytes", "7", "ingress_bytes_decompressed", "9"});
        // The configured source has two shards, so a row for shard 3 is one the configuration does
        // not know.
        for (int shard = 1; shard <= (c.extraShard ? 3 : 2); ++shard)
            store->command({"HSET", rows.shardKey(1, shard), "psync_info", "run" + std::to_string(shard) + " 100"});
        bool valid = false, loaded = false, dropped = false;
        std::vector<std::string> keys;
        mngr->call([&] {
            valid = mngr->ccsValidate(keys);
            // Cleared first because an earlier case may have left it set; the value read
            // afterwards is then the work of this load alone.
            mngr->mHavePsyncInfo = false;
            dropped = mngr->loadStoredState();
            loaded = mngr->mHavePsyncInfo;
        });
        EXPECT_EQ(valid, c.valid) << c.name;
        EXPECT_EQ(loaded, c.valid) << c.name;
        // "run1 100" is the text stored above for shard 1. When the rows do not match, the shard
        // keeps "? 0" and nothing is taken over in part.
        EXPECT_EQ(fake(0, 1)->psyncText(), c.valid ? "run1 100" : "? 0") << c.name;
        EXPECT_TRUE(dropped) << c.name;
        // Positions are removed from the store in every case, loaded or rejected, including the
        // one in the unknown shard 3 row.
        for (int shard = 1; shard <= (c.extraShard ? 3 : 2); ++shard)
            EXPECT_FALSE(exists(rows.shardKey(1, shard), "psync_info")) << c.name << " shard " << shard;
        // The first case loads "run1 100"; without this reset the next would still see it where it
        // expects "? 0".
        fake(0, 1)->resetPsyncInfo();
    }
}

TEST_F(StoreWritesStore, AlertsLeftOnByAnEarlierRunAreSetOff) {
    addSources(2);
    // An earlier run: source 1's connection alert raised and cleared, source 2's left on.
    redisContext* ccs = nullptr;
    ASSERT_EQ(ccsConnect(true, store->unixPath().c_str(), &ccs), 1);
    // The source uids start as copies of the database uid and get one more part each, giving 5:1
    // and 5:2.
    ccs_uid_t db = cfg.bdb_uid, src1 = cfg.bdb_uid, src2 = cfg.bdb_uid;
    ccs_uid_push(&src1, 1);
    ccs_uid_push(&src2, 2);
    std::unique_ptr<SyncerAlert> c1(syncer_alert_control::factory::connection_error("replica_src", *cfg.sources[1], src1));
    std::unique_ptr<SyncerAlert> c2(syncer_alert_control::factory::connection_error("replica_src", *cfg.sources[2], src2));
    std::unique_ptr<SyncerAlert> general(syncer_alert_control::factory::general_error("BDB", db));
    // The last argument is the alert's new state: true raises it, false clears it.
    ASSERT_EQ(sendToCCS(c1.get(), ccs, true), 1);
    ASSERT_EQ(sendToCCS(c1.get(), ccs, false), 1);
    ASSERT_EQ(sendToCCS(c2.get(), ccs, true), 1);
    const std::string key1 = "replica_src:alert:syncer_connection_error:5:1";
    const std::string key2 = "replica_src:alert:syncer_connection_error:5:2";
    // This key is built differently from the two above: it starts with "BDB" and ends at the
    // database uid. A reset that searched only under "replica_src:alert:" would pass it by.
    const std::string generalKey = "BDB:alert:replica_src_syncer_general_error:5";
    EXPECT_EQ(alertStoreKey(*c1), key1);
    EXPECT_EQ(alertStoreKey(*general), generalKey);
    ASSERT_EQ(alertState(*store, key2), "on");
    const long long hset = calls(*store, "hset");
    start();  // the new store connection sets them off
    // One more HSET, not two: source 1's alert is already off and is not written again.
    EXPECT_EQ(calls(*store, "hset"), hset + 1);
    EXPECT_EQ(log.count("Set alarm off for "), 1u);
    EXPECT_TRUE(log.contains("Set alarm off for " + key2));
    EXPECT_EQ(alertState(*store, key1), "off");
    EXPECT_EQ(alertState(*store, key2), "off");
    // The general alert, raised by its script, is found under the scripts' key.
    ASSERT_EQ(sendToCCS(general.get(), ccs, true), 1);
    ASSERT_EQ(alertState(*store, generalKey), "on");
    mngr->call([this] { mngr->ccsSetOffAlerts(); });
    EXPECT_EQ(alertState(*store, generalKey), "off");
    EXPECT_TRUE(log.contains("Set alarm off for " + generalKey));
    redisFree(ccs);
}

// ---- A scripted store ----

class StoreWritesFake : public StoreWritesTest {
protected:
    void SetUp() override {
        StoreWritesTest::SetUp();
        ASSERT_TRUE(fakeStore.startUnix());
        // The default answers whatever is sent between MULTI and EXEC. The empty arrays for KEYS
        // and HGETALL let the connect find nothing stored.
        fakeStore.setDefault("+QUEUED\r\n");
        fakeStore.onPrefix({"MULTI"}, "+OK\r\n");
        fakeStore.onPrefix({"EXEC"}, "*0\r\n");
        fakeStore.onPrefix({"CLIENT"}, "+OK\r\n");
        fakeStore.onPrefix({"KEYS"}, "*0\r\n");
        fakeStore.onPrefix({"HGETALL"}, "*0\r\n");
        useStore(fakeStore.unixPath());  // no password
        addSources(1);
    }
    // Sends a transaction of one command over the synchronous path, leaving the reply in the
    // caller's holder.
    bool write(ReplyHolder* holder) {
        bool ok = false;
        mngr->call([&] { ok = mngr->ccsWriteRedis(*holder, {{"hmset", "k", "f", "v"}}); });
        return ok;
    }
    // The async connection's id: the newest connection that sent CLIENT SETNAME syncer_main_mngr.
    int asyncConn() {
        // Requests are walked in order, so the last match wins; 0 means that no such connection
        // has named itself yet.
        int id = 0;
        for (const auto& r : fakeStore.requestsMatching({"CLIENT", "SETNAME", "syncer_main_mngr"})) id = r.conn;
        return id;
    }
    size_t execsOn(int conn) {
        size_t n = 0;
        for (const auto& r : fakeStore.requestsMatching({"EXEC"})) n += r.conn == conn;
        return n;
    }

    FakeRespServer fakeStore;
};

TEST_F(StoreWritesFake, ARefusedFirstAttemptIsMadeAgainOnANewConnection) {
    start();
    struct Case {
        const char* name;
        int refusals;  // MULTI answered with an error this many times
        bool result;
    };
    for (const Case& c : std::vector<Case>{{"first refused", 1, true}, {"both refused", 2, false}}) {
        // Each one-time answer is used up by one attempt, ahead of the standing "+OK". One refusal
        // lets the second attempt through; two use up both attempts.
        for (int i = 0; i < c.refusals; ++i) fakeStore.onPrefix({"MULTI"}, "-ERR refused\r\n", FakeRespServer::Times::Once);
        const size_t accepted = fakeStore.acceptedCount();
        ReplyHolder holder;
        EXPECT_EQ(write(&holder), c.result) << c.name;
        // One new connection in either case: the first attempt goes over the existing one, and
        // after a second refusal there is no third try.
        EXPECT_EQ(fakeStore.acceptedCount(), accepted + 1) << c.name;
        if (c.result) {
            ASSERT_TRUE(holder) << c.name;
            EXPECT_EQ(holder->type, REDIS_REPLY_ARRAY) << c.name;  // the reply to "exec"
        }
    }
    // 1 refusal in the first case plus 2 in the second. Only the second case ends as a failed
    // write, hence the single line below.
    EXPECT_EQ(log.count("ccsWriteRedis ccs-redis replied:'ERR refused'"), 3u);
    EXPECT_EQ(log.count("ccsWriteRedis failed"), 1u);
}

TEST_F(StoreWritesFake, AnAsynchronousWriteWhileConnectingIsLostAndTheNextTickLands) {
    start();
    ASSERT_TRUE(waitFor([&] { return asyncConn() != 0; }, std::chrono::seconds(10)));
    // A new asynchronous connection that is held before its hand-shake answer.
    mngr->call([this] {
        // Deleted on the thread that uses it and set to null, so that the next tick makes a new
        // connection.
        delete mngr->mCcsAsyncConn;
        mngr->mCcsAsyncConn = nullptr;
    });
    // Has to be on before the tick that connects, or the hand-shake could be answered at once.
    fakeStore.stallNew(true);
    const size_t accepted = fakeStore.acceptedCount();
    tick();  // makes the connection; this write is lost
    ASSERT_TRUE(fakeStore.waitForAccepted(accepted + 1, std::chrono::seconds(10)));
    const int conn = fakeStore.lastConnection();
    tick();  // still connecting: lost
    // Both writes are lost, but this line is logged only once.
    EXPECT_EQ(log.count("mCcsAsyncConn is not ready"), 1u);
    // The first connection may have logged the same line, so the wait below looks for a growing
    // count.
    const size_t ready = log.count("on_ready from wrapper : 2");
    fakeStore.stallNew(false);
    // Lifting the hold on new connections does not release the one already held, so it is released
    // by its id.
    fakeStore.stall(conn, false);
    ASSERT_TRUE(waitFor([&] { return asyncConn() == conn && log.count("on_ready from wrapper : 2") > ready; },
                        std::chrono::seconds(10)));
    // The two lost writes are not sent late once the connection is ready; only the next tick's
    // rows go out.
    EXPECT_EQ(execsOn(conn), 0u);
    tick();
    ASSERT_TRUE(waitFor([&] { return execsOn(conn) == 1; }, std::chrono::seconds(10)));
    auto rows = fakeStore.requestsMatching({"HMSET", "replica_src:5"});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().conn, conn);
}

TEST_F(StoreWritesFake, AnErrorReplyToTheAsynchronousExecLogsTheRows) {
    start();
    ASSERT_TRUE(waitFor([&] { return log.contains("on_ready from wrapper : 2"); }, std::chrono::seconds(10)));
    // Replaced only after the connection is ready, so that start-up still gets the good answer
    // from SetUp.
    fakeStore.onPrefix({"EXEC"}, "-EXECABORT Transaction discarded\r\n");
    const size_t before = log.count("ccs-like status: replica_src:5: ");
    tick();
    ASSERT_TRUE(waitFor([&] { return log.count("ccs-like status: replica_src:5: ") > before; },
                        std::chrono::seconds(10)));
    // Type 6 is REDIS_REPLY_ERROR in hiredis.
    EXPECT_TRUE(log.contains("on_reply from wrapper : 2, reply type = 6"));
}

TEST_F(StoreWritesFake, PositionsThatCannotBeRemovedAreForgottenAndTheConnectSaysSo) {
    // The refused KEYS means stored rows cannot be listed, so their positions cannot be removed.
    // The shard's own position is then reset too, which leaves a full sync as the way on.
    fakeStore.onPrefix({"KEYS"}, "-ERR keys refused\r\n");
    start();
    EXPECT_TRUE(log.contains("Cant connect to ccs, would be force to perform full sync"));
    EXPECT_TRUE(log.contains("replied with error: ERR keys refused"));
    EXPECT_GT(fake(0, 1)->resetPsyncCalls(), 0u);
}

// ---- The exit on a top-priority error ----

class StoreWritesDeathTest : public StoreWritesBase {
protected:
    void SetUp() override {
        StoreWritesBase::SetUp();
        ASSERT_TRUE(cfgDir.write("ccs-auth.conf", std::string("requirepass ") + storefixture::kStorePassword + "\n"));
        store.reset(storefixture::startStore());
        ASSERT_TRUE(src.start());
        ASSERT_EQ(cfg.setDestination(url(src.host(), src.port()).c_str()), 1);
        useStore(store->unixPath());
    }
    std::unique_ptr<RedisServer> store;
    RedisServer src;
};

TEST_F(StoreWritesDeathTest, APriority99ErrorBehindALaterOrdinaryOneIsStoredBeforeTheExit) {
    // Forked without re-running the set-up: the servers stay the parent's.
    GTEST_FLAG_SET(death_test_style, "fast");
    addSource(1, url(src.host(), src.port()));
    addSource(2, url(src.host(), src.port()));
    // The statement runs in a forked child, and threads do not survive a fork, so the manager is
    // launched inside it. It does not go through start(), which would stop the timer this exit
    // depends on. The child logs through its own log because the pattern is matched against its
    // stderr. If no exit comes, the last wait ends after 20 seconds and the expectation fails.
    EXPECT_EXIT(
        {
            brontel_log err;
            err.level = LVL_INFO;
            g_log = &err;
            mngr = TestMainMngr::launch(&thread);
            waitFor([&] { return mngr->count(ACTION_connect) > 0; }, std::chrono::seconds(20));
            fake(0, 1)->setTopError(SyncerErrors::Entry(99, 32, "authentication-error", "src refused the password"));
            fake(1, 1)->setTopError(SyncerErrors::Entry(10, 2, "connection-error", "cannot connect to src"));
            // The running timer writes asynchronously.
            waitFor([] { return false; }, std::chrono::seconds(20));
        },
        ::testing::ExitedWithCode(4), "top priority error \\(priority=99\\)");
    StoreRows rows{"replica_src", 5};
    // Read by the parent after the child is gone, so the row must have reached the store before
    // the exit. It shows the priority 99 error although the priority 10 one was set later.
    EXPECT_TRUE(store->command({"HGET", rows.mainKey(), "last_error"}).is("authentication-error"));
    EXPECT_TRUE(store->command({"HGET", rows.mainKey(), "internal_error"}).is("src refused the password"));
}

// ---- The JSON report ----

class StoreWritesReport : public StoreWritesTest {
protected:
    void SetUp() override {
        StoreWritesTest::SetUp();
        // A database uid of this process only: the report path under /tmp is fixed.
        ccs_uid_init(&cfg.bdb_uid, 700000 + (uint32_t)getpid() % 100000);
        cfg.generate_text_monitor = true;
        path = std::string("/tmp/VantrelSyncerDetailReport_") + cfg.bdb_uid.str_rep + ".json";
        // Clears a file left by an earlier process with the same uid; symlink() in the last test
        // would also fail if the path existed.
        unlink(path.c_str());
        addSources(1);
    }
    void TearDown() override {
        // The manager is stopped before the file is removed, so that no tick can write it again.
        StoreWritesTest::TearDown();
        unlink(path.c_str());
    }
    std::string read(const std::string& p) {
        // A file that is missing or cannot be opened reads as an empty string. Links are followed
        // here.
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string path;
};

TEST_F(StoreWritesReport, TheTickWritesTheReportAsOneJsonLine) {
    start();
    tick();
    std::string text = read(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The first newline is also the last character, so the report is a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    Json::Value r;
    ASSERT_TRUE(Json::Reader().parse(text, r));
    ASSERT_TRUE(r.isObject());
    EXPECT_EQ(r["DB"].asString(), cfg.bdb_uid.str_rep);
    // The report carries the fake clock's time, which stands still unless something sleeps through
    // the hook.
    EXPECT_EQ(r["Time"].asInt64(), s_clock.load());
    EXPECT_EQ(r["mChildren__size"].asUInt(), 1u);
    ASSERT_TRUE(r["sourceManagers"].isArray());
    ASSERT_EQ(r["sourceManagers"].size(), 1u);
    EXPECT_TRUE(r["sourceManagers"][0]["shardSyncers"].isArray());
    ASSERT_TRUE(r["sets"].isArray());
    // Sets without members are left out of the report.
    for (const Json::Value& s : r["sets"]) EXPECT_GT(s["count"].asUInt(), 0u);
    EXPECT_TRUE(r["mDstCtx"].isString());
    EXPECT_TRUE(r.isMember("RunID"));
    EXPECT_FALSE(r.isMember("TopError"));
    fake(0, 1)->setTopError(SyncerErrors::Entry(10, 2, "connection-error", "cannot connect to src"));
    tick();
    // The new error shows up only because the second tick replaced the earlier report.
    ASSERT_TRUE(Json::Reader().parse(read(path), r));
    EXPECT_EQ(r["TopError"]["mExternalMSG"].asString(), "connection-error");
    EXPECT_EQ(r["TopError"]["mPriority"].asUInt(), 10u);
}

TEST_F(StoreWritesReport, ALinkAtTheReportPathIsNotFollowed) {
    TempDir elsewhere;
    ASSERT_TRUE(elsewhere.write("target", "keep"));
    // Placed before the start, so that the first report already meets the link.
    ASSERT_EQ(symlink(elsewhere.file("target").c_str(), path.c_str()), 0);
    start();
    tick();
    tick();
    EXPECT_EQ(read(elsewhere.file("target")), "keep");
    struct stat st;
    // lstat looks at the link itself, so this also shows that the report did not take the link's
    // place.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // One rate-limited line at most (the limiter is the process's: a repeated run may be silent).
    EXPECT_LE(log.count("detailed report '" + path + "' not written"), 1u);
}

}  // namespace
