// Single-entry writes, whole-clock merges, lookups and comparisons: tables of cases, and the
// whole-clock comparison against a small reference model on random clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/vclock/vc_test_util.h"

using namespace vctest;

namespace {

// Names the write function a table row exercises, so that one table can cover the replica, shard
// and ovc variants.
enum class Write { kUpdate, kUpdateShard, kSet, kSetShard, kOvcUpdate, kOvcSet };

// Returns the callee's result unchanged. The -2 after the switch is reached only for a value
// outside the enum and matches no position in the table, so such a row would fail.
int write(Write w, vc_t* vc, uint64_t e) {
    switch (w) {
        case Write::kUpdate: return vc_update_entry(vc, e);
        case Write::kUpdateShard: return vc_update_shard_entry(vc, e);
        case Write::kSet: return vc_set_entry(vc, e);
        case Write::kSetShard: return vc_set_shard_entry(vc, e);
        case Write::kOvcUpdate: return ovc_update_entry(vc, e);
        case Write::kOvcSet: return ovc_set_entry(vc, e);
    }
    return -2;
}

// One write of `entry` into a clock built from `start`. `expected` is the whole clock as text
// afterwards, so a row also catches changes to entries the write should leave alone.
struct WriteCase {
    const char* name;
    std::vector<E> start;
    Write write;
    E entry;
    const char* expected;
    // Index, after the write, of the entry that holds or outranks the written one. When (1,3)->4
    // loses to (1,0)->5 this is 0, the place of the entry that was kept.
    int position;
};

TEST(VcUpdate, SingleEntryWritesTable) {
    // An update replaces only when the clock is large enough, a set replaces regardless, and the
    // replica variants may change the shard of the stored entry. For example, (1,3)->5 written to
    // {(1,0)->5,(1,2)->1,(2,0)->1} displaces (1,0), the replica's largest, but lands behind (1,2)
    // to keep the ids ascending, hence position 1 and not 0.
    const WriteCase cases[] = {
        {"replica update, smaller clock keeps", {{2, 1, 9}}, Write::kUpdate, {2, 5, 7}, "{(2,1)->9}", 0},
        {"replica update, equal clock takes the new shard", {{2, 1, 9}}, Write::kUpdate, {2, 5, 9}, "{(2,5)->9}", 0},
        {"replica update, new replica inserted in order", {{1, 0, 1}, {3, 0, 3}}, Write::kUpdate, {2, 7, 2},
         "{(1,0)->1,(2,7)->2,(3,0)->3}", 1},
        {"replica set overwrites with a smaller clock", {{2, 1, 9}}, Write::kSet, {2, 5, 7}, "{(2,5)->7}", 0},
        {"shard update inserts a new id in order", {{1, 0, 5}, {1, 9, 5}}, Write::kUpdateShard, {1, 3, 1},
         "{(1,0)->5,(1,3)->1,(1,9)->5}", 1},
        {"shard update, smaller clock keeps", {{1, 3, 5}}, Write::kUpdateShard, {1, 3, 4}, "{(1,3)->5}", 0},
        {"shard update, larger clock replaces", {{1, 3, 5}}, Write::kUpdateShard, {1, 3, 6}, "{(1,3)->6}", 0},
        {"shard set overwrites", {{1, 3, 5}}, Write::kSetShard, {1, 3, 4}, "{(1,3)->4}", 0},
        {"ovc update is per shard", {{1, 3, 5}}, Write::kOvcUpdate, {1, 4, 1}, "{(1,3)->5,(1,4)->1}", 1},
        {"ovc set overwrites", {{1, 3, 5}, {2, 0, 1}, {3, 0, 1}}, Write::kOvcSet, {2, 0, 0},
         "{(1,3)->5,(2,0)->0,(3,0)->1}", 1},
        {"write into an empty clock", {}, Write::kUpdate, {4, 4, 4}, "{(4,4)->4}", 0},
        {"append after heap entries", {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}}, Write::kSetShard, {31, 2047, 1},
         "{(1,0)->1,(2,0)->1,(3,0)->1,(31,2047)->1}", 3},
        {"replica update meets the entry with its own id", {{1, 0, 5}, {1, 1, 2}}, Write::kUpdate, {1, 1, 3},
         "{(1,0)->5,(1,1)->3}", 1},
        {"replica update below the replica's largest clock keeps", {{1, 0, 5}, {1, 2, 1}}, Write::kUpdate, {1, 3, 4},
         "{(1,0)->5,(1,2)->1}", 0},
        {"replica update takes the largest entry's place in id order", {{1, 0, 5}, {1, 2, 1}, {2, 0, 1}},
         Write::kUpdate, {1, 3, 5}, "{(1,2)->1,(1,3)->5,(2,0)->1}", 1},
        {"replica set keeps the ids ascending", {{1, 0, 5}, {1, 2, 1}}, Write::kSet, {1, 3, 0}, "{(1,2)->1,(1,3)->0}",
         1},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock vc(c.start);
        EXPECT_EQ(write(c.write, vc, entry(c.entry.replica, c.entry.shard, c.entry.clock)), c.position);
        EXPECT_EQ(printable(vc), c.expected);
    }
}

