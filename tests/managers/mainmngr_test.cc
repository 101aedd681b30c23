// The main manager on a thread of its own, over real source managers whose shard syncers are fakes,
// with real redis-server sources, destinations and a store on a unix socket, a scripted proxy, and
// the managers' clock and sleep injected: coordination barriers, the restart back-off, the store
// connection that never gives up, the destination connection and its commands, alerts, and the
// ends of the process.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalCTX.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_globals.h"
#include "servers/SyncerAlert.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_main_mngr.h"
#include "tests/support/test_src_mngr.h"
#include "tests/support/wait.h"

using namespace testsupport;

namespace {

// Atomic because a test moves it from its own thread while the manager's thread reads it.
std::atomic<int64_t> s_now{1000000};
// Guards s_sleeps only. s_onSleep has no lock, so it is set before start() and cleared after the
// manager has been stopped.
std::mutex s_sleepMutex;
std::vector<uint32_t> s_sleeps;
std::function<void(size_t)> s_onSleep;  // called with the number of sleeps so far

int64_t fakeNow() { return s_now.load(); }
// Returns at once and moves the fake clock instead, so a retry loop that sleeps for minutes takes
// almost no real time. The count is copied under the lock and the hook runs after its release, so
// a hook may take s_sleepMutex itself without a deadlock.
void fakeSleep(uint32_t secs) {
    size_t n;
    {
        std::lock_guard<std::mutex> g(s_sleepMutex);
        s_sleeps.push_back(secs);
        n = s_sleeps.size();
    }
    s_now += secs;
    if (s_onSleep) s_onSleep(n);
}

std::string url(const std::string& host, int port, const std::string& psw = "") {
    return "redis://" + (psw.empty() ? "" : ":" + psw + "@") + host + ":" + std::to_string(port);
}

// The configuration, the clock and the makers; no server and no temporary file, so that a death
// test's child leaves nothing behind.
class MainMngrBase : public ::testing::Test {
protected:
    // Everything here is process-wide state that the manager's thread reads, so it has to be in
    // place before start() launches that thread. The clock and the recorded sleeps are reset
    // because they outlive a single test.
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        ccs_uid_init(&cfg.bdb_uid, 5);
        s_now = 1000000;
        {
            std::lock_guard<std::mutex> g(s_sleepMutex);
            s_sleeps.clear();
        }
        s_onSleep = nullptr;
        mngr_set_clock(fakeNow, fakeSleep);
        mSavedMaker = setSrcMngrMaker(false, TestSrcMngr::make);
    }

    void TearDown() override {
        // The manager goes first: its thread may still use the clock, the maker and cfg, which are
        // taken away below. The parent process of a death test never ran start(), so mngr can be
        // null here.
        TestMainMngr::stop(mngr, &thread);
        mngr = nullptr;
        setSrcMngrMaker(false, mSavedMaker);
        mngr_set_clock(nullptr, nullptr);
        s_onSleep = nullptr;
        GlobalCTX::st_config = mSavedConfig;
    }

    void setDestination(const std::string& u) { ASSERT_EQ(cfg.setDestination(u.c_str()), 1); }
    // The ASSERT leaves only this helper, not the calling test. Configuration, sources and scripts
    // are set before the call, since the manager may begin to use them as soon as it runs.
    void start() {
        mngr = TestMainMngr::launch(&thread);
        ASSERT_NE(mngr, nullptr);
    }

    GlobalConfig cfg;
    FakeSyncerMaker maker;
    TestMainMngr* mngr = nullptr;
    // Destroying a std::thread that is still joinable ends the process, which is why TearDown
    // hands it to stop() before the fixture goes.
    std::thread thread;

private:
    GlobalConfig* mSavedConfig = nullptr;
    SrcMngrMaker mSavedMaker = nullptr;
};

// With a real source server (also the destination unless a test says otherwise) and the log read
// back.
class MainMngrTest : public MainMngrBase {
protected:
    void SetUp() override {
        MainMngrBase::SetUp();
        cfg.config_path = cfgDir.path();  // no ccs-auth.conf: the store has no password
        ASSERT_TRUE(src.start());
    }

