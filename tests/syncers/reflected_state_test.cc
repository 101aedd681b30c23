// ReflectedState: the psync position text in both directions, the status row by state, the
// metrics gauges as the local agent receives them and the statistics script's argument list.
#include "syncers/ReflectedState.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "infra/dogstatsd.h"
#include "runtime/msg_types.h"
#include "servers/CCSTable.h"
#include "tests/support/udp_listener.h"
#include "tests/syncers/core_syncer.h"

namespace {

using namespace std::chrono_literals;
using testsyncers::makeConfig;
using testsyncers::ProcessConfig;

// The fields a syncer lends its view, owned by the test.
class ReflectedStateTest : public ::testing::Test {
protected:
    // The view's constructor receives the mutex address before the body initialises the mutex, so
    // it may store the pointer but must not lock it.
    ReflectedStateTest() : row("replica_src:7:3:0"), view(&stat, &state, &errors, &mutex, &row) {
        pthread_mutex_init(&mutex, nullptr);
    }
    ~ReflectedStateTest() override { pthread_mutex_destroy(&mutex); }

    SyncerStat stat;
    uint32_t state = st_clean;
    SyncerErrors errors;
    pthread_mutex_t mutex;
    CCSTable row;
    // Declared last, so the fields whose addresses it takes are constructed before it and
    // destroyed after it.
    ReflectedState view;
};

// Both directions are checked on one table: an accepted text must come back unchanged from
// psyncInfoText, and a refused one must return false.
TEST_F(ReflectedStateTest, PsyncInfoTexts) {
    // Forty characters is the longest run id taken; the case with one more character, id40 + "b",
    // is refused.
    const std::string id40(40, 'a');
    struct Case {
        std::string text;
        bool accepted;
        std::string runId;
        uint64_t offset;
    } cases[] = {
        {"abc 100", true, "abc", 100},
        {"abc", false, "", 0},
        {"", false, "", 0},
        {id40 + " 7", true, id40, 7},
        {id40 + "b 7", false, "", 0},
        {"? 0", true, "?", 0},
        {"abc x", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A known position is set before each text, so a refused one can be told from one that was
        // half stored or that reset the position.
        ASSERT_TRUE(view.setPsyncRunIdAndOffset("before", 55));
        EXPECT_EQ(view.setPsyncInfo(c.text.data(), c.text.size()), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::string(stat.srcStats.psync_run_id), c.runId);
            EXPECT_EQ(stat.dstStats.dst_repl_offset, c.offset);
            EXPECT_EQ(view.psyncInfoText(), c.runId + " " + std::to_string(c.offset));
        } else {
            // A refused text leaves the position as it was.
            EXPECT_STREQ(stat.srcStats.psync_run_id, "before");
            EXPECT_EQ(stat.dstStats.dst_repl_offset, 55u);
        }
    }
    // The length bounds the text: no terminator is needed.
    const char unterminated[] = {'x', 'y', ' ', '9', '9'};
    // With length 4 the text ends after the first '9', so the offset must be 9; reading past the
    // bound would give 99.
    EXPECT_TRUE(view.setPsyncInfo(unterminated, 4));
    EXPECT_EQ(view.psyncInfoText(), "xy 9");
}

// An unset offset is accepted by the setter, yet the position then reads as if there were none:
// the run id "abc" is not shown and the text is "? 0", the same as after a reset.
TEST_F(ReflectedStateTest, UnsetOffsetAndResetMeanNoPosition) {
    ASSERT_TRUE(view.setPsyncRunIdAndOffset("abc", PSYNC_OFFSET_UNSET));
    EXPECT_EQ(view.psyncInfoText(), "? 0");
    EXPECT_FALSE(view.hasPsyncInfo());
    ASSERT_TRUE(view.setPsyncRunIdAndOffset("abc", 1));
    EXPECT_TRUE(view.hasPsyncInfo());
    view.resetPsyncInfo();
    EXPECT_EQ(view.psyncInfoText(), "? 0");
    EXPECT_FALSE(view.hasPsyncInfo());
    // A run id of 41 characters and a null one are both refused through the return value, so
    // callers have to check it.
    EXPECT_FALSE(view.setPsyncRunIdAndOffset(std::string(41, 'r').c_str(), 1));
    EXPECT_FALSE(view.setPsyncRunIdAndOffset(nullptr, 1));
}

TEST_F(ReflectedStateTest, RowFieldsByState) {
    auto cfg = makeConfig(6379);
    struct Case {
        uint32_t state;
        const char* status;
        bool errorShown;  // errors met before syncing stop being current once it syncs
    } cases[] = {
        {st_feed_ready, "out-of-sync", true},
        {st_rdb_ready, "syncing", false},
        {st_in_rdb, "syncing", false},
        {st_in_sync, "in-sync", false},
        {st_fatal, "out-of-sync", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(syncer_state_to_name(c.state));
        // The whole map is compared below, so the psync_info field added at the end of the
        // previous case has to go first.
        row.fields.clear();
        errors = SyncerErrors();
        errors.add(SyncerErrors::Entry(10, 2, "connection-error", "cannot connect to src"));
        stat = SyncerStat();
        // The size is set below the 5000 bytes already transferred. The row must then show 5000
        // for both, and updateCCSTable must also write the raised size back into stat.
        stat.srcStats.rdb_size = 4000;
        stat.srcStats.rdb_transferred = 5000;
        stat.srcStats.ingress_bytes = 11;
        stat.srcStats.ingress_bytes_decompressed = 12;
        // The source lag stays at its default 0, so the total lag in the row equals the
        // destination's 13.
        stat.dstStats.dst_lag = 13;
        ASSERT_TRUE(view.setPsyncRunIdAndOffset("run", 99));
        state = c.state;
        // The last argument decides whether the position goes into the row: false here leaves
        // psync_info out of the expected map, and the later call with true adds "run 99".
        view.updateCCSTable("2026-12-19 06:00:00", *cfg, false);
        std::map<std::string, std::string> expected = {
            {"last_update", "2026-12-19 06:00:00"},
            {"status", c.status},
            {"rdb_size", "5000"},
            {"rdb_transferred", "5000"},
            {"lag_src", "0"},
            {"lag_dst", "13"},
            {"lag", "13"},
            {"ingress_bytes", "11"},
            {"ingress_bytes_decompressed", "12"},
            {"last_error", c.errorShown ? "connection-error" : ""},
            {"internal_error", c.errorShown ? "cannot connect to src" : ""},
            {"hslot_range", "0-8191"},
        };
        EXPECT_EQ(row.fields, expected);
        EXPECT_EQ(stat.srcStats.rdb_size, 5000u);
        view.updateCCSTable("t", *cfg, true);
        EXPECT_EQ(row.fields["psync_info"], "run 99");
    }
}

TEST_F(ReflectedStateTest, MetricsReachTheAgentAndTheScriptList) {
    ProcessConfig pc;
    pc.cfg.stat_report_sha = "feedfacefeedfacefeedfacefeedfacefeedface";
    auto cfg = makeConfig(6379);
    testsupport::UdpListener agent;
    ASSERT_TRUE(agent.start());
    DogstatsdContext metrics((uint16_t)agent.port());
    stat.srcStats.ingress_bytes = 100;
    stat.srcStats.ingress_bytes_decompressed = 200;
    stat.dstStats.dst_lag = 30;
    // The old content has to disappear: reportMetrics replaces the caller's list rather than
    // appending to it.
    std::vector<std::string> args{"old"};
    // The final argument, 2, is the shard index; it ends the "7:3:2" argument and becomes the
    // shard_index:2 tag.
    EXPECT_TRUE(view.reportMetrics(args, &metrics, 1766124000, "replica_src", *cfg, cfg->mSrcAddrInfo, 2));
    // The "0" after the script's sha is EVALSHA's key count, so the script receives everything
    // that follows as plain arguments. Their order is therefore a contract with the script.
    EXPECT_EQ(args, (std::vector<std::string>{"EVALSHA", "feedfacefeedfacefeedfacefeedfacefeedface", "0", "replica_src",
                                              "7:3:2", "1766124000", "100", "200", "30"}));
    // One datagram is awaited and three lines are then expected at once, so the gauges have to
    // travel together.
    ASSERT_TRUE(agent.waitForDatagrams(1, 10s));
    const std::string tags = "|g|#target_bdb_id:7,source_id:3,shard_index:2";
    EXPECT_EQ(agent.lines(), (std::vector<std::string>{"replica_src_ingress_bytes:100" + tags,
                                                       "replica_src_ingress_bytes_decompressed:200" + tags,
                                                       "replica_src_dst_lag:30" + tags}));
}

// With neither a metrics context nor a script sha set by the test, the call returns false and
// leaves the caller's list untouched.
TEST_F(ReflectedStateTest, NothingReportedWithoutAgentAndScript) {
    ProcessConfig pc;
    auto cfg = makeConfig(6379);
    std::vector<std::string> args{"kept"};
    EXPECT_FALSE(view.reportMetrics(args, nullptr, 1, "crdt_src", *cfg, cfg->mSrcAddrInfo, 0));
    EXPECT_EQ(args, std::vector<std::string>{"kept"});
}

}  // namespace