// Merges `b` into `a`; only `a` is checked afterwards. `per_replica` picks `vc_update`, otherwise
// `vc_update_shard` matches entries by full id.
struct MergeCase {
    const char* name;
    std::vector<E> a, b;
    bool per_replica;
    const char* expected;
};

TEST(VcUpdate, WholeClockMergesTable) {
    // Entries of b meet a one after another. With a = {(1,0)->5} and b = {(1,0)->3,(1,2)->7} per
    // replica, 3 loses to the 5 under the same id, then 7 beats 5 and takes over the replica,
    // leaving {(1,2)->7}. On a tie the merge keeps the stored shard, unlike the single-entry
    // replica update, where an equal clock brings in the new shard.
    const MergeCase cases[] = {
        {"shard merge into inline grows to heap", {{2, 0, 5}, {4, 0, 5}}, {{1, 0, 1}, {3, 0, 9}, {4, 0, 2}, {5, 0, 2}},
         false, "{(1,0)->1,(2,0)->5,(3,0)->9,(4,0)->5,(5,0)->2}"},
        {"shard merge keeps larger clocks", {{1, 0, 5}, {2, 0, 1}}, {{1, 0, 3}, {2, 0, 4}}, false,
         "{(1,0)->5,(2,0)->4}"},
        {"replica merge takes the replica's larger entry", {{1, 0, 5}}, {{1, 0, 3}, {1, 2, 7}}, true, "{(1,2)->7}"},
        {"replica merge adds missing replicas", {{2, 0, 1}}, {{1, 4, 3}, {3, 1, 1}, {4, 0, 1}}, true,
         "{(1,4)->3,(2,0)->1,(3,1)->1,(4,0)->1}"},
        {"merge of an empty clock", {{1, 0, 1}}, {}, false, "{(1,0)->1}"},
        {"merge into an empty clock", {}, {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}}, true, "{(1,0)->1,(2,0)->2,(3,0)->3}"},
        {"replica merge with an identical copy", {{1, 0, 1}, {1, 1, 2}}, {{1, 0, 1}, {1, 1, 2}}, true,
         "{(1,0)->1,(1,1)->2}"},
        {"replica merge of several shards raises each", {{1, 0, 1}, {1, 1, 2}, {2, 0, 1}}, {{1, 0, 3}, {1, 1, 4}},
         true, "{(1,0)->3,(1,1)->4,(2,0)->1}"},
        {"replica merge, an equal clock under another shard keeps the stored one", {{2, 1, 9}}, {{2, 5, 9}}, true,
         "{(2,1)->9}"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock a(c.a), b(c.b);
        EXPECT_EQ(c.per_replica ? vc_update(a, b) : vc_update_shard(a, b), 0);
        EXPECT_EQ(printable(a), c.expected);
        EXPECT_TRUE(well_formed(a));
    }
    // A clock merged with itself, where source and destination are one object, and a null source
    // both have to succeed and leave the entries as they were.
    Clock a{{1, 0, 1}};
    EXPECT_EQ(vc_update(a, a), 0);
    EXPECT_EQ(vc_update(a, nullptr), 0);
    EXPECT_EQ(vc_update_shard(a, a), 0);
    EXPECT_EQ(printable(a), "{(1,0)->1}");
}

