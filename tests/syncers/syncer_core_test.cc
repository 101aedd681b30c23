// Shard syncer core: construction and its report, the proxy socket path limit, the message
// dispatch of invalid ids, state changes and isNotSyncing, the destination command connection
// against a real redis-server and a scripted proxy, and the cross-thread operations run against a
// syncer that keeps changing (the `threads` case).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "servers/SyncerAlert.h"
#include "syncers/BaseSyncer.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/support/wait.h"
#include "tests/syncers/core_syncer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeRespServer;
using testsupport::ReceivedMsg;
using testsupport::RedisServer;
using testsupport::ShardSyncerHarness;
using testsupport::respStatus;
using testsyncers::CoreSyncer;
using testsyncers::makeConfig;
using testsyncers::ProcessConfig;
using Harness = ShardSyncerHarness<CoreSyncer>;

// The lambda copies the config pointer, not the config, so the config must outlive the harness.
// The tests ensure this by declaring cfg before the harness, which is then destroyed first.
Harness::Factory coreFactory(const SyncerConfig* cfg, uint32_t shard = 0, bool rdbViaThread = true) {
    return [=](SyncerThread* t, MSGRecipient* p) { return new CoreSyncer(cfg, shard, t, p, rdbViaThread); };
}

// The rdbViaThread flag selects the prefix of the row key, replica_src when true and crdt_src when
// false, while the shard number ends both the syncer's name and the key.
TEST(SyncerCore, ConstructionNamesTheSyncerAndReportsEstablished) {
    ProcessConfig pc;
    auto cfg = makeConfig(6379);
    struct Case {
        bool rdbViaThread;
        uint32_t shard;
        const char* name;
        const char* rowKey;
    } cases[] = {
        {true, 0, "Syncer:3_0", "replica_src:7:3:0"},
        {false, 5, "Syncer:3_5", "crdt_src:7:3:5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(coreFactory(cfg.get(), c.shard, c.rdbViaThread));
        ReceivedMsg m;
        // Waiting for this report first means construction is complete before the test's thread
        // reads the syncer's members directly.
        ASSERT_TRUE(h.waitFor(MSG_established, 10s, &m));
        EXPECT_EQ(m.sender, &h.syncer());
        EXPECT_EQ(m.info, nullptr);
        EXPECT_STREQ(h.syncer().mName, c.name);
        EXPECT_EQ(h.syncer().mCcsTable.key, c.rowKey);
        EXPECT_STREQ(h.syncer().mDstUnixSocketAddr, "/tmp/ferrowd-test-proxy-6379.sock");
        // Both free lists must already be filled at this point, 400 entries and 500 lag samples.
        EXPECT_EQ(h.syncer().mFreeEntries.size(), 400u);
        EXPECT_EQ(h.syncer().mFreeLagSamples.size(), 500u);
        EXPECT_EQ(h.syncer().mState, (uint32_t)st_clean);
        EXPECT_NE(h.syncer().mTimerEvent, nullptr);
        EXPECT_EQ(h.syncer().getNodeName(), "Main");
        EXPECT_EQ(h.syncer().getHslotRange(), "0-8191");
    }
}

// Prefix lengths that make the path "<prefix>6379.sock" 511 and 512 characters long.
std::string prefixForPathLength(size_t total) { return "/tmp/" + std::string(total - 5 - 4 - 5, 'p'); }

TEST(SyncerCore, ProxySocketPathOf511CharactersIsAccepted) {
    ProcessConfig pc;
    // The prefix has to be set before the harness is built, because the path is composed during
    // construction. For 511 the helper adds 497 letters: 5 for "/tmp/", 497, 4 for "6379" and 5
    // for ".sock" make 511.
    pc.cfg.brn_unix_sock_prefix = prefixForPathLength(511);
    auto cfg = makeConfig(6379);
    Harness h(coreFactory(cfg.get()));
    ASSERT_TRUE(h.waitFor(MSG_established));
    EXPECT_EQ(strlen(h.syncer().mDstUnixSocketAddr), 511u);
}

TEST(SyncerCoreDeathTest, ProxySocketPathOf512CharactersEndsWithFour) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, which
    // suits code that creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One character beyond the accepted length must end the process, not just fail the
    // construction. The exit code and the message on stderr are both matched, the message as a
    // regular expression.
    EXPECT_EXIT(
        {
            ProcessConfig pc;
            pc.cfg.brn_unix_sock_prefix = prefixForPathLength(512);
            auto cfg = makeConfig(6379);
            Harness h(coreFactory(cfg.get()));
        },
        ::testing::ExitedWithCode(4), "brontel unix socket full path is too long. The path is: .* which is of length 512");
}