    // Each source gets the address of the same server, so sources differ only by uid. The map key
    // and the uid inside the entry have to be equal.
    void addSource(uint32_t uid) {
        auto a = std::make_unique<ServerAddrInfo>();
        ASSERT_EQ(a->parseUrl(url(src.host(), src.port()).c_str()), 1);
        a->uid = uid;
        cfg.sources[uid] = std::move(a);
    }
    // Sources' fakes that connect when asked.
    static FakeShardSyncer::Script connecting() {
        FakeShardSyncer::Script s;
        s.answers[ACTION_connect] = {MSG_connected};
        return s;
    }
    static FakeShardSyncer::Script failing() {
        FakeShardSyncer::Script s;
        // The failure is reported as soon as the fake is built, not as an answer to a request, so
        // such a source never gets as far as ACTION_connect.
        s.onBuilt = MSG_establish_failed;
        return s;
    }
    // One source whose fakes connect, the source server as the destination; the tree connected.
    void startConnected() {
        setDestination(url(src.host(), src.port()));
        addSource(1);
        maker.setScript(connecting());
        start();
        ASSERT_TRUE(mngr->waitState(st_connected));
    }
    // Advances the clock past the back-off and waits for the restart's MSG_timer_notification.
    void expireBackoff(uint32_t wait) {
        // The count is taken before the clock moves; taken afterwards, it could already include
        // the notification and the wait would run out. The extra second puts the clock clearly
        // past the deadline: a back-off of 2 moves it by 3. Only the 10-second limit is real time.
        size_t before = mngr->count(MSG_timer_notification);
        s_now += wait + 1;
        ASSERT_TRUE(waitFor([&] { return mngr->count(MSG_timer_notification) > before; }, std::chrono::seconds(10)));
    }

    TempDir cfgDir;
    CapturedLog log;
    RedisServer src;
};

// ---- Coordination ----

TEST_F(MainMngrTest, EstablishedAndFailedSourcesRestartOnceOnTheSecondReport) {
    setDestination(url(src.host(), src.port()));
    addSource(1);
    addSource(2);
    maker.setSourceScript(2, failing());
    start();
    ASSERT_TRUE(mngr->waitState(st_timer_wait));
    auto seen = mngr->seen();
    // Both positions start at 0, so if no ACTION_destruct was seen, destructAt stays 0 and the
    // "greater than" check below fails as well.
    size_t destructs = 0, failedAt = 0, destructAt = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].msg == MSG_establish_failed) failedAt = i;
        if (seen[i].msg == ACTION_destruct) destructs++, destructAt = i;
    }
    EXPECT_EQ(destructs, 1u);
    EXPECT_GT(destructAt, failedAt);
    EXPECT_EQ(mngr->count(MSG_established), 1u);
    // One success and one failure complete the round without a connect step: the manager must hear
    // from both sources, and a single failure turns the outcome into a restart.
    EXPECT_EQ(mngr->count(ACTION_connect), 0u);
    EXPECT_EQ(mngr->waits(), std::vector<uint32_t>{2});
}

TEST_F(MainMngrTest, TwoEstablishedSourcesConnectOnceAndReachConnected) {
    setDestination(url(src.host(), src.port()));
    addSource(1);
    addSource(2);
    maker.setScript(connecting());
    start();
    ASSERT_TRUE(mngr->waitState(st_connected));
    // Two MSG_established but one ACTION_connect: the first report alone must not start the
    // connect step, and the second must not start it twice.
    EXPECT_EQ(mngr->count(ACTION_connect), 1u);
    EXPECT_EQ(mngr->count(MSG_established), 2u);
    EXPECT_EQ(mngr->count(MSG_connected), 2u);
    // The source server is also the destination here, so its client list shows the manager's own
    // named connection.
    RespReply clients = src.command({"CLIENT", "LIST"});
    EXPECT_NE(clients.str.find("name=replica_destination_main"), std::string::npos) << clients.str;
}

TEST_F(MainMngrTest, SelfReportedDestinationLossRestartsWithoutTouchingAGroup) {
    startConnected();
    // Marks the end of the history so far. Passing it to waitState keeps states reached earlier
    // from satisfying the wait, and seen[from] is then the first message handled after this point.
    size_t from = mngr->seen().size();
    MSGRecipient::postMsg(mngr, MSG_dst_disconnected, mngr, nullptr);
    ASSERT_TRUE(mngr->waitState(st_timer_wait, from));
    auto seen = mngr->seen();
    EXPECT_EQ(seen[from].msg, (uint32_t)MSG_dst_disconnected);
    // The manager is the sender of its own message, so no child may be recorded as failed; the
    // teardown must still happen, and once.
    EXPECT_EQ(seen[from].inErrorSet, 0u);
    EXPECT_EQ(mngr->count(ACTION_destruct), 1u);
}