// The lookups share one clock and the calls that overwrite its counters come last, so the
// expectations before them still see the initial values.
TEST(VcLookup, EntriesByIdAndReplica) {
    Clock vc{{1, 0, 4}, {1, 5, 9}, {2, 3, 20}, {4, 1, 1}};
    // The raw ids pack the replica above 11 shard bits: 0x0805 is 1 * 2048 + 5, that is replica 1,
    // shard 5.
    EXPECT_EQ(vc_get_shard_entry(vc, 0x0805), entry(1, 5, 9));
    // A missing id comes back as an entry with clock 0, which is numerically the id itself. The
    // result is therefore never a "not found" code, and callers can compare it like a stored
    // entry.
    EXPECT_EQ(vc_get_shard_entry(vc, 0x0806), 0x0806u);
    EXPECT_EQ(ovc_get_shard_entry(Clock{}, 0x0805), 0x0805u);
    // Replica lookups ignore the shard of the id they are given: shard 7 is not stored, yet (1,7)
    // finds (1,0), the first entry of replica 1.
    EXPECT_EQ(vc_get_replica_first_entry(vc, TALLYCLOCK_ID(1, 7)), entry(1, 0, 4));
    EXPECT_EQ(ovc_get_replica_first_entry(vc, TALLYCLOCK_ID(3, 7)), TALLYCLOCK_ID(3, 7));

    // Also goes by replica alone, so (2,0) finds (2,3). Unlike the lookups above, an absent
    // replica gives a null pointer and not an id with clock 0.
    uint64_t* local = vc_local_entry(vc, TALLYCLOCK_ID(2, 0));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(*local, entry(2, 3, 20));
    EXPECT_EQ(vc_local_entry(vc, TALLYCLOCK_ID(3, 0)), nullptr);

    // The output starts with an unrelated entry to show that its old content is replaced, not
    // merged. A replica without entries still returns 0 and leaves the output empty.
    Clock out{{9, 9, 9}};
    EXPECT_EQ(vc_get_replica_entries(vc, TALLYCLOCK_ID(1, 2), out), 0);
    EXPECT_EQ(printable(out), "{(1,0)->4,(1,5)->9}");
    EXPECT_EQ(ovc_get_replica_entries(vc, TALLYCLOCK_ID(7, 0), out), 0);
    EXPECT_TRUE(vc_is_empty(out));
    // Source and output are the same clock here, so the selected entries have to survive while the
    // clock is being overwritten with them.
    Clock same{{1, 0, 4}, {2, 0, 1}, {2, 1, 1}, {3, 0, 1}};
    EXPECT_EQ(vc_get_replica_entries(same, TALLYCLOCK_ID(2, 0), same), 0);
    EXPECT_EQ(printable(same), "{(2,0)->1,(2,1)->1}");

    // Merging one replica's entries works per id: the 6 under (1,0) stays because the source has
    // 4, (1,5) is added, and replicas 2 and 4 of the source are not taken over by this call.
    Clock merged{{1, 0, 6}, {3, 0, 1}};
    EXPECT_EQ(vc_update_with_replica_entries(vc, 1, merged), 0);
    EXPECT_EQ(printable(merged), "{(1,0)->6,(1,5)->9,(3,0)->1}");
    EXPECT_EQ(ovc_update_with_replica_entries(vc, 4, merged), 0);
    EXPECT_EQ(printable(merged), "{(1,0)->6,(1,5)->9,(3,0)->1,(4,1)->1}");

    // Sets the clock of each entry of the replica without comparing, so (1,5) drops to no special
    // treatment and both entries read 77. The value 0xffffffff checks that a full 32-bit clock is
    // stored without disturbing the id.
    vc_set_replica_entries(vc, 1, 77);
    ovc_set_replica_entries(vc, 4, 0xffffffffu);
    EXPECT_EQ(printable(vc), "{(1,0)->77,(1,5)->77,(2,3)->20,(4,1)->4294967295}");

    // The maximum is taken within the replica only, so the 20 of replica 2 does not count. An
    // absent replica gives 0, and replica 0 is looked up like any other.
    EXPECT_EQ(ovc_max_clock_of_replica(Clock{{1, 0, 4}, {1, 5, 9}, {2, 0, 20}}, 1), 9u);
    EXPECT_EQ(ovc_max_clock_of_replica(Clock{{1, 0, 4}, {1, 5, 9}, {2, 0, 20}}, 3), 0u);
    EXPECT_EQ(ovc_max_clock_of_replica(Clock{{0, 3, 4}, {1, 5, 9}}, 0), 4u);
}