TEST(SyncerCore, InvalidMessageIdsAreLoggedAndIgnored) {
    CapturedLog log;
    ProcessConfig pc;
    auto cfg = makeConfig(6379);
    Harness h(coreFactory(cfg.get()));
    ASSERT_TRUE(h.waitFor(MSG_established));
    // Ids left out of this list, such as 2, 4 and 13 to 16, are not covered by the test. The value
    // 1000 stands for ids far beyond the others.
    const uint32_t invalid[] = {0,  1,  3,  7,  8,  9,  10, 11, 12, 17, 18, 19, 20, 21, 22,
                                24, 27, 28, 29, 30, 31, 35, 36, 37, 38, 39, 40, 1000};
    for (uint32_t id : invalid)
        h.send(id);
    for (uint32_t id : invalid) {
        // The closing newline makes the match exact: without it, the line for id 10 would also
        // satisfy the search for id 1.
        std::string line = "BaseSyncer asked to process msg of invalid type:" + std::to_string(id) + "\n";
        EXPECT_TRUE(testsupport::waitFor([&] { return log.contains(line); }, 10s)) << id;
    }
    // It starts at a value that differs from st_clean, so the comparison below cannot pass unless
    // the lambda really ran.
    uint32_t state = 99;
    ASSERT_TRUE(h.run([&] { state = h.syncer().mState; }));
    EXPECT_EQ(state, (uint32_t)st_clean);
    // Only MSG_established reached the parent.
    EXPECT_EQ(h.parent().types(), std::vector<uint32_t>{MSG_established});
}

TEST(SyncerCore, DetailReportActionUsesTheSubclassReport) {
    CapturedLog log;
    ProcessConfig pc;
    auto cfg = makeConfig(6379);
    Harness h(coreFactory(cfg.get()));
    h.send(ACTION_detail_report);
    // The level doubles as the signal that the report has been made: it is atomic, so this thread
    // can poll it until it is no longer negative.
    ASSERT_TRUE(testsupport::waitFor([&] { return h.syncer().lastReportLevel.load() >= 0; }, 10s));
    std::string reason;
    // The reason is a plain string, so it is copied on the syncer's own thread instead of being
    // read from here.
    ASSERT_TRUE(h.run([&] { reason = h.syncer().lastReportReason; }));
    EXPECT_EQ(reason, "ACTION_detail_report");
    EXPECT_EQ(h.syncer().lastReportLevel.load(), LVL_INFO);
    EXPECT_TRUE(log.contains("Syncer:3_0 [st_clean]: msg ACTION_detail_report from TestParent"));
}

TEST(SyncerCore, StateChangesAreLoggedOnlyWhenTheStateChanges) {
    CapturedLog log;
    ProcessConfig pc;
    auto cfg = makeConfig(6379);
    Harness h(coreFactory(cfg.get()));
    ASSERT_TRUE(h.run([&] {
        h.syncer().setState(st_connected);
        h.syncer().setState(st_connected);
        h.syncer().setState(st_in_sync);
        // A number outside the known states is still accepted, and the log names it st_unkown.
        h.syncer().setState(99);
    }));
    EXPECT_EQ(log.count("*** Syncer:3_0: st_clean=>st_connected"), 1u);
    EXPECT_EQ(log.count("*** Syncer:3_0: st_connected=>st_connected"), 0u);
    EXPECT_EQ(log.count("*** Syncer:3_0: st_connected=>st_in_sync"), 1u);
    EXPECT_EQ(log.count("*** Syncer:3_0: st_in_sync=>st_unkown"), 1u);
}