TEST_F(MainMngrTest, ShardMapChangeDuringTeardownAndUnhandledIdsAreIgnored) {
    startConnected();
    size_t from = mngr->seen().size();
    // Queued together from the manager's own thread: posted from here, the shard-map change could
    // come after the children had answered the teardown, when it is no longer "during" it.
    mngr->call([&] {
        MSGRecipient::postMsg(mngr, ACTION_destruct, mngr, nullptr);
        MSGRecipient::postMsg(mngr, MSG_shard_info_changed, mngr, nullptr);
        MSGRecipient::postMsg(mngr, ACTION_verify_stale_replica, mngr, nullptr);
    });
    ASSERT_TRUE(mngr->waitState(st_timer_wait, from));
    EXPECT_EQ(mngr->count(ACTION_destruct), 1u);
    // This message was posted last, so once its line is in the log the shard-map change queued
    // before it has been handled too. Without this wait the negative check below could pass just
    // because it ran too early.
    EXPECT_TRUE(waitFor([&] { return log.contains("asked to process msg of invalid type:ACTION_verify_stale_replica"); },
                        std::chrono::seconds(5)));
    EXPECT_FALSE(log.contains("since shard map of"));
}

// ---- The restart back-off ----

TEST_F(MainMngrTest, BackoffDoublesOverFailedRestartsAndResetsOnceConnected) {
    setDestination(url(src.host(), src.port()));
    addSource(1);
    maker.setScript(failing());
    start();
    ASSERT_TRUE(mngr->waitState(st_timer_wait));
    expireBackoff(2);
    // Each failed restart ends in the same state, so the number of recorded waits is what tells
    // one round from the next.
    ASSERT_TRUE(waitFor([&] { return mngr->waits().size() == 2; }, std::chrono::seconds(10)));
    expireBackoff(4);
    ASSERT_TRUE(waitFor([&] { return mngr->waits().size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(mngr->waits(), (std::vector<uint32_t>{2, 4, 8}));
    // Swapped while the manager sits in its wait, so the fakes built by the next restart are the
    // first to use it.
    maker.setScript(connecting());
    size_t from = mngr->seen().size();
    expireBackoff(8);
    ASSERT_TRUE(mngr->waitState(st_connected, from));
    from = mngr->seen().size();
    MSGRecipient::postMsg(mngr, MSG_src_disconnected, mngr, nullptr);
    ASSERT_TRUE(mngr->waitState(st_timer_wait, from));
    // Another failure in a row would have given 16; reaching st_connected in between brings the
    // wait back to 2.
    EXPECT_EQ(mngr->waits(), (std::vector<uint32_t>{2, 4, 8, 2}));
}

TEST_F(MainMngrTest, WithoutSourcesADestructGoesStraightToTheWait) {
    setDestination(url(src.host(), src.port()));
    start();
    MSGRecipient::postMsg(mngr, ACTION_destruct, mngr, nullptr);
    ASSERT_TRUE(mngr->waitState(st_timer_wait));
    // With no children there is nobody to answer the teardown, so the destruct itself is the only
    // message handled.
    EXPECT_EQ(mngr->seen().size(), 1u);
    EXPECT_TRUE(log.contains("Initializing with 0 sources."));
}

// ---- The store connection ----

TEST_F(MainMngrTest, TheStoreIsRetriedWithGrowingSleepsUntilItAnswers) {
    RedisServer::Options o;
    o.tcp = false;
    o.unixSocket = true;
    RedisServer store(o);
    ASSERT_TRUE(store.start());
    setDestination(url(src.host(), src.port()));
    cfg.ccsLog = true;
    cfg.ccs_unix_sock_path = cfgDir.file("no-store.sock");
    const std::string storePath = store.unixPath();
    // The hook runs on the thread that sleeps, between two attempts, so the path changes at an
    // exact point: ten sleeps leave it wrong, the eleventh corrects it.
    s_onSleep = [&](size_t n) {
        if (n == 11) cfg.ccs_unix_sock_path = storePath;  // the 12th attempt finds the store
    };
    start();
    std::lock_guard<std::mutex> g(s_sleepMutex);
    // The interval grows by 5: four sleeps of 1, five of 6 and two of 11, which is 4 + 30 + 22 =
    // 56 seconds on the fake clock. Nothing waits between start() and this check, so it relies on
    // launch() returning only after the store has been reached.
    EXPECT_EQ(s_sleeps, (std::vector<uint32_t>{1, 1, 1, 1, 6, 6, 6, 6, 6, 11, 11}));
    EXPECT_TRUE(log.contains("increasing ccs reconnect interval. attempts interval: 6 second(s)"));
    EXPECT_TRUE(log.contains("increasing ccs reconnect interval. attempts interval: 11 second(s)"));
    EXPECT_NE(mngr_ccs_connection(), nullptr);
}

// ---- The destination connection ----

class MainMngrDst : public MainMngrTest {};

TEST_F(MainMngrDst, ADirectDestinationWithoutPasswordOnlyNamesTheClient) {
    FakeRespServer dst;
    ASSERT_TRUE(dst.startTcp());
    // The fake passes traffic on to the real server and records it, so the test can check both the
    // exact commands sent and their effect.
    dst.relayTo(src.host(), src.port());
    setDestination(url(dst.host(), dst.port()));
    start();
    bool ok = false;
    // Run through call() because the connection context belongs to the manager's thread.
    mngr->call([&] { ok = mngr->connectToDst(BaseMainMngr::DST_CLIENT_NAME, &mngr->mDstCtx); });
    EXPECT_TRUE(ok);
    auto reqs = dst.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].args, (std::vector<std::string>{"CLIENT", "SETNAME", "replica_destination_main"}));
    redisReply* reply = nullptr;
    // The uneven spacing is deliberate: runs of spaces must separate arguments and not become part
    // of them, which the GET below confirms.
    mngr->call([&] { reply = mngr->sendCommandToDst("SET  key   value"); });
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply->str, reply->len), "OK");
    // The reply belongs to the caller of sendCommandToDst.
    freeReplyObject(reply);
    EXPECT_TRUE(src.command({"GET", "key"}).is("value"));
}