struct SingleCase {
    const char* name;
    std::vector<E> a, b;
    unsigned id_result;       // vc_cmp_single_id at id (1,5)
    unsigned replica_result;  // vc_cmp_single_replica_id for replica 1
};

TEST(VcCompare, SinglePositionsTable) {
    // The fourth row separates the two questions: at id (1,5) the clocks are 1 and 2, so a is
    // smaller, while replica 1 is judged by (1,0) with 9 against 1, so a is greater.
    const SingleCase cases[] = {
        {"both absent", {{2, 0, 1}}, {{3, 0, 1}}, VC_CMP_EQUAL, VC_CMP_EQUAL},
        {"absent in a", {}, {{1, 5, 1}}, VC_CMP_SMALLER, VC_CMP_SMALLER},
        {"absent in b", {{1, 5, 3}}, {}, VC_CMP_GREATER, VC_CMP_GREATER},
        {"first of the replica differs from the id", {{1, 0, 9}, {1, 5, 1}}, {{1, 0, 1}, {1, 5, 2}}, VC_CMP_SMALLER,
         VC_CMP_GREATER},
        {"equal", {{1, 5, 4}}, {{1, 5, 4}}, VC_CMP_EQUAL, VC_CMP_EQUAL},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock a(c.a), b(c.b);
        EXPECT_EQ(vc_cmp_single_id(a, b, TALLYCLOCK_ID(1, 5)), c.id_result);
        EXPECT_EQ(ovc_cmp_single_id_with_vc(a, b, TALLYCLOCK_ID(1, 5)), c.id_result);
        EXPECT_EQ(vc_cmp_single_replica_id(a, b, 1), c.replica_result);
    }
    // The plain form compares the clock stored under the entry's full id, here 1 for (1,5). The
    // `rep` form uses the replica's entry (1,0)->9, so 9 is equal and 10 is ahead. An absent id or
    // replica counts as 0, which makes (2,0) with clock 0 equal.
    Clock a{{1, 0, 9}, {1, 5, 1}};
    EXPECT_EQ(vc_cmp_single_entry(a, entry(1, 5, 2)), VC_CMP_SMALLER);
    EXPECT_EQ(ovc_cmp_single_entry(a, entry(1, 5, 0)), VC_CMP_GREATER);
    EXPECT_EQ(vc_cmp_single_entry(a, entry(2, 0, 0)), VC_CMP_EQUAL);
    EXPECT_EQ(vc_cmp_single_rep_entry(a, entry(1, 5, 9)), VC_CMP_EQUAL);
    EXPECT_EQ(vc_cmp_single_rep_entry(a, entry(1, 5, 10)), VC_CMP_SMALLER);
    EXPECT_EQ(vc_cmp_single_rep_entry(a, entry(3, 5, 1)), VC_CMP_SMALLER);
}

// Mask bit for a replica: replica 1 is bit 0, replica 2 is bit 1, replica 31 is bit 30, and
// replica 0 wraps round to bit 31.
constexpr uint64_t bit_of(unsigned replica) { return 1ull << ((replica + 31) % 32); }