TEST(SyncerCore, IsNotSyncingIsFalseExactlyWhileSyncing) {
    ProcessConfig pc;
    auto cfg = makeConfig(6379);
    Harness h(coreFactory(cfg.get()));
    // The clock stands at the last tick, and every tick records it: the heartbeat check sees a
    // running timer whatever second the run straddles (the time-out is 0 here).
    ASSERT_TRUE(h.run([&] { h.syncer().clock = h.syncer().mLastTick; }));
    // The loop includes st_unkown itself, so states up to and including the last named value are
    // tried.
    for (uint32_t s = 0; s <= st_unkown; ++s) {
        ASSERT_TRUE(h.run([&] { h.syncer().setState(s); }));
        // Feed-ready counts as syncing here, although the status row shows that state as
        // out-of-sync.
        bool syncing = s == st_rdb_ready || s == st_feed_ready || s == st_in_rdb || s == st_in_sync;
        EXPECT_EQ(h.syncer().isNotSyncing(), !syncing) << syncer_state_to_name(s);
        // The heartbeat check fails only in sync, and only when the timer stopped.
        EXPECT_TRUE(h.syncer().checkShardHeartbeatStatus()) << syncer_state_to_name(s);
    }
    ASSERT_TRUE(h.run([&] { h.syncer().setState(st_clean); }));
}

// The index is the level passed in and the value is the level returned. The mapping does not rise
// steadily: 4 gives 3, 5 gives 2 and 6 gives 4, so it has to be checked value by value.
TEST(SyncerCore, LibraryLevelMapping) {
    const int expected[] = {2, 1, 1, 2, 3, 2, 4, 2};
    for (int level = 0; level <= 7; ++level)
        EXPECT_EQ(BaseSyncer::rdbLogLevel(level), expected[level]) << level;
    BaseSyncer::initRdbLibrary();
    BaseSyncer::initRdbLibrary();  // later calls return at once
}

// --- destination command connection ---

// The id of the client named `name` in CLIENT LIST; empty when there is none.
std::string clientId(RedisServer& server, const std::string& name) {
    auto r = server.command({"CLIENT", "LIST"});
    // The space after the name keeps a longer name that begins with the same characters from
    // matching.
    size_t at = r.str.find("name=" + name + " ");
    if (at == std::string::npos)
        return "";
    // CLIENT LIST prints one client per line and the name comes after the id, so the search goes
    // back to the start of the line. The first line has no newline before it, which is why npos
    // becomes 0.
    size_t line = r.str.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    size_t id = r.str.find("id=", line);
    // Skips the three characters of "id=" and stops at the next space. For a line starting "id=12
    // addr=", id is 0 and the space is at 5, so 5 - 0 - 3 gives the two characters "12".
    return r.str.substr(id + 3, r.str.find(' ', id) - id - 3);
}

