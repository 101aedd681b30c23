// The placement of distributed mode end to end in the main manager: the placement server's text
// read at the start of the tree and on every tick, the shards placed by it, the placement check of
// the source managers, and a placement server that stalls or goes away. Real source managers over
// fake shard syncers, a real redis-server as source and destination, the scripted placement server,
// the managers' clock injected (the one-second ticks are real).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/GlobalCTX.h"
#include "managers/BaseSrcMngr.h"
#include "managers/Placer.h"
#include "managers/mngr_globals.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_placement_server.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_main_mngr.h"
#include "tests/support/test_src_mngr.h"
#include "tests/support/wait.h"

using namespace testsupport;
using Node = FakePlacementServer::Node;

namespace {

std::atomic<int64_t> s_now{1000000};
int64_t fakeNow() { return s_now.load(); }
void fakeSleep(uint32_t secs) { s_now += secs; }

constexpr uint64_t kDbUid = 3707;
const std::string kXmlPath = "/tmp/VantrelSyncerDetailReport_" + std::to_string(kDbUid) + ".xml";

class PlacementFlow : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        ccs_uid_init(&cfg.bdb_uid, kDbUid);
        cfg.config_path = cfgDir.path();
        cfg.distribution = true;
        cfg.node = Placer::kMainNode;
        mngr_set_clock(fakeNow, fakeSleep);
        mSavedMaker = setSrcMngrMaker(false, TestSrcMngr::make);
        // The placement is process-wide: no earlier case's text or loads.
        Placer::Instance().Load("");
        Placer::Instance().ClearLoads();
        unlink(kXmlPath.c_str());
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(placement.startTcp());
        cfg.placement_port = placement.port();
        const std::string u = "redis://" + src.host() + ":" + std::to_string(src.port());
        ASSERT_EQ(cfg.setDestination(u.c_str()), 1);
        FakeShardSyncer::Script s;
        s.answers[ACTION_connect] = {MSG_connected};
        maker.setScript(s);
    }

    void TearDown() override {
        TestMainMngr::stop(mngr, &thread);
        mngr = nullptr;
        setSrcMngrMaker(false, mSavedMaker);
        mngr_set_clock(nullptr, nullptr);
        GlobalCTX::st_config = mSavedConfig;
        unlink(kXmlPath.c_str());
    }

    void addSources(uint32_t n) {
        for (uint32_t uid = 1; uid <= n; ++uid) {
            auto a = std::make_unique<ServerAddrInfo>();
            const std::string u = "redis://" + src.host() + ":" + std::to_string(src.port());
            ASSERT_EQ(a->parseUrl(u.c_str()), 1);
            a->uid = uid;
            cfg.sources[uid] = std::move(a);
        }
    }
    void startConnected() {
        mngr = TestMainMngr::launch(&thread);
        ASSERT_NE(mngr, nullptr);
        ASSERT_TRUE(mngr->waitState(st_connected));
    }
    // The node the log names for the single shard of source `uid`, placed at or after line `from`.
    std::string placedNode(uint32_t uid, size_t from = 0) const {
        const std::string tag = "*** BaseSrcMngr:" + std::to_string(uid) + " SHARD:";
        std::string node;
        const auto lines = log.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const size_t at = lines[i].find(" Node: ");
            if (lines[i].find(tag) != std::string::npos && at != std::string::npos) node = lines[i].substr(at + 7);
        }
        return node;
    }
    size_t ticks() const { return log.count(" in timer callback of TestMainMngrMAIN "); }
    bool waitTicks(size_t n, std::chrono::seconds deadline) const {
        const size_t until = ticks() + n;
        return waitFor([&] { return ticks() >= until; }, deadline);
    }
    // Advances the clock past the back-off and waits for the tree to be connected again.
    void restartAfterBackoff() {
        const size_t from = mngr->seen().size();
        s_now += 61;
        ASSERT_TRUE(mngr->waitState(st_connected, from));
    }

    GlobalConfig cfg;
    TempDir cfgDir;
    CapturedLog log;
    RedisServer src;
    FakePlacementServer placement;
    FakeSyncerMaker maker;
    TestMainMngr* mngr = nullptr;
    std::thread thread;

private:
    GlobalConfig* mSavedConfig = nullptr;
    SrcMngrMaker mSavedMaker = nullptr;
};