// `mode` 0 compares per id and 1 per replica. A `mask` of 0 means no filtering, not an empty
// selection.
struct CompareCase {
    const char* name;
    std::vector<E> a, b;
    int mode;
    uint64_t mask;
    unsigned expected;
};

TEST(VcCompare, WholeClocksTable) {
    // Being ahead on both sides has two results, told apart by the lowest key that differs. For
    // {(1,0)->6,(2,0)->1} against {(1,0)->5,(2,0)->3} key 1 is greater before key 2 is smaller,
    // hence the greater-first result. A mask of 1 << 32 is not zero but names no replica, so
    // nothing is compared and the clocks are equal.
    const CompareCase cases[] = {
        {"two empty clocks", {}, {}, 0, 0, VC_CMP_EQUAL},
        {"zero entry counts as absent", {{1, 0, 5}}, {{1, 0, 5}, {2, 0, 0}}, 0, 0, VC_CMP_EQUAL},
        {"zero entry on both sides of a key", {{2, 0, 0}}, {{1, 0, 0}}, 0, 0, VC_CMP_EQUAL},
        {"b ahead in an id a lacks", {{1, 0, 5}}, {{1, 0, 5}, {2, 0, 3}}, 0, 0, VC_CMP_SMALLER},
        {"a ahead", {{1, 0, 6}, {2, 0, 3}}, {{1, 0, 5}, {2, 0, 3}}, 0, 0, VC_CMP_GREATER},
        {"concurrent, greater met first", {{1, 0, 6}, {2, 0, 1}}, {{1, 0, 5}, {2, 0, 3}}, 0, 0,
         VC_CMP_CONCURRENT_GREATER_FIRST},
        {"concurrent, smaller met first", {{1, 0, 5}, {2, 0, 3}}, {{1, 0, 6}, {2, 0, 1}}, 0, 0,
         VC_CMP_CONCURRENT_SMALLER_FIRST},
        {"leftover of a after a smaller", {{1, 0, 1}, {3, 0, 1}}, {{1, 0, 2}}, 0, 0, VC_CMP_CONCURRENT_SMALLER_FIRST},
        {"leftover of a alone", {{1, 0, 1}, {3, 0, 1}}, {{1, 0, 1}}, 0, 0, VC_CMP_GREATER},
        {"leftover of b after a greater", {{1, 0, 2}}, {{1, 0, 1}, {3, 0, 1}}, 0, 0, VC_CMP_CONCURRENT_GREATER_FIRST},
        {"leftover of b alone", {{1, 0, 1}}, {{1, 0, 1}, {3, 0, 4}}, 0, 0, VC_CMP_SMALLER},
        {"leftover zero entries are ignored", {{1, 0, 2}, {3, 0, 0}, {4, 0, 0}}, {{1, 0, 2}}, 0, 0, VC_CMP_EQUAL},
        {"per replica: maxima equal", {{1, 0, 5}, {1, 1, 9}}, {{1, 3, 9}}, 1, 0, VC_CMP_EQUAL},
        {"per id: same clocks differ by shard", {{1, 0, 5}, {1, 1, 9}}, {{1, 3, 9}}, 0, 0,
         VC_CMP_CONCURRENT_GREATER_FIRST},
        {"per replica: group maximum decides", {{1, 0, 9}, {1, 1, 2}, {2, 0, 1}}, {{1, 5, 8}, {2, 0, 2}}, 1, 0,
         VC_CMP_CONCURRENT_GREATER_FIRST},
        {"mask ignores an unselected replica", {{1, 0, 5}, {2, 0, 1}}, {{1, 0, 5}, {2, 0, 9}}, 0, bit_of(1),
         VC_CMP_EQUAL},
        {"mask keeps the selected replica", {{1, 0, 5}, {2, 0, 1}}, {{1, 0, 5}, {2, 0, 9}}, 0, bit_of(2),
         VC_CMP_SMALLER},
        {"unselected leftovers are ignored", {{1, 0, 5}}, {{1, 0, 5}, {3, 0, 9}}, 0, bit_of(1) | bit_of(2),
         VC_CMP_EQUAL},
        {"replica 0 is bit 31", {{0, 4, 1}}, {{0, 4, 2}}, 0, 1ull << 31, VC_CMP_SMALLER},
        {"replica 31 is bit 30", {{31, 0, 3}}, {{31, 0, 2}}, 0, 1ull << 30, VC_CMP_GREATER},
        {"high mask bits select nothing", {{1, 0, 1}}, {{1, 0, 9}}, 0, 1ull << 32, VC_CMP_EQUAL},
        {"mode 1 with mask", {{1, 0, 5}, {1, 1, 9}, {2, 0, 1}}, {{1, 3, 10}, {2, 0, 5}}, 1, bit_of(1),
         VC_CMP_SMALLER},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock a(c.a), b(c.b);
        EXPECT_EQ(vc_compare_with_mask(a, b, c.mode, c.mask), c.expected);
        // `vc_compare` takes no mask, so only the unfiltered rows apply to it.
        if (c.mask == 0) {
            EXPECT_EQ(vc_compare(a, b, c.mode), c.expected);
        }
        // The ovc comparisons take neither mode nor mask and have to agree with the unfiltered
        // comparison per id.
        if (c.mask == 0 && c.mode == 0) {
            EXPECT_EQ(ovc_compare(a, b), c.expected);
            EXPECT_EQ(ovc_compare_with_vc(a, b), c.expected);
        }
    }
}