TEST(SyncerDstConnection, RealServerWithPasswordNamesTheConnection) {
    RedisServer::Options o;
    o.password = "dst-secret";
    RedisServer server(o);
    ASSERT_TRUE(server.start());
    ProcessConfig pc;
    auto cfg = makeConfig(server.port(), "dst-secret");
    Harness h(coreFactory(cfg.get()));
    bool ok = false;
    ASSERT_TRUE(h.run([&] { ok = h.syncer().connectDstForCMDs(); }));
    ASSERT_TRUE(ok);
    EXPECT_NE(h.syncer().dstCtx, nullptr);
    // The server's own client list is asked, so this proves that the name arrived there and not
    // just that the command was sent.
    EXPECT_FALSE(clientId(server, "replica_from_3_0").empty());
    // The 5-second command time-out is set on the context.
    timeval tv{0, 0};
    socklen_t len = sizeof(tv);
    // The time-out is read back from the socket itself, which shows that it reached the kernel and
    // applies to blocking reads.
    ASSERT_EQ(getsockopt(h.syncer().dstCtx->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 5);
}

// A refused password and a refused connection must look the same to the caller: false, a null
// context and the same two log lines.
TEST(SyncerDstConnection, WrongPasswordOrNoServerGivesNoContext) {
    RedisServer::Options o;
    o.password = "dst-secret";
    RedisServer server(o);
    ASSERT_TRUE(server.start());
    testsupport::ClosedPort closed;
    const int closedPort = closed.port();
    ASSERT_NE(closedPort, 0);
    ProcessConfig pc;
    struct Case {
        const char* name;
        int port;
        const char* password;
    } cases[] = {{"wrong password", server.port(), "not-it"}, {"nothing listening", closedPort, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log, so lines written by the first cannot satisfy the checks of
        // the second.
        CapturedLog log;
        auto cfg = makeConfig(c.port, c.password);
        Harness h(coreFactory(cfg.get()));
        // Starting from true means the check for false also proves that the lambda assigned the
        // result.
        bool ok = true;
        ASSERT_TRUE(h.run([&] { ok = h.syncer().connectDstForCMDs(); }));
        EXPECT_FALSE(ok);
        EXPECT_EQ(h.syncer().dstCtx, nullptr);
        EXPECT_TRUE(log.contains("Syncer:3_0 : connot create a new redis context to destination (replica_from_3_0)"));
        EXPECT_TRUE(log.contains("Syncer:3_0 cannot connect to dst for feeding"));
        // The failure is logged, but the password that was tried must not appear in the log.
        EXPECT_FALSE(log.contains("not-it"));
    }
}

TEST(SyncerDstConnection, DestinationClosingTheStreamIsReportedToTheParent) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    ProcessConfig pc;
    auto cfg = makeConfig(server.port());
    Harness h(coreFactory(cfg.get()));
    bool ok = false;
    ASSERT_TRUE(h.run([&] {
        // The syncer is put in sync before the connection opens, so the loss has to move it out of
        // a syncing state into st_dst_disconnected.
        h.syncer().setState(st_in_sync);
        ok = h.syncer().initDstConn();
    }));
    ASSERT_TRUE(ok);
    std::string id = clientId(server, "replica_from_3_0");
    ASSERT_FALSE(id.empty());
    // CLIENT KILL with an ID filter returns the number of clients closed, so 1 confirms that the
    // syncer's connection was the one hit. The close thus comes from the server's side.
    ASSERT_EQ(server.command({"CLIENT", "KILL", "ID", id}).integer, 1);
    ReceivedMsg m;
    // The close is noticed on the syncer's thread at some later moment, so the test waits for the
    // message before looking at the state or the errors.
    ASSERT_TRUE(h.waitFor(MSG_dst_disconnected, 10s, &m));
    ASSERT_NE(m.info, nullptr);
    // The message carries its information through a base pointer, and the cast checks that the
    // parent really receives an alert it can act on.
    auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->mAlertCode, (uint32_t)SYNCER_ALERT_GENERAL);
    EXPECT_STREQ(alert->mObjType, "BDB");
    EXPECT_EQ(h.syncer().getReflectedState()->getState(), (uint32_t)st_dst_disconnected);
    SyncerErrors::Entry e;
    ASSERT_TRUE(h.syncer().getTopError(e));
    EXPECT_EQ(e.mExternalMSG, "general-error");
    EXPECT_EQ(e.mInternalMSG, "dst connection onCloseDst");
    EXPECT_EQ(e.mErrorCode, 1u);
    bool gone = false;
    // The pointers are read on the syncer's thread, so the read cannot fall in the middle of a
    // close callback running there.
    ASSERT_TRUE(h.run([&] { gone = h.syncer().dstConn == nullptr && h.syncer().dstCtx == nullptr; }));
    EXPECT_TRUE(gone);
}

using Args = std::vector<std::string>;

// Keeps the arguments in order of arrival and drops the connection they came on, so a whole
// hand-shake can be compared in one expression.
std::vector<Args> recorded(const FakeRespServer& fake) {
    std::vector<Args> out;
    for (const auto& r : fake.requests())
        out.push_back(r.args);
    return out;
}

// Answers OK to the three hand-shake commands; a test that needs a refusal registers another
// answer for the same prefix afterwards.
void scriptProxy(FakeRespServer& proxy) {
    proxy.onPrefix({"LCONNECT"}, respStatus("OK"));
    proxy.onPrefix({"UNHIDE"}, respStatus("OK"));
    proxy.onPrefix({"CLIENT", "SETNAME"}, respStatus("OK"));
}

