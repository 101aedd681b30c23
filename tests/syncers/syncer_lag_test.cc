// Lag and source liveness: the source-offset samples and dst_lag (against a destination held by
// a relay that stalls), the thinning of the sample pool, the silence limit and its held-read
// exception, the heartbeat check, and the shard-info connection of a replica-of syncer against
// a scripted and a real source.
#include <gtest/gtest.h>
#include <event2/event.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "syncers/Syncer.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/syncers/pipeline_rig.h"
#include "tests/syncers/stream_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeRespServer;
using testsupport::ReceivedMsg;
using testsupport::RedisServer;
using testsupport::respBulk;
using testsupport::respStatus;
using testsyncers::makeConfig;
using testsyncers::onSyncer;
using testsyncers::passRequests;
using testsyncers::PipeHarness;
using testsyncers::pipeFactory;
using testsyncers::PipeSyncer;
using testsyncers::ProcessConfig;
using testsyncers::RecordingDestination;
using testsyncers::SourcePair;
using testsyncers::startStream;
using testsyncers::stats;
using testsyncers::waitResponses;

uint64_t lagOf(PipeHarness& h) { return stats(h).dstStats.dst_lag; }
size_t queued(PipeHarness& h) {
    return onSyncer<size_t>(h, [](PipeSyncer& s) {
        MutexGuard g(&s.mMutex);
        return s.mLagInfoQ.size();
    });
}

TEST(SyncerLag, LagGrowsWhileRepliesAreOutstandingAndIsZeroWhenCaughtUp) {
    RecordingDestination dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.relay.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    int conn = testsyncers::dstConnectionOn(h, dst.relay);
    ASSERT_NE(conn, 0);
    dst.relay.stall(conn);
    uint64_t end = passRequests(h, {{"SET", "a", "1"}, {"SET", "b", "2"}});

    // The source is at `end`; nothing is answered, so the lag is the oldest request's age.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            h.run([&] { h.syncer().addMRO(end); });
            return lagOf(h) >= 300;
        },
        10s, 20ms));
    EXPECT_GE(queued(h), 1u);
    // Every sample made two seconds older: the replies that cover them give that age.
    ASSERT_TRUE(h.run([&] {
        MutexGuard g(&h.syncer().mMutex);
        for (LagSample& x : h.syncer().mLagInfoQ)
            x.sec -= 2;
    }));

    dst.relay.stall(conn, false);
    ASSERT_TRUE(waitResponses(h, 2));
    // The replies covered every sample; the lag is the newest one's age.
    EXPECT_EQ(queued(h), 0u);
    EXPECT_GE(lagOf(h), 2000u);
    EXPECT_LT(lagOf(h), 60000u);
    EXPECT_EQ(stats(h).dstStats.dst_repl_offset_actual, end);

    // Caught up: nothing in flight and the destination holds the sampled offset.
    h.run([&] { h.syncer().addMRO(end); });
    EXPECT_EQ(lagOf(h), 0u);
    EXPECT_EQ(queued(h), 0u);
    EXPECT_EQ(stats(h).srcStats.master_repl_offset, end);
}