// The comparison as the rule states it: per key (replica maximum or id) over the selected
// entries, an absent key counting as clock 0, both directions seen giving the concurrent result of
// the first one in key order.
unsigned reference_compare(const vc_t* a, const vc_t* b, bool per_replica, uint64_t mask) {
    // Reduces a clock to one counter per key. In replica mode the shards of a replica fold into
    // their maximum; a key seen for the first time starts at 0 through `operator[]`, which does
    // not affect the maximum.
    auto collect = [&](const vc_t* vc) {
        std::map<unsigned, uint64_t> m;
        for (uint64_t e : entries_of(vc)) {
            unsigned replica = TALLYCLOCK_ID_REPLICA(TALLYCLOCK_ENTRY_ID(e));
            // The test for a nonzero mask comes first because 0 selects all replicas. A mask with
            // only high bits set passes that test and then drops each entry.
            if (mask != 0 && ((mask >> ((replica + 31) % 32)) & 1) == 0) continue;
            unsigned key = per_replica ? replica : TALLYCLOCK_ENTRY_ID(e);
            m[key] = std::max(m[key], TALLYCLOCK_ENTRY_CLOCK(e));
        }
        return m;
    };
    std::map<unsigned, uint64_t> ma = collect(a), mb = collect(b);
    // The union of both key sets, sorted by the map. The ascending walk is what gives "first
    // difference" its meaning.
    std::map<unsigned, int> keys;
    for (auto& kv : ma) keys[kv.first] = 0;
    for (auto& kv : mb) keys[kv.first] = 0;
    // The numbers used here are the comparison results: 0 equal, 5 smaller, 10 greater, 1
    // concurrent with smaller first, 2 concurrent with greater first.
    int first = 0;
    bool smaller = false, greater = false;
    for (auto& kv : keys) {
        // `count` is asked before indexing so that an absent key reads as 0 without being
        // inserted.
        uint64_t ca = ma.count(kv.first) ? ma[kv.first] : 0, cb = mb.count(kv.first) ? mb[kv.first] : 0;
        if (ca < cb) smaller = true;
        if (ca > cb) greater = true;
        // Set once, at the lowest differing key; later differences change only the two flags.
        if (first == 0 && ca != cb) first = ca < cb ? 5 : 10;
    }
    if (smaller && greater) return first == 5 ? 1 : 2;
    return smaller ? 5 : greater ? 10 : 0;
}