TEST(SyncerDstConnection, ProxyWithoutSocketFallsBackToItsLocalPort) {
    FakeRespServer proxy;
    scriptProxy(proxy);
    ASSERT_TRUE(proxy.startTcp());
    ProcessConfig pc;
    // The directory does not exist, so connecting to the socket fails and the local port set below
    // is what remains.
    pc.cfg.brn_unix_sock_prefix = "/tmp/ferrowd-no-such-proxy-dir/brontel-";
    pc.cfg.n_local_port = (uint32_t)proxy.port();
    // Nothing needs to listen on 12000: the number reaches the proxy as the LCONNECT argument,
    // telling it which database is wanted.
    auto cfg = makeConfig(12000, "dbpass");
    cfg->m.unhide_dst_conn = true;
    Harness h(coreFactory(cfg.get()));
    bool ok = false;
    ASSERT_TRUE(h.run([&] { ok = h.syncer().connectDstForCMDs(); }));
    ASSERT_TRUE(ok);
    // The order matters as well as the content: the database is chosen and authenticated first,
    // then the connection is unhidden, and it is named last.
    EXPECT_EQ(recorded(proxy), (std::vector<Args>{{"LCONNECT", "12000", "dbpass"},
                                                   {"UNHIDE"},
                                                   {"CLIENT", "SETNAME", "replica_from_3_0"}}));
}

TEST(SyncerDstConnection, ProxySocketIsUsedWhenPresent) {
    FakeRespServer tcpProxy;
    // This proxy listens but has no scripted answers. It exists so that the count of accepted
    // connections can show that TCP was not even tried.
    ASSERT_TRUE(tcpProxy.startTcp());
    FakeRespServer unixProxy;
    scriptProxy(unixProxy);
    ProcessConfig pc;
    testsupport::TempDir dir;
    pc.cfg.brn_unix_sock_prefix = dir.path() + "/brontel-";
    pc.cfg.n_local_port = (uint32_t)tcpProxy.port();
    // The file name has to match what the syncer composes: the prefix, the configured port and
    // ".sock".
    ASSERT_TRUE(unixProxy.startUnix(dir.path() + "/brontel-12000.sock"));
    auto cfg = makeConfig(12000, "");
    cfg->m.unhide_dst_conn = true;
    Harness h(coreFactory(cfg.get()));
    bool ok = false;
    ASSERT_TRUE(h.run([&] { ok = h.syncer().connectDstForCMDs(); }));
    ASSERT_TRUE(ok);
    // An empty password sends no LCONNECT.
    EXPECT_EQ(recorded(unixProxy), (std::vector<Args>{{"UNHIDE"}, {"CLIENT", "SETNAME", "replica_from_3_0"}}));
    EXPECT_EQ(tcpProxy.acceptedCount(), 0u);
}

TEST(SyncerDstConnection, ProxyRefusingLconnectGivesNoContext) {
    FakeRespServer proxy;
    scriptProxy(proxy);
    // This replaces the OK that scriptProxy registered for the same prefix, so the test relies on
    // the later answer winning.
    proxy.onPrefix({"LCONNECT"}, "-ERR no such database\r\n");
    ASSERT_TRUE(proxy.startTcp());
    ProcessConfig pc;
    pc.cfg.brn_unix_sock_prefix = "/tmp/ferrowd-no-such-proxy-dir/brontel-";
    pc.cfg.n_local_port = (uint32_t)proxy.port();
    auto cfg = makeConfig(12000, "dbpass");
    cfg->m.unhide_dst_conn = true;
    CapturedLog log;
    Harness h(coreFactory(cfg.get()));
    bool ok = true;
    ASSERT_TRUE(h.run([&] { ok = h.syncer().connectDstForCMDs(); }));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains("Syncer:3_0 : lconnect failed at destination (replica_from_3_0)"));
    // A refused LCONNECT ends the hand-shake at once; no further command may follow on a
    // connection that has no database behind it.
    EXPECT_EQ(proxy.requestsMatching({"UNHIDE"}).size(), 0u);
}

// --- cross-thread operations ---