TEST_F(MainMngrDst, ARefusedPasswordFailsWithOneEntryAndOneAlert) {
    RedisServer::Options o;
    o.password = "dst-right";
    RedisServer dst(o);
    ASSERT_TRUE(dst.start());
    setDestination(url(dst.host(), dst.port(), "dst-wrong"));
    start();
    // Starts as true so that the check for false can't pass on a variable that was never assigned.
    bool ok = true;
    std::string internal;
    mngr->call([&] {
        ok = mngr->connectToDst(BaseMainMngr::DST_CLIENT_NAME, &mngr->mDstCtx);
        SyncerErrors::Entry e;
        if (mngr->mErrors.getCurrent(e)) internal = e.mInternalMSG;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(internal, "dst authentication error");
    // The alert reaches the manager as a message of its own, after connectToDst has returned,
    // hence the wait.
    ASSERT_TRUE(waitFor([&] { return mngr->count(MSG_alert) == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(mngr->seen().back().alertsHeld, 1u);
    EXPECT_FALSE(log.contains("dst-wrong"));
}

TEST_F(MainMngrDst, ADestinationThatIsDownGetsThreeAttemptsThenNull) {
    // A port bound but not listening refuses connections, and no other test can take it meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero, so the kernel picks a free port; getsockname then reads which
    // one.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    setDestination(url("127.0.0.1", ntohs(a.sin_port)));
    start();
    // A non-null marker that is never dereferenced: the null check below proves that the call
    // assigned its result.
    redisReply* reply = reinterpret_cast<redisReply*>(1);
    mngr->call([&] { reply = mngr->sendCommandToDst("PING"); });
    EXPECT_EQ(reply, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(log.contains("command 'PING' failed on dest tries = " + std::to_string(i))) << i;
    EXPECT_FALSE(log.contains("tries = 3"));
    // Held open until the last check, as closing it earlier would free the port for another
    // process.
    close(fd);
}

TEST_F(MainMngrDst, ThroughTheProxyLconnectSetnameAndUnhideGoInOrder) {
    for (std::string password : {"dst-secret", ""}) {
        SCOPED_TRACE(password.empty() ? "no password" : "password");
        FakeRespServer proxy;
        ASSERT_TRUE(proxy.startTcp());
        proxy.setDefault("+OK\r\n");
        cfg.unhide_dst_conn = true;
        // The manager connects to this local port, while 16379 is never contacted and only appears
        // as an argument of LCONNECT.
        cfg.n_local_port = (uint32_t)proxy.port();
        setDestination(url("127.0.0.1", 16379, password));  // the proxy is told this port
        start();
        bool ok = false;
        mngr->call([&] { ok = mngr->connectToDst(BaseMainMngr::DST_CLIENT_NAME, &mngr->mDstCtx); });
        EXPECT_TRUE(ok);
        std::vector<std::vector<std::string>> expected;
        // LCONNECT is the command that carries the password, and without one it isn't sent at all.
        if (!password.empty()) expected.push_back({"LCONNECT", "16379", password});
        expected.push_back({"CLIENT", "SETNAME", "replica_destination_main"});
        expected.push_back({"UNHIDE"});
        std::vector<std::vector<std::string>> got;
        for (auto& r : proxy.requests()) got.push_back(r.args);
        EXPECT_EQ(got, expected);
        // Every string contains the empty string, so this check would fail in the pass without a
        // password.
        if (!password.empty()) {
            EXPECT_FALSE(log.contains(password));
        }
        // Each pass needs a fresh manager, and this one has to stop before its proxy is destroyed
        // at the end of the pass. The null keeps TearDown from stopping it again.
        TestMainMngr::stop(mngr, &thread);
        mngr = nullptr;
    }
}

// ---- Alerts and the ends of the process ----

TEST_F(MainMngrTest, ASyncFailureWithAConnectionAlertRaisesItWritesTheStatusAndRestarts) {
    startConnected();
    size_t from = mngr->seen().size();
    SyncerAlert* alert = syncer_alert_control::factory::connection_error("replica_src", *cfg.sources[1], mngr->mCcsUid);
    MSGRecipient* child = nullptr;
    // The child list belongs to the manager's thread, so the pointer is fetched there. It is
    // needed as the sender, to make the failure look like a report from that source.
    mngr->call([&] { child = mngr->mChildren[0]; });
    MSGRecipient::postMsg(mngr, MSG_sync_failed, child, alert);
    // The test still owns the alert after posting it.
    delete alert;
    ASSERT_TRUE(mngr->waitState(st_timer_wait, from));
    auto seen = mngr->seen();
    EXPECT_EQ(seen[from].msg, (uint32_t)MSG_sync_failed);
    EXPECT_EQ(seen[from].alertsHeld, 1u);
    EXPECT_TRUE(log.contains("got alert: 'SyncerAlert:syncer_connection_error"));
    EXPECT_TRUE(log.contains("ccs-like status: replica_src:5: "));
}

// The log goes to standard error, where the death test reads it.
class MainMngrDeathTest : public MainMngrBase {
protected:
    // Called only inside the EXPECT_EXIT statements, so g_log is redirected in the child process
    // and the parent's log stays as it was.
    void toStderr() {
        mStderr.level = LVL_DEBUG;
        g_log = &mStderr;
    }
    brontel_log mStderr;
};

TEST_F(MainMngrDeathTest, AnUnrecoverableAlertExitsFourAfterTheStatusWrite) {
    // The "threadsafe" style runs the test binary again for the child instead of only forking,
    // which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setDestination("redis://127.0.0.1:1");
    // The exit comes from the manager's thread, so the statement ends in a wait that is never
    // satisfied and keeps the child alive for up to 20 seconds; without an exit by then the test
    // fails. The pattern spans lines and demands the status write before the exit event.
    EXPECT_EXIT(
        {
            toStderr();
            start();
            SyncerAlert* alert =
                syncer_alert_control::factory::cross_slot_error("set", "k", cfg.dstAddrInfo, mngr->mCcsUid);
            MSGRecipient::postMsg(mngr, MSG_alert, mngr, alert);
            delete alert;
            waitFor([] { return false; }, std::chrono::seconds(20));
        },
        ::testing::ExitedWithCode(4), "ccs-like status(.|\n)*Sending EXIT event status = 4 data = 'unrecoverable_alert'");
}

// Fails for every name and leaves the result pointer untouched.
int refuseResolve(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }

TEST_F(MainMngrDeathTest, AnUnresolvableDestinationAtARestartExitsOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setDestination("redis://127.0.0.1:1");
    // The manager starts with a numeric address and the normal resolver; only then are the
    // refusing resolver and a domain name put in, so the restart is the first to meet them. Moving
    // the clock by 5 passes the first back-off of 2. The resolver isn't restored because the
    // change lives and dies with the child process.
    EXPECT_EXIT(
        {
            toStderr();
            start();
            AddrResolverSeam seam = addr_resolver_seam_default();
            seam.getaddrinfo_fn = refuseResolve;
            addr_resolver_seam_set(seam);
            mngr->call([&] { snprintf(cfg.dstAddrInfo.domain, sizeof(cfg.dstAddrInfo.domain), "dst.example"); });
            MSGRecipient::postMsg(mngr, ACTION_destruct, mngr, nullptr);
            mngr->waitState(st_timer_wait);
            s_now += 5;
            waitFor([] { return false; }, std::chrono::seconds(20));
        },
        ::testing::ExitedWithCode(1), "cannot resolve destination domain");
}

}  // namespace