// Draws 0 to 6 entries from small pools, so that two clocks often share ids and replicas, and
// clocks of 0 are common. Ids may repeat and come unsorted; the reference reads the built clock
// back, so it does not depend on how the list was taken in.
std::vector<E> random_clock(std::mt19937& rng) {
    static const unsigned replicas[] = {0, 1, 2, 3, 31};
    static const unsigned shards[] = {0, 1, 2, 2047};
    std::vector<E> out;
    size_t n = rng() % 7;
    // Braces evaluate their elements left to right, so the draws happen in a fixed order and a
    // seed gives the same clocks each run.
    for (size_t i = 0; i < n; ++i) out.push_back({replicas[rng() % 5], shards[rng() % 4], rng() % 4});
    return out;
}

TEST(VcCompare, MatchesReferenceOnRandomClocks) {
    std::mt19937 rng(20240611);
    // Covers no filter, one replica, a pair including the wrapped replica 0, the top replica, all
    // 32 replicas, and a nonzero mask that selects none.
    const uint64_t masks[] = {0, bit_of(1), bit_of(0) | bit_of(2), bit_of(31), 0xffffffffull, 1ull << 40};
    for (int iter = 0; iter < 4000; ++iter) {
        Clock a(random_clock(rng)), b(random_clock(rng));
        int mode = static_cast<int>(rng() % 2);
        uint64_t mask = masks[rng() % 6];
        unsigned got = vc_compare_with_mask(a, b, mode, mask);
        ASSERT_EQ(got, reference_compare(a, b, mode == 1, mask))
            << printable(a) << " vs " << printable(b) << " mode " << mode << " mask " << mask;
        unsigned mirrored = vc_compare_with_mask(b, a, mode, mask);
        // Indexed by the result for (a, b), giving the result for (b, a): 5 and 10 swap, 1 and 2
        // swap, 0 stays. The concurrent results swap because the first differing key is the same
        // from either side. The check above has already limited `got` to these five values, so the
        // index stays within the array.
        const unsigned mirror[] = {0, 2, 1, 0, 0, 10, 0, 0, 0, 0, 5};
        ASSERT_EQ(mirrored, mirror[got]);
    }
}

// The merges as the rules state them, over a map of id to counter. Per full id the larger counter
// wins. Per replica an entry meets the entry with its own id; without one, the replica's entry with
// the largest counter (the first of equals) stands for the replica and gives its place, id and all,
// to an entry whose counter is larger; a replica the clock lacks is added.
using Model = std::map<uint16_t, uint64_t>;

// Reads the entries into a map keyed by id, which compares contents but not their stored order.
Model model_of(const vc_t* vc) {
    Model m;
    for (uint64_t e : entries_of(vc)) m[TALLYCLOCK_ENTRY_ID(e)] = TALLYCLOCK_ENTRY_CLOCK(e);
    return m;
}

// Applies the entries of `other` in turn, each seeing the changes made by those before it. `m` is
// changed in place.
void model_merge(Model& m, const vc_t* other, bool per_replica) {
    for (uint64_t e : entries_of(other)) {
        uint16_t id = TALLYCLOCK_ENTRY_ID(e);
        uint64_t clock = TALLYCLOCK_ENTRY_CLOCK(e);
        auto same = m.find(id);
        // The entry's own id has to be tried before the replica's largest. With
        // {(1,0)->5,(1,1)->2}, an incoming (1,1)->3 raises (1,1) to 3; measured against the 5 it
        // would be dropped.
        if (same != m.end()) {
            same->second = std::max(same->second, clock);
            continue;
        }
        if (per_replica) {
            auto best = m.end();
            for (auto it = m.begin(); it != m.end(); ++it) {
                if (TALLYCLOCK_ID_REPLICA(it->first) != TALLYCLOCK_ID_REPLICA(id)) continue;
                // The strict comparison, on a walk in ascending id order, keeps the lowest id
                // among equal counters.
                if (best == m.end() || it->second > best->second) best = it;
            }
            if (best != m.end()) {
                // An equal counter does not displace the stored entry: (1,3)->5 against a largest
                // of (1,0)->5 changes nothing, while (1,3)->6 removes (1,0) and is inserted below.
                if (clock <= best->second) continue;
                m.erase(best);
            }
        }
        // Reached per id when the id is absent, and per replica when the replica is absent or its
        // largest entry was just erased. An entry with clock 0 is added as well.
        m[id] = clock;
    }
}