TEST(SyncerLag, SampleRules) {
    RedisServer dst;
    ASSERT_TRUE(dst.start());
    ProcessConfig pc;
    auto cfg = makeConfig(dst.port());
    PipeHarness h(pipeFactory(cfg.get()));
    ASSERT_TRUE(startStream(h, 100));
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        MutexGuard g(&s.mMutex);
        s.mSyncerStat.dstStats.dst_repl_offset_actual = 100;
    }));

    // Nothing in flight and the destination at the sample: no lag, no sample.
    h.run([&] { h.syncer().addMRO(100); });
    EXPECT_EQ(lagOf(h), 0u);
    EXPECT_EQ(queued(h), 0u);
    EXPECT_EQ(stats(h).srcStats.master_repl_offset, 100u);

    // Nothing in flight, the source ahead: queued; with samples waiting, the lag is at least the
    // time since the last reply (made 3 seconds old here).
    h.run([&] { h.syncer().addMRO(150); });
    EXPECT_EQ(queued(h), 1u);
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        MutexGuard g(&s.mMutex);
        gettimeofday(&s.mSyncerStat.dstStats.last_resp, nullptr);
        s.mSyncerStat.dstStats.last_resp.tv_sec -= 3;
    }));
    h.run([&] { h.syncer().addMRO(160); });
    EXPECT_EQ(queued(h), 2u);
    EXPECT_GE(lagOf(h), 3000u);
    EXPECT_LT(lagOf(h), 60000u);

    // In flight: the oldest request's age (2 seconds), unless it began at or after the sample.
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        MutexGuard g(&s.mMutex);
        s.mSyncerStat.dstStats.dst_lag = 0;
        PipelineEntry* e = s.mFreeEntries.front();
        s.mFreeEntries.pop_front();
        e->startOffset = 160;
        e->endOffset = 170;
        gettimeofday(&e->reqTime, nullptr);
        e->reqTime.tv_sec -= 2;
        s.mPipeline.push_back(e);
    }));
    h.run([&] { h.syncer().addMRO(160); });
    EXPECT_EQ(lagOf(h), 0u);
    EXPECT_EQ(queued(h), 2u);
    h.run([&] { h.syncer().addMRO(170); });
    EXPECT_GE(lagOf(h), 2000u);
    EXPECT_LT(lagOf(h), 3000u);
    EXPECT_EQ(queued(h), 3u);

    // Outside the syncing states the sample is ignored.
    h.run([&] { h.syncer().setState(st_dst_drain_done); });
    h.run([&] { h.syncer().addMRO(999); });
    EXPECT_EQ(queued(h), 3u);
    EXPECT_EQ(stats(h).srcStats.master_repl_offset, 170u);
    h.run([&] {
        PipeSyncer& s = h.syncer();
        MutexGuard g(&s.mMutex);
        s.mFreeEntries.push_back(s.mPipeline.front());
        s.mPipeline.pop_front();
    });
}

TEST(SyncerLag, TheFullPoolIsThinnedInItsOlderTwoThirds) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    PipeHarness h(pipeFactory(cfg.get()));
    std::vector<uint64_t> left;
    size_t freeAfter = 0;
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        MutexGuard g(&s.mMutex);
        for (uint64_t i = 0; i < 501; ++i)
            s.allocMRO(i, 0, i);
        for (const LagSample& x : s.mLagInfoQ)
            left.push_back(x.master_repl_offset);
        freeAfter = s.mFreeLagSamples.size();
    }));
    // Of the oldest 333 the 1st, 3rd, ... went back to the pool; the newest 167 and the new one
    // stayed.
    ASSERT_EQ(left.size(), 334u);
    EXPECT_EQ(freeAfter, 166u);
    EXPECT_EQ(left[0], 1u);
    EXPECT_EQ(left[1], 3u);
    EXPECT_EQ(left[165], 331u);
    EXPECT_EQ(left[166], 333u);
    EXPECT_EQ(left[332], 499u);
    EXPECT_EQ(left[333], 500u);
}