TEST(SyncerCoreThreads, ReadersWhileTheSyncerChangesStateAndStatistics) {
    ProcessConfig pc;
    // With a sha set, reportMetrics has a script list to fill even though the reader passes no
    // metrics context.
    pc.cfg.stat_report_sha = "0123456789abcdef0123456789abcdef01234567";
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto cfg = makeConfig(server.port());
    Harness h(coreFactory(cfg.get()));
    ASSERT_TRUE(h.waitFor(MSG_established));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};
    // Calls the operations other threads may use, in a tight loop and off the syncer's thread.
    // Most results are dropped on purpose: what is tested is that the calls can overlap with the
    // changes made below.
    std::thread reader([&] {
        std::vector<std::string> args;
        while (!stop.load()) {
            SyncerStat st;
            h.syncer().getSyncerStat(st);
            SyncerErrors::Entry e;
            h.syncer().getTopError(e);
            h.syncer().hasPsyncInfo();
            h.syncer().isNotSyncing();
            h.syncer().checkShardHeartbeatStatus();
            h.syncer().updateCCSTable("now", true);
            h.syncer().refreshReflectedState("now");
            h.syncer().reportMetrics(args, nullptr, 1);
            // The length 7 covers "abc 100" exactly. This write competes with resetPsyncInfo on
            // the syncer's thread, so the position is changed from both sides.
            h.syncer().setPsyncInfo("abc 100", 7);
            h.syncer().getReflectedState()->psyncInfoText();
            h.syncer().getReflectedState()->getErrorList();
            h.syncer().trimErrorHistory();
            Json::Value report;
            h.syncer().fillDetailedReport(report);
            // Counted at the end of the loop, so a round means that all the calls above it have
            // returned.
            rounds.fetch_add(1);
        }
    });
    // The syncer's thread changes state, statistics, errors and connections meanwhile.
    const uint32_t states[] = {st_connected, st_rdb_ready, st_in_rdb, st_in_sync, st_feed_ready, st_fatal};
    // The 300 steps go through the six states 50 times.
    for (int i = 0; i < 300; ++i) {
        // The index is captured by value and the rest by reference; run returns after the lambda
        // is done, so the references stay valid.
        ASSERT_TRUE(h.run([&, i] {
            CoreSyncer& s = h.syncer();
            s.setState(states[i % 6]);
            {
                // The statistics are written directly here, so the lock has to be taken by hand to
                // keep the reader from seeing them half changed. The block ends before addError,
                // so the lock is not held during that call.
                MutexGuard g(&s.mMutex);
                s.mSyncerStat.srcStats.ingress_bytes += 10;
                s.mSyncerStat.dstStats.dst_lag = (uint64_t)i;
                s.mSyncerStat.srcStats.rdb_transferred += 5;
            }
            // The codes cycle through 10, 11 and 12, so the same errors keep coming back while the
            // reader lists and trims the history.
            s.addError(10 + (i % 3), 1, "general-error", "churn");
            // True for i = 0, 50, 100, 150, 200 and 250, when the state just set is st_connected,
            // st_in_rdb or st_feed_ready. Connecting is slower than the other steps, so it is done
            // rarely.
            if (i % 50 == 0) {
                // An existing connection is kept, so a new one is opened just when there is none.
                if (s.dstConn == nullptr)
                    s.initDstConn();
                s.refreshConnFigures();
            }
            s.resetPsyncInfo();
        }));
    }
    // Guards against a run that passes because the reader hardly got to work: more than ten full
    // rounds are required before it is stopped.
    ASSERT_TRUE(testsupport::waitFor([&] { return rounds.load() > 10; }, 10s));
    stop = true;
    // Joining first leaves this thread as the sole outside caller for the final report.
    reader.join();
    Json::Value report;
    h.syncer().fillDetailedReport(report);
    ASSERT_TRUE(report["m"]["dstConn"].isObject());
    // "(nil)" is how a null pointer is printed, so the report must show a destination connection
    // that is still open after all the changes.
    EXPECT_NE(report["m"]["dstConn"]["ptr"].asString(), "(nil)");
    EXPECT_TRUE(report["errors"].isArray());
}

}  // namespace