// Clocks of every form (empty, inline, heap) whose replicas often hold several shards.
std::vector<E> random_sharded_clock(std::mt19937& rng) {
    // Few replicas and up to 8 entries make several shards per replica likely, which is where
    // merging per replica and per id give different results.
    static const unsigned replicas[] = {0, 1, 2, 31};
    static const unsigned shards[] = {1, 2, 3, 2047};
    std::vector<E> out;
    size_t n = rng() % 9;
    for (size_t i = 0; i < n; ++i) out.push_back({replicas[rng() % 4], shards[rng() % 4], rng() % 5});
    return out;
}

TEST(VcUpdate, MergesMatchReferenceAndAreIdempotent) {
    std::mt19937 rng(20251219);
    for (int iter = 0; iter < 4000; ++iter) {
        // Alternates the two kinds of merge, so each gets half of the iterations.
        bool per_replica = (iter % 2) == 0;
        auto merge = [per_replica](vc_t* a, const vc_t* b) {
            return per_replica ? vc_update(a, b) : vc_update_shard(a, b);
        };
        Clock a(random_sharded_clock(rng)), b(random_sharded_clock(rng));
        // `older`, the trace text and the model are all taken before the merge, because the merge
        // overwrites `a`.
        Clock older;
        ASSERT_EQ(vc_copy(older, a), 0);
        std::string trace = printable(a) + " <- " + printable(b) + (per_replica ? " per replica" : " per id");

        Model expected = model_of(a);
        model_merge(expected, b, per_replica);
        ASSERT_EQ(merge(a, b), 0) << trace;
        ASSERT_EQ(model_of(a), expected) << trace << " gave " << printable(a);
        ASSERT_TRUE(well_formed(a)) << trace << " gave " << printable(a);
        // The merged clock also has to survive a round trip through its compact text with the same
        // entries in the same order.
        Clock parsed;
        ASSERT_EQ(parse_compact(parsed, compact(a)), 0) << trace << " gave " << compact(a);
        ASSERT_EQ(entries_of(parsed), entries_of(a)) << trace;

        // Merging again what the clock already holds changes nothing: b again, the clock before the
        // merge, an identical copy.
        std::vector<uint64_t> merged = entries_of(a);
        Clock copy;
        ASSERT_EQ(vc_copy(copy, a), 0);
        ASSERT_EQ(merge(a, b), 0);
        ASSERT_EQ(entries_of(a), merged) << trace << " merged with b twice";
        // A replica merge may have displaced an id that the older copy still holds. Having
        // {(1,1)->1} take in (1,2)->3 gives {(1,2)->3}, and the old (1,1)->1 must not come back,
        // as 1 is below the replica's 3.
        ASSERT_EQ(merge(a, older), 0);
        ASSERT_EQ(entries_of(a), merged) << trace << " merged with its older copy";
        ASSERT_EQ(merge(a, copy), 0);
        ASSERT_EQ(entries_of(a), merged) << trace << " merged with an identical copy";

        // The result is at least both inputs in the matching mode of the merge.
        int mode = per_replica ? VC_MODE_PER_REPLICA : 0;
        // The mode has to match the merge. In the example of {(1,1)->1} becoming {(1,2)->3}, the
        // result is greater than the older copy per replica, but per id it lacks (1,1) and the two
        // would be concurrent.
        unsigned over_b = vc_compare(a, b, mode), over_older = vc_compare(a, older, mode);
        ASSERT_TRUE(over_b == VC_CMP_EQUAL || over_b == VC_CMP_GREATER) << trace;
        ASSERT_TRUE(over_older == VC_CMP_EQUAL || over_older == VC_CMP_GREATER) << trace;
    }
}

}  // namespace