TEST_F(PlacementFlow, TheStartLoadsTheTextPlacesShardsAndWritesTheXmlReport) {
    placement.setNodes({{"Main", {"0-16383"}}, {"node1", {"0-16383"}}, {"node2", {"0-16383"}}});
    addSources(3);
    startConnected();
    // Equal nodes: the recorded loads spread the shards in name order.
    EXPECT_EQ(placedNode(1), "Main");
    EXPECT_EQ(placedNode(2), "node1");
    EXPECT_EQ(placedNode(3), "node2");
    uint32_t loads[3] = {};
    mngr->call([&] {
        loads[0] = Placer::Instance().LoadForNode("Main");
        loads[1] = Placer::Instance().LoadForNode("node1");
        loads[2] = Placer::Instance().LoadForNode("node2");
    });
    EXPECT_EQ(loads[0] + loads[1] + loads[2], 3u);
    EXPECT_EQ(loads[1], 1u);
    EXPECT_TRUE(log.contains("Connect to placement") == false);
    // The text is read again on every tick, and each tick writes the XML report.
    const size_t polls = placement.polls();
    ASSERT_TRUE(placement.waitForPolls(polls + 2, std::chrono::seconds(10)));
    std::string xml;
    ASSERT_TRUE(waitFor([&] { return readFile(kXmlPath, &xml) && !xml.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" "
                        "href=\"detailReport.xsl\"?><detailedReport>",
                        0),
              0u)
        << xml;
    EXPECT_NE(xml.find("<DB>" + std::to_string(kDbUid) + "</DB>"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - std::string("</detailedReport>").size()), "</detailedReport>");
    // Every shard runs here (delegates come with another change), so the check finds nothing.
    EXPECT_EQ(log.count("perssist placement failed"), 0u);
    EXPECT_EQ(mngr->count(ACTION_destruct), 0u);
}

TEST_F(PlacementFlow, ANodeGoneFromTheTextRaisesOnePlacementErrorAndRestartsTheTree) {
    placement.setNodes({{"Main", {"0-16383"}}, {"node2", {"0-16383"}}});
    addSources(1);
    startConnected();
    ASSERT_EQ(maker.live().size(), 1u);
    // The shard as a delegate on node2 reports it.
    maker.live()[0]->setNodeName("node2");
    ASSERT_TRUE(waitTicks(2, std::chrono::seconds(10)));
    EXPECT_EQ(log.count("perssist placement failed"), 0u);

    const size_t from = mngr->seen().size();
    placement.setNodes({{"Main", {"0-16383"}}});
    ASSERT_TRUE(mngr->waitState(st_timer_wait, from));
    ASSERT_TRUE(waitTicks(3, std::chrono::seconds(10)));
    EXPECT_EQ(log.count("BaseSrcMngr:1: perssist placement failed (of child = "), 1u);
    EXPECT_TRUE(log.contains("generating err='Current placement grade is -1, could be Node is down'"));
    EXPECT_EQ(log.count("BaseSrcMngr:1 got alert: "), 1u);
    EXPECT_EQ(mngr->count(MSG_src_disconnected), 1u);
    EXPECT_EQ(mngr->count(ACTION_destruct), 1u);
    size_t entries = 0;
    mngr->call([&] {
        for (const auto& e : static_cast<BaseSrcMngr*>(mngr->mChildren[0])->mErrors.list)
            if (e.mPriority == 10 && e.mErrorCode == 2 && e.mExternalMSG == "placement-error" &&
                e.mInternalMSG == "Current placement grade is -1, could be Node is down")
                ++entries;
    });
    EXPECT_EQ(entries, 1u);

    // The restarted tree places its shard on a node of the new text and stays up.
    const size_t lineFrom = log.lines().size();
    restartAfterBackoff();
    EXPECT_EQ(placedNode(1, lineFrom), "Main");
    ASSERT_TRUE(waitTicks(3, std::chrono::seconds(10)));
    EXPECT_EQ(mngr->count(ACTION_destruct), 1u);
    EXPECT_EQ(log.count("perssist placement failed"), 1u);
}

TEST_F(PlacementFlow, AStalledServerCostsTheLoopOneCommandTimeOut) {
    placement.setNodes({{"Main", {"0-16383"}}, {"node1", {"0-16383"}}});
    addSources(1);
    startConnected();
    ASSERT_TRUE(waitTicks(1, std::chrono::seconds(10)));
    placement.setMode(FakePlacementServer::Mode::Stall);
    const size_t polls = placement.polls();
    ASSERT_TRUE(placement.waitForPolls(polls + 1, std::chrono::seconds(10)));
    const auto stalled = std::chrono::steady_clock::now();
    const size_t status = log.count("TestMainMngrMAIN ccs-like status: ");
    ASSERT_TRUE(waitFor([&] { return log.count("TestMainMngrMAIN ccs-like status: ") > status; },
                        std::chrono::seconds(6)));
    EXPECT_LE(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(6));
    EXPECT_TRUE(log.contains("placement connection failed: "));
    // The failed read loaded the empty text; the connection stays closed until the next start.
    bool hasNodes = true;
    mngr->call([&] { hasNodes = Placer::Instance().HasNodes(); });
    EXPECT_FALSE(hasNodes);
    ASSERT_TRUE(waitTicks(3, std::chrono::seconds(10)));
    EXPECT_EQ(placement.polls(), polls + 1);
    EXPECT_EQ(mngr->count(ACTION_destruct), 0u);

    // A restart reconnects and reads the text again.
    placement.setMode(FakePlacementServer::Mode::Text);
    MSGRecipient::postMsg(mngr, MSG_src_disconnected, mngr, nullptr);
    ASSERT_TRUE(mngr->waitState(st_timer_wait));
    restartAfterBackoff();
    EXPECT_GT(placement.polls(), polls + 1);
    mngr->call([&] { hasNodes = Placer::Instance().HasNodes(); });
    EXPECT_TRUE(hasNodes);
}

TEST_F(PlacementFlow, AStoppedServerDisablesDistributionWithEveryShardOnMain) {
    placement.setNodes({{"node1", {"0-16383"}}, {"Main", {"0-16383"}}});
    addSources(2);
    startConnected();
    EXPECT_EQ(placedNode(1), "Main");
    EXPECT_EQ(placedNode(2), "node1");

    placement.stop();
    ASSERT_TRUE(waitFor([&] { return log.contains("placement connection failed: "); }, std::chrono::seconds(10)));
    const size_t lineFrom = log.lines().size();
    MSGRecipient::postMsg(mngr, MSG_src_disconnected, mngr, nullptr);
    ASSERT_TRUE(mngr->waitState(st_timer_wait));
    restartAfterBackoff();
    EXPECT_TRUE(log.contains("Connect to placement with error: "));
    EXPECT_TRUE(log.contains(". Disabling distribution"));
    EXPECT_EQ(placedNode(1, lineFrom), "Main");
    EXPECT_EQ(placedNode(2, lineFrom), "Main");
    // With nothing loaded "Main" is a valid placement: no restart loop.
    ASSERT_TRUE(waitTicks(10, std::chrono::seconds(20)));
    EXPECT_EQ(mngr->count(ACTION_destruct), 1u);
    EXPECT_EQ(log.count("perssist placement failed"), 0u);
}

TEST_F(PlacementFlow, AnUnreachableServerAtTheStartDropsAnEarlierText) {
    placement.stop();
    // A text left from before the server went away must not place the new tree.
    Placer::Instance().Load("node1 0-16383\n");
    addSources(1);
    startConnected();
    EXPECT_TRUE(log.contains(". Disabling distribution"));
    EXPECT_EQ(placedNode(1), "Main");
}

TEST_F(PlacementFlow, PortMinusOneReachesThePlacementLikeTheDestination) {
    // The destination itself answers the placement requests.
    cfg.placement_port = -1;
    const std::string u = "redis://127.0.0.1:" + std::to_string(placement.port());
    ASSERT_EQ(cfg.setDestination(u.c_str()), 1);
    placement.setNodes({{"node1", {"0-16383"}}});
    addSources(1);
    mngr = TestMainMngr::launch(&thread);
    ASSERT_NE(mngr, nullptr);
    EXPECT_EQ(placedNode(1), "node1");
    auto reqs = placement.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].args, (std::vector<std::string>{"CLIENT", "SETNAME", "placement_client"}));
    EXPECT_EQ(reqs[1].args, (std::vector<std::string>{"proxy", "nodes"}));
    EXPECT_FALSE(log.contains("Disabling distribution"));
}

}  // namespace