TEST(SyncerLag, SilenceLimitAndItsHeldReadException) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    cfg->m.last_req_delta_timeout = 10;
    PipeHarness h(pipeFactory(cfg.get()));
    const int64_t t0 = 1700000000;
    h.syncer().clock = t0;
    ASSERT_TRUE(h.run([&] {
        h.syncer().setState(st_in_sync);
        h.syncer().lastReqSrc = t0;
    }));
    auto check = [&](int64_t now) { return onSyncer<int>(h, [&](PipeSyncer& s) { return s.checkLastReqSrc(now); }); };

    EXPECT_EQ(check(t0 + 10), 1);
    EXPECT_EQ(h.parent().count(MSG_src_disconnected), 0u);
    EXPECT_EQ(check(t0 + 11), 0);
    ReceivedMsg m;
    ASSERT_TRUE(h.waitFor(MSG_src_disconnected, 10s, &m));
    auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->mAlertCode, (uint32_t)SYNCER_ALERT_CONNECTION);
    SyncerErrors::Entry e;
    ASSERT_TRUE(h.syncer().getTopError(e));
    EXPECT_EQ(e.mErrorCode, 2u);
    EXPECT_EQ(e.mPriority, 10u);
    EXPECT_EQ(e.mExternalMSG, "connection-error");
    EXPECT_EQ(e.mInternalMSG, "commands from src were not sent for too long, treating as disconnect");
    // The syncer stays in sync; the manager acts on the message.
    EXPECT_EQ(h.syncer().getReflectedState()->getState(), (uint32_t)st_in_sync);

    // Reading held by the syncer with 150 or more in flight: its own doing, never a timeout.
    SourcePair src;
    ASSERT_TRUE(h.run([&] {
        PipeSyncer& s = h.syncer();
        testsyncers::attachSource(s, src);
        for (int i = 0; i < 149; ++i)
            s.onFinRequestSrc();
        io_hold_read(s.srcConn);
    }));
    EXPECT_EQ(check(t0 + 1000), 0);
    ASSERT_TRUE(h.run([&] { h.syncer().onFinRequestSrc(); }));
    EXPECT_EQ(check(t0 + 1000), 1);
    ASSERT_TRUE(h.run([&] { io_resume_read(h.syncer().srcConn); }));
    EXPECT_EQ(check(t0 + 1000), 0);

    // Outside st_in_sync the source is never declared silent.
    ASSERT_TRUE(h.run([&] { h.syncer().setState(st_feed_ready); }));
    EXPECT_EQ(check(t0 + 1000), 1);
}

TEST(SyncerLag, HeartbeatFailsOnlyInSyncWhenTheTimerStopped) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    cfg->m.last_req_delta_timeout = 10;
    PipeHarness h(pipeFactory(cfg.get()));
    const int64_t t0 = 1700000000;
    h.syncer().clock = t0;
    // A tick records the syncer's clock; then the timer stops, as a stuck thread's would.
    ASSERT_TRUE(testsupport::waitFor([&] { return onSyncer<int64_t>(h, [](PipeSyncer& s) { return s.mLastTick; }) == t0; },
                                     10s));
    ASSERT_TRUE(h.run([&] { event_del(h.syncer().mTimerEvent); }));
    struct Case {
        uint32_t state;
        int64_t now;
        bool alive;
    } cases[] = {
        {st_in_sync, t0 + 10, true},           {st_in_sync, t0 + 11, false},
        {st_dst_drain_done, t0 + 1000, true},  {st_feed_ready, t0 + 1000, true},
        {st_src_disconnected, t0 + 1000, true}, {st_clean, t0 + 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(syncer_state_to_name(c.state));
        ASSERT_TRUE(h.run([&] { h.syncer().setState(c.state); }));
        h.syncer().clock = c.now;
        EXPECT_EQ(h.syncer().checkShardHeartbeatStatus(), c.alive);
    }
    EXPECT_EQ(h.syncer().lastHeartbeatTime(), t0 + 1000);
}

// --- the shard-info connection of a replica-of syncer ---

class InfoSyncer : public Syncer {
public:
    using Syncer::Syncer;
    using BaseSyncer::nowSecs;
    using BaseSyncer::setState;
};
using InfoHarness = testsupport::ShardSyncerHarness<InfoSyncer>;

InfoHarness::Factory infoFactory(const SyncerConfig* cfg) {
    return [=](SyncerThread* t, MSGRecipient* p) { return new InfoSyncer(cfg, 0, t, p, true, true, nullptr); };
}

// In sync with the psync reply handled: the timer makes the shard-info connection.
void startSampling(InfoHarness& h) {
    h.run([&] {
        h.syncer().setState(st_in_sync);
        h.syncer().lastReqSrc = h.syncer().nowSecs();
        h.syncer().mPsyncStatus = PSYNC_RESPONSE_UNDEF;
    });
}

