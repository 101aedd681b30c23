// Placement of shards on nodes: reading the placement text (line ends, blank lines, range words,
// numbers past 32 bits, the echo on standard output), the choice of node by coverage and load,
// the main node while nothing is known, and the text of a scripted placement server read with the
// real command function.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "managers/Placer.h"
#include "servers/conn_setup_commands.h"
#include "tests/support/fake_placement_server.h"

namespace {

using testsupport::FakePlacementServer;

// Load replaces the node ranges, RecordPlacement adds to the per-node counts, and FindBestNode and
// NodeForShard read both. That state sits in one process-wide instance, so the result of a query
// depends on every earlier call, and the fixture wipes it around each case.
class PlacerTest : public ::testing::Test {
protected:
    // The process-wide placer starts every case empty.
    void SetUp() override { reset(); }
    // Cleared here too, because the instance outlives the fixture and other tests in the same
    // process would otherwise start with this case's nodes.
    void TearDown() override { reset(); }
    // Both calls are needed: loading the empty text drops the nodes but leaves the recorded
    // counts, which only ClearLoads resets.
    static void reset() {
        Placer::Instance().Load("");
        Placer::Instance().ClearLoads();
    }
    Placer& placer = Placer::Instance();
};

// Each side of the first dash is read up to its first non-digit, and a side without leading digits
// gives 0. So "12ab-3c4" is 12 to 3, "-5" is 0 to 5, and a word without a dash uses its number for
// both ends.
TEST_F(PlacerTest, RangeWordsAndSlotTexts) {
    struct Case {
        const char* word;
        int64_t start;
        int64_t end;
    } cases[] = {
        {"0-100", 0, 100},      {"42", 42, 42},          {"x", 0, 0},
        {"-5", 0, 5},           {"5-", 5, 0},            {"300-100", 300, 100},
        {"7-9-11", 7, 9},       {"12ab-3c4", 12, 3},     {"0-100,200-300", 0, 100},
        {"+3", 0, 0},           {"0-99999999999", 0, 99999999999LL},
    };
    for (const Case& c : cases) {
        // Starts at -1, which no row expects, so an output that ParseRange leaves unwritten fails
        // the case.
        int64_t s = -1;
        int64_t e = -1;
        Placer::ParseRange(c.word, s, e);
        EXPECT_EQ(s, c.start) << c.word;
        EXPECT_EQ(e, c.end) << c.word;
    }
    // Digits past any real slot number saturate instead of overflowing.
    int64_t s = 0;
    int64_t e = 0;
    Placer::ParseRange("99999999999999999999999999-1", s, e);
    // Only a lower bound is checked, so the exact saturation value is not fixed by this test.
    EXPECT_GT(s, int64_t{1} << 40);
    EXPECT_EQ(e, 1);

    int64_t lo = -1;
    int64_t hi = -1;
    Placer::SlotRange("", lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 20000);
    // Only the first range of a shard's slot text counts; 300-400 is ignored.
    Placer::SlotRange("100-200,300-400", lo, hi);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(hi, 200);
}

// A score is the number of slots shared with the shard, both ends included: 60-80 within 0-100
// gives 21, and against 70-200 it gives 11. The highest score wins, then the lower load, then name
// order. A node that is not loaded scores -1, so a loaded node with 0 still beats it.
TEST_F(PlacerTest, BestNodeTable) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> recorded;  // RecordPlacement calls before the query
        const char* slots;
        const char* current;
        // Empty when no node scores higher than the current one, meaning the shard stays where it
        // is.
        const char* best;  // FindBestNode's result
        int32_t currentScore;
        int32_t bestScore;
        // Found without a current node, so on a tie it can differ from FindBestNode; it falls back
        // to Main when no nodes are loaded.
        const char* forShard;  // NodeForShard's result
    } cases[] = {
        {"nothing loaded: Main scores 0", "", {}, "0-100", "Main", "", 0, 0, "Main"},
        {"nothing loaded: another node is gone", "", {}, "0-100", "node1", "", -1, -1, "Main"},
        {"tie: first in name order", "a 0-100\nb 50-200", {}, "60-80", "", "a", -1, 21, "a"},
        {"tie: lower load wins when a is counted", "a 0-100\nb 50-200", {"a"}, "60-80", "", "b", -1, 21, "b"},
        {"tie: equal loads keep a", "a 0-100\nb 50-200", {"a", "b"}, "60-80", "", "a", -1, 21, "a"},
        {"tie: uncounted a is kept", "a 0-100\nb 50-200", {"b", "b"}, "60-80", "", "a", -1, 21, "a"},
        {"tie never moves the current node", "a 0-100\nb 50-200", {"a", "a"}, "60-80", "a", "", 21, 21, "b"},
        {"higher coverage beats load", "a 0-100\nb 70-200", {"a", "a", "a"}, "60-80", "b", "a", 11, 21, "a"},
        {"empty slot text is 0 to 20000", "a 0-100\nb 100-30000", {}, "", "a", "b", 101, 19901, "b"},
        {"start after end never scores", "a 300-100\nb 5", {}, "", "a", "b", 0, 1, "b"},
        {"windows line ends", "a 0-10\r\nb 0-20\r\n", {}, "0-100", "a", "b", 11, 21, "b"},
        {"blank line is no node", "a 0-10\n\nb 0-20", {}, "0-5", "", "a", -1, 6, "a"},
        {"missing current node scores -1", "a 0-10", {}, "0-100", "gone", "a", -1, 11, "a"},
        {"Main scores -1 once nodes are loaded", "a 0-10", {}, "0-100", "Main", "a", -1, 11, "a"},
        {"final newline never places on the empty name", "a 300-100\n", {}, "0-10", "", "a", -1, 0, "a"},
        {"only blank lines count as nothing loaded", "\n\r\n", {}, "0-10", "Main", "", 0, 0, "Main"},
        {"last line of a name wins", "a 0-10\na 50-60", {}, "0-10", "a", "", 0, 0, "a"},
        {"several ranges add up", "a 0-1 4 6-9\nb 0-5", {}, "0-9", "b", "a", 6, 7, "a"},
        {"numbers past 32 bits do not wrap", "x 0-99999999999", {}, "", "Main", "x", -1, 20001, "x"},
        {"wide coverage beats a narrow node", "x 0-4294967296\ny 0-100", {}, "0-4294967296", "y", "x", 101,
         Placer::kMaxScore, "x"},
        {"score is capped", "x 0-99999999999 0-99999999999", {}, "0-99999999999", "x", "", Placer::kMaxScore,
         Placer::kMaxScore, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        placer.Load(c.text);
        // Load keeps the counts, so without this the placements of one row would decide the ties
        // of the next.
        placer.ClearLoads();
        for (const std::string& n : c.recorded) placer.RecordPlacement(n);
        int32_t cur = 99;
        int32_t best = 99;
        EXPECT_EQ(placer.FindBestNode(c.slots, c.current, cur, best), c.best);
        EXPECT_EQ(cur, c.currentScore);
        EXPECT_EQ(best, c.bestScore);
        EXPECT_EQ(placer.NodeForShard(c.slots), c.forShard);
    }
}

