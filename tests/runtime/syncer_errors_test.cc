// Error history: which entry becomes current, the bound on entries that do not, and trimming.
#include "runtime/syncer_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Entries of chosen priority go into an error history, and the tests check which one getCurrent
// hands back, how many are held and where the two indices stand. Entries built here share error
// code and external text, so the tag in the internal text tells them apart. An entry becomes
// current when its priority is strictly higher than the current one's; otherwise it is stored
// while fewer than ten are held. markReported ends a round: it trims the list and leaves no
// current entry.
SyncerErrors::Entry entry(uint32_t priority, const std::string& tag) {
    return SyncerErrors::Entry(priority, 2, "connection-error", tag.c_str());
}

std::vector<std::string> internals(const SyncerErrors& e) {
    std::vector<std::string> out;
    for (const auto& x : e.list) out.push_back(x.mInternalMSG);
    return out;
}

TEST(ErrorHistory, FreshHistoryHasNoCurrentEntry) {
    SyncerErrors e;
    // Filled with known values, so that a failed getCurrent can be seen to leave its output
    // argument untouched.
    SyncerErrors::Entry out(5, 1, "x", "y");
    EXPECT_FALSE(e.getCurrent(out));
    EXPECT_EQ(out.mPriority, 5u);
    EXPECT_EQ(out.mExternalMSG, "x");
    EXPECT_EQ(e.mTopIndex, -1);
    EXPECT_EQ(e.mOldIndex, 0u);
}

TEST(ErrorHistory, OnlyAStrictlyMoreSevereEntryBecomesCurrent) {
    struct Case {
        const char* name;
        std::vector<uint32_t> priorities;
        size_t held;
        int top;
    } cases[] = {
        {"equal priorities keep the first", {10, 10, 10}, 3, 0},
        {"a higher one takes over", {10, 11, 10, 99, 49}, 5, 3},
        {"a lower one never does", {49, 10, 11}, 3, 0},
        // Nine entries of 10 after a 49: the tenth entry is dropped, the 99 is appended as the 11th.
        {"bound applies to non-current entries", {49, 10, 10, 10, 10, 10, 10, 10, 10, 10, 49, 10, 99}, 11, 10},
        {"a more severe entry passes the bound again", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 12, 12}, 12, 11},
    };
    for (const auto& c : cases) {
        SyncerErrors e;
        // The position serves as the tag, so entries of equal priority stay distinguishable. With
        // 10, 11, 10, 99, 49, index 1 takes over from 0, then index 3 from 1, and the final 49 is
        // stored without taking over.
        for (size_t i = 0; i < c.priorities.size(); ++i) e.add(entry(c.priorities[i], std::to_string(i)));
        EXPECT_EQ(e.list.size(), c.held) << c.name;
        EXPECT_EQ(e.mTopIndex, c.top) << c.name;
        SyncerErrors::Entry cur;
        ASSERT_TRUE(e.getCurrent(cur)) << c.name;
        EXPECT_EQ(cur.mPriority, e.list[c.top].mPriority) << c.name;
        EXPECT_EQ(cur.mInternalMSG, e.list[c.top].mInternalMSG) << c.name;
        EXPECT_EQ(cur.mErrorCode, 2u);
        EXPECT_EQ(cur.mExternalMSG, "connection-error");
    }
}

TEST(ErrorHistory, TenHeldWithCurrent49DropsUpTo49AndAppends99) {
    SyncerErrors e;
    e.add(entry(49, "top"));
    for (int i = 1; i < 10; ++i) e.add(entry(10, "n" + std::to_string(i)));
    ASSERT_EQ(e.list.size(), 10u);
    // This entry and the next are refused because ten are held and neither exceeds 49; with fewer
    // held they would have been stored.
    e.add(entry(49, "same"));
    e.add(entry(11, "lower"));
    EXPECT_EQ(e.list.size(), 10u);
    e.add(entry(99, "auth"));
    EXPECT_EQ(e.list.size(), 11u);
    SyncerErrors::Entry cur;
    ASSERT_TRUE(e.getCurrent(cur));
    EXPECT_EQ(cur.mPriority, 99u);
    EXPECT_EQ(cur.mInternalMSG, "auth");
}

TEST(ErrorHistory, MarkReportedTrimsToTheNewestTenAndForgetsTheCurrentEntry) {
    SyncerErrors e;
    // 14 entries: strictly rising priorities pass the bound.
    for (uint32_t i = 0; i < 14; ++i) e.add(entry(10 + i, std::to_string(i)));
    ASSERT_EQ(e.list.size(), 14u);
    e.markReported();
    EXPECT_EQ(internals(e), (std::vector<std::string>{"4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}));
    // mOldIndex equals the number of entries left, 10 here and 3 in the small history below, so
    // entries added later sit at or after it.
    EXPECT_EQ(e.mOldIndex, 10u);
    SyncerErrors::Entry cur;
    EXPECT_FALSE(e.getCurrent(cur));
    // The next entry becomes current whatever its priority, appended as the 11th.
    e.add(entry(1, "after"));
    EXPECT_EQ(e.list.size(), 11u);
    ASSERT_TRUE(e.getCurrent(cur));
    EXPECT_EQ(cur.mInternalMSG, "after");
    EXPECT_EQ(e.mTopIndex, 10);

    SyncerErrors small;
    for (int i = 0; i < 3; ++i) small.add(entry(10, std::to_string(i)));
    small.markReported();
    EXPECT_EQ(small.list.size(), 3u);
    EXPECT_EQ(small.mOldIndex, 3u);
    EXPECT_FALSE(small.getCurrent(cur));
}

TEST(ErrorHistory, CopiesAreIndependentValues) {
    SyncerErrors a;
    a.add(entry(10, "one"));
    SyncerErrors b = a;
    b.add(entry(11, "two"));
    // If the two objects shared list storage, this write would show up in a.
    b.list[0].mInternalMSG = "changed";
    EXPECT_EQ(a.list.size(), 1u);
    EXPECT_EQ(a.list[0].mInternalMSG, "one");
    EXPECT_EQ(a.mTopIndex, 0);
    EXPECT_EQ(b.mTopIndex, 1);
}

}  // namespace