uint64_t sampled(InfoHarness& h) {
    SyncerStat st;
    h.syncer().getSyncerStat(st);
    return st.srcStats.master_repl_offset;
}

TEST(SyncerLag, ShardInfoConnectionSamplesTheSourceAndIsRemadeAfterALoss) {
    FakeRespServer src;
    src.onPrefix({"CLIENT", "SETNAME"}, respStatus("OK"));
    src.onPrefix({"REPLCONF"}, respStatus("OK"));
    src.onPrefix({"INFO", "replication"},
                 respBulk("# Replication\r\nrole:master\r\nmaster_repl_offset:5000\r\nsecond_repl_offset:-1\r\n"));
    ASSERT_TRUE(src.startTcp());
    ProcessConfig pc;
    auto cfg = makeConfig(1, "", src.port());
    InfoHarness h(infoFactory(cfg.get()));
    startSampling(h);

    // The offset handed to the lag tracking is the source's less one.
    ASSERT_TRUE(testsupport::waitFor([&] { return sampled(h) == 4999; }, 15s));
    auto names = src.requestsMatching({"CLIENT", "SETNAME"});
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0].args.back(), "replica_service_source_info");

    // Lost: the next tick forgets the wrapper, the one after makes a new one.
    size_t accepted = src.acceptedCount();
    src.onPrefix({"INFO", "replication"}, respBulk("master_repl_offset:7001\r\n"));
    src.closeAll();
    ASSERT_TRUE(src.waitForAccepted(accepted + 1, 15s));
    ASSERT_TRUE(testsupport::waitFor([&] { return sampled(h) == 7000; }, 15s));
    EXPECT_EQ(h.parent().count(MSG_alert), 0u);
}

// A refused connect (CONNECT_FAILED) raises no alert: the disconnected wrapper is kept until the
// next tick forgets it, and the tick after makes a new one.
TEST(SyncerLag, ShardInfoConnectFailureIsRetriedWithoutAlert) {
    testsupport::ClosedPort closed;
    const int port = closed.port();
    ASSERT_NE(port, 0);
    ProcessConfig pc;
    auto cfg = makeConfig(1, "", port);
    InfoHarness h(infoFactory(cfg.get()));
    startSampling(h);
    // 0: none, 1: a wrapper still connecting or ready, 2: a disconnected one.
    auto phase = [&] {
        return onSyncer<int>(h, [](InfoSyncer& s) {
            if (s.mShardInfoAsyncConn == nullptr)
                return 0;
            return s.mShardInfoAsyncConn->getState() == AW_DISCONNECTED ? 2 : 1;
        });
    };
    int seen = 0;  // the phases in the order first seen: kept disconnected, forgotten, made again
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            int p = phase();
            if (seen == 0 && p == 2)
                seen = 1;
            else if (seen == 1 && p == 0)
                seen = 2;
            else if (seen == 2 && p != 0)
                seen = 3;
            return seen == 3;
        },
        20s));
    EXPECT_EQ(h.parent().count(MSG_alert), 0u);
}

TEST(SyncerLag, ShardInfoRepliesThatCarryNoOffsetAreIgnored) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    InfoHarness h(infoFactory(cfg.get()));
    ASSERT_TRUE(h.run([&] {
        h.syncer().setState(st_in_sync);
        h.syncer().lastReqSrc = h.syncer().nowSecs();
    }));
    struct Case {
        int type;
        const char* text;
        uint64_t expected;
    } cases[] = {
        {REDIS_REPLY_INTEGER, "", 77},
        {REDIS_REPLY_STRING, "role:master\r\n", 77},
        {REDIS_REPLY_STRING, "master_repl_offset:abc\r\n", 77},
        {REDIS_REPLY_STRING, "master_repl_offset:12x\r\n", 77},
        {REDIS_REPLY_STRING, "master_repl_offset:99999999999999999999999\r\n", 77},
        {REDIS_REPLY_STRING, "master_repl_offset:0\r\n", 0},
        {REDIS_REPLY_STRING, "master_repl_offset:1\r\n", 0},
        {REDIS_REPLY_STRING, "a:1\r\nmaster_repl_offset:81", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(h.run([&] {
            InfoSyncer& s = h.syncer();
            {
                MutexGuard g(&s.mMutex);
                s.mSyncerStat.srcStats.master_repl_offset = 77;
                s.mSyncerStat.dstStats.dst_repl_offset_actual = 1000;
            }
            std::string text = c.text;
            redisReply r{};
            r.type = c.type;
            r.str = text.data();
            r.len = text.size();
            s.parseShardInfoReply(&r);
        }));
        EXPECT_EQ(sampled(h), c.expected);
    }
}