TEST_F(PlacerTest, RecordedPlacementsSpreadEqualNodes) {
    placer.Load("Main 0-16383\nnode1 0-16383\nnode2 0-16383\n");
    std::vector<std::string> placed;
    for (int source = 0; source < 3; ++source) {
        std::string node = placer.NodeForShard("0-16383");
        // NodeForShard does not count its own answer. Without this call all three sources would
        // land on Main.
        placer.RecordPlacement(node);
        placed.push_back(node);
    }
    EXPECT_EQ(placed, (std::vector<std::string>{"Main", "node1", "node2"}));
    EXPECT_EQ(placer.LoadForNode("Main"), 1u);
    EXPECT_EQ(placer.LoadForNode("node2"), 1u);
    EXPECT_EQ(placer.LoadForNode("unknown"), 0u);

    // A new text keeps the counts; clearing them starts over at Main.
    placer.Load("Main 0-16383\nnode1 0-16383\n");
    EXPECT_EQ(placer.LoadForNode("node1"), 1u);
    placer.RecordPlacement("node1");
    // node1 now counts 2 against 1 for Main, so the tie on coverage goes to Main; two more
    // placements make it 3 against 2 and turn the choice to node1.
    EXPECT_EQ(placer.NodeForShard(""), "Main");
    placer.RecordPlacement("Main");
    placer.RecordPlacement("Main");
    EXPECT_EQ(placer.NodeForShard(""), "node1");
    placer.ClearLoads();
    EXPECT_EQ(placer.LoadForNode("Main"), 0u);
    EXPECT_EQ(placer.NodeForShard(""), "Main");
}

TEST_F(PlacerTest, EchoesLinesAndRangeWords) {
    testing::internal::CaptureStdout();
    placer.Load("a 0-1 5\r\n\nb\tx  7-\n");
    std::string out = testing::internal::GetCapturedStdout();
    // Each line is echoed whole, carriage return included, followed by its range words one per
    // line with the return stripped. Tabs and repeated spaces separate words without producing
    // empty ones, and the text after the final newline is echoed as one more blank line.
    EXPECT_EQ(out, "a 0-1 5\r\n0-1\n5\n\nb\tx  7-\nx\n7-\n\n");
    int32_t cur = 0;
    int32_t best = 0;
    EXPECT_EQ(placer.FindBestNode("0-10", "b", cur, best), "a");
    EXPECT_EQ(cur, 1);  // x is slot 0 to 0, "7-" is 7 to 0
    // Range 0-1 gives 2 slots and the single slot 5 gives 1.
    EXPECT_EQ(best, 3);
}

// The text of a placement server, read with the program's command function, as Load receives it.
TEST_F(PlacerTest, ReadsThePlacementServersText) {
    FakePlacementServer fake;
    ASSERT_TRUE(fake.startTcp());
    // The ranges do not overlap, so coverage alone decides each placement below and no load has to
    // be recorded.
    fake.setNodes({{"Main", {"0-5460"}}, {"node1", {"5461-10922"}}, {"node2", {"10923-16383"}}});
    std::unique_ptr<redisContext, decltype(&redisFree)> ctx(redisConnect(fake.host().c_str(), fake.port()),
                                                            &redisFree);
    // hiredis can return null or a context with err set, so both are checked before the context is
    // used.
    ASSERT_TRUE(ctx && ctx->err == 0);
    std::string text;
    ASSERT_EQ(get_proxy_nodes(ctx.get(), text), CONNECT_OK);
    placer.Load(text);
    EXPECT_EQ(placer.NodeForShard("0-5460"), "Main");
    EXPECT_EQ(placer.NodeForShard("5461-10922"), "node1");
    EXPECT_EQ(placer.NodeForShard("12000-16383"), "node2");
    // Only get_proxy_nodes contacts the server; loading and the three queries work on the text
    // already read.
    EXPECT_EQ(fake.polls(), 1u);
}

}  // namespace