TEST(SyncerLag, ShardInfoRealSourceAndARefusedLogin) {
    RedisServer::Options opts;
    opts.password = "secret";
    RedisServer src(opts);
    ASSERT_TRUE(src.start());
    ProcessConfig pc;
    {
        auto cfg = makeConfig(1, "", src.port());
        snprintf(cfg->mSrcAddrInfo.psw, sizeof(cfg->mSrcAddrInfo.psw), "secret");
        cfg->mSrcAddrInfo.hslot_str[0] = '\0';
        InfoHarness h(infoFactory(cfg.get()));
        ASSERT_TRUE(h.run([&] {
            MutexGuard g(&h.syncer().mMutex);
            h.syncer().mSyncerStat.srcStats.master_repl_offset = 77;
        }));
        startSampling(h);
        // A fresh source is at offset 0.
        ASSERT_TRUE(testsupport::waitFor([&] { return sampled(h) == 0; }, 15s));
    }
    {
        auto cfg = makeConfig(1, "", src.port());
        snprintf(cfg->mSrcAddrInfo.psw, sizeof(cfg->mSrcAddrInfo.psw), "wrong");
        cfg->mSrcAddrInfo.hslot_str[0] = '\0';
        InfoHarness h(infoFactory(cfg.get()));
        startSampling(h);
        ReceivedMsg m;
        ASSERT_TRUE(h.waitFor(MSG_alert, 15s, &m));
        auto* alert = dynamic_cast<SyncerAlert*>(m.info.get());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->mAlertCode, (uint32_t)SYNCER_ALERT_AUTHENTICATION);
        SyncerErrors::Entry e;
        ASSERT_TRUE(h.syncer().getTopError(e));
        EXPECT_EQ(e.mErrorCode, 32u);
        // The refused wrapper was dropped; a later tick tries again.
        ASSERT_TRUE(h.waitFor(MSG_alert, 15s));
    }
}

TEST(SyncerPipeline, ReplicaDetailedReportIsOneLineAtTheAskedLevel) {
    ProcessConfig pc;
    auto cfg = makeConfig(1);
    testsupport::CapturedLog log(LVL_INFO);
    InfoHarness h(infoFactory(cfg.get()));
    h.send(ACTION_detail_report);
    ASSERT_TRUE(testsupport::waitFor([&] { return log.contains("detailedReport"); }, 10s));
    ASSERT_TRUE(h.run([&] { h.syncer().detailedReport("hidden", LVL_DEBUG); }));
    EXPECT_EQ(log.count("detailedReport"), 1u);
    std::string line;
    for (const std::string& l : log.lines())
        if (l.find("detailedReport") != std::string::npos)
            line = l;
    EXPECT_NE(line.find("Syncer:3_0 detailedReport ACTION_detail_report: state=st_clean mCurrReqTV.tv_sec=0 "
                        "mPipeline.size()=0 m.total_requests=0 m.total_responses=0 mLagInfoQ.size()=0 m.srcConn=(nil)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("io_is_conn_hold_read(src)=-1, rdb->evbufTotalRead()=0, rdb->evbufLen()=0"), std::string::npos)
        << line;
}

}  // namespace
