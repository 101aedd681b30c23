// Filters and the minimum/maximum combination: tables of cases with the forms they leave (merges
// that switch the walked clock from inline to heap form included), and the combination without an
// id list against a reference model on random clocks.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "tests/vclock/vc_test_util.h"

using namespace vctest;

namespace {

// One row of input and outcome: expected is the printable text after the call and left the number
// of entries that remain. Up to two entries are stored inline, three or more on the heap.
struct ZeroCase {
    const char* name;
    std::vector<E> start;
    const char* expected;
    unsigned left;
    Form form;
};

TEST(VcFilter, RemoveZeroEntriesTable) {
    // The first row starts with three entries on the heap. Only (2,0) has a clock above 0, so the
    // call returns 1 and the storage goes back to inline. Going from five entries to four stays on
    // the heap.
    const ZeroCase cases[] = {
        {"heap to one inline entry", {{1, 0, 0}, {2, 0, 4}, {3, 0, 0}}, "{(2,0)->4}", 1, Form::kInline},
        {"all zero heap", {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, "{}", 0, Form::kEmpty},
        {"nothing to remove", {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}}, "{(1,0)->1,(2,0)->2,(3,0)->3,(4,0)->4}", 4,
         Form::kHeap},
        {"heap shrinks", {{1, 0, 1}, {2, 0, 0}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}},
         "{(1,0)->1,(3,0)->3,(4,0)->4,(5,0)->5}", 4, Form::kHeap},
        {"heap to two inline entries", {{1, 0, 1}, {2, 0, 0}, {3, 0, 3}}, "{(1,0)->1,(3,0)->3}", 2, Form::kInline},
        {"inline first removed", {{1, 0, 0}, {2, 0, 3}}, "{(2,0)->3}", 1, Form::kInline},
        {"inline second removed", {{1, 0, 3}, {2, 0, 0}}, "{(1,0)->3}", 1, Form::kInline},
        {"empty", {}, "{}", 0, Form::kEmpty},
    };
    for (const ZeroCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions edit their clock in place, so each gets its own clock built from the same
        // entries.
        Clock vc(c.start), ovc(c.start);
        EXPECT_EQ(vc_remove_zero_entries(vc), c.left);
        EXPECT_EQ(printable(vc), c.expected);
        EXPECT_EQ(form_of(vc), c.form);
        EXPECT_TRUE(well_formed(vc));
        EXPECT_EQ(ovc_remove_zero_entries(ovc), c.left);
        EXPECT_EQ(printable(ovc), c.expected);
    }
}

// In mode 0 an entry of a is measured against the entry of b with the same id; in mode 1 against
// the highest clock that b holds for the same replica, the first number of the id. With strict set
// an equal clock is removed, without it an equal clock stays. An entry with no counterpart in b
// stays either way.
struct LeaveCase {
    const char* name;
    std::vector<E> a, b;
    int mode;
    bool strict;
    const char* expected;
    unsigned left;
};

TEST(VcFilter, LeaveOnlyGreaterTable) {
    // Mode 1 traced: b has (1,3)->7 and (1,4)->9, so replica 1 is measured against 9. Of a,
    // (1,0)->5 falls below it and goes, (1,1)->9 is equal and survives only when strict is off,
    // and (2,0)->1 stays because b has nothing for replica 2.
    const LeaveCase cases[] = {
        {"strict per id", {{1, 0, 5}, {2, 0, 3}, {3, 0, 1}}, {{1, 0, 5}, {2, 0, 4}}, 0, true, "{(3,0)->1}", 1},
        {"not strict per id", {{1, 0, 5}, {2, 0, 3}, {3, 0, 1}}, {{1, 0, 5}, {2, 0, 4}}, 0, false,
         "{(1,0)->5,(3,0)->1}", 2},
        {"per replica against one entry", {{1, 0, 5}, {1, 1, 9}, {2, 0, 1}}, {{1, 3, 7}}, 1, true,
         "{(1,1)->9,(2,0)->1}", 2},
        {"per replica against the group maximum, strict", {{1, 0, 5}, {1, 1, 9}, {2, 0, 1}}, {{1, 3, 7}, {1, 4, 9}}, 1,
         true, "{(2,0)->1}", 1},
        {"per replica against the group maximum", {{1, 0, 5}, {1, 1, 9}, {2, 0, 1}}, {{1, 3, 7}, {1, 4, 9}}, 1, false,
         "{(1,1)->9,(2,0)->1}", 2},
        {"nothing removed", {{1, 0, 5}, {2, 0, 5}, {4, 0, 5}}, {{1, 0, 4}, {3, 0, 9}}, 0, true,
         "{(1,0)->5,(2,0)->5,(4,0)->5}", 3},
        {"everything removed", {{1, 0, 5}, {2, 0, 5}, {4, 0, 5}}, {{1, 0, 5}, {2, 0, 6}, {4, 0, 9}}, 0, true, "{}", 0},
        {"key only in b is passed", {{2, 0, 1}}, {{1, 0, 9}, {3, 0, 9}}, 0, true, "{(2,0)->1}", 1},
        {"heap compacts to heap", {{1, 0, 1}, {2, 0, 5}, {3, 0, 5}, {4, 0, 5}, {5, 0, 5}}, {{1, 0, 2}}, 0, true,
         "{(2,0)->5,(3,0)->5,(4,0)->5,(5,0)->5}", 4},
    };
    for (const LeaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock a(c.a), b(c.b);
        EXPECT_EQ(vc_leave_only_greater_and_or_equal_entries(a, b, c.mode, c.strict), c.left);
        EXPECT_EQ(printable(a), c.expected);
        EXPECT_TRUE(well_formed(a));
        Clock a2(c.a);
        unsigned left2 = c.strict ? vc_leave_only_greater_entries(a2, b, c.mode)
                                  : vc_leave_only_greater_or_equal_entries(a2, b, c.mode);
        EXPECT_EQ(left2, c.left);
        // The ovc_ filters take no mode argument and compare id by id, so only the mode 0 rows
        // apply to them.
        if (c.mode == 0) {
            Clock a3(c.a);
            EXPECT_EQ(c.strict ? ovc_leave_only_greater_entries(a3, b) : ovc_leave_only_greater_or_equal_entries(a3, b),
                      c.left);
            EXPECT_EQ(printable(a3), c.expected);
        }
    }
}

// skipped is the replica whose entries must not change or be added; 9 in the table is a replica
// that neither clock has. op is 1 for the maximum and 0 for the minimum. Without a list every id
// takes part, while a list that is present but empty lets none take part.
struct MinMaxCase {
    const char* name;
    std::vector<E> clock;
    uint8_t skipped;
    std::vector<E> other;
    int op;
    std::optional<std::vector<uint16_t>> list;
    const char* expected;
};

TEST(VcMinMax, CombinationsTable) {
    const uint16_t r1 = TALLYCLOCK_ID(1, 0), r2 = TALLYCLOCK_ID(2, 0), r3 = TALLYCLOCK_ID(3, 0),
                   r4 = TALLYCLOCK_ID(4, 0);
    // A plain {} in the list column makes an optional without a value; std::vector<uint16_t>{}
    // makes one that holds an empty list. Selective minimum traced: (1,0) and (3,0) are listed and
    // the other clock has only (1,0)->2, so (1,0) drops from 5 to 2, unlisted (2,0) keeps 5, and
    // listed (3,0) becomes 0 but its entry remains.
    const MinMaxCase cases[] = {
        {"max adds the other's ids", {{1, 0, 5}}, 9, {{1, 0, 3}, {2, 0, 7}}, 1, {}, "{(1,0)->5,(2,0)->7}"},
        {"min ignores the other's ids", {{1, 0, 5}}, 9, {{1, 0, 3}, {2, 0, 7}}, 0, {}, "{(1,0)->3}"},
        {"min zeroes ids missing in the other", {{1, 0, 5}, {2, 0, 6}}, 9, {{1, 0, 3}}, 0, {}, "{(1,0)->3,(2,0)->0}"},
        {"skipped replica left alone by max", {{2, 0, 1}}, 2, {{2, 0, 9}}, 1, {}, "{(2,0)->1}"},
        {"skipped replica of the other not added", {{1, 0, 1}}, 2, {{2, 0, 9}, {3, 0, 1}}, 1, {},
         "{(1,0)->1,(3,0)->1}"},
        {"skipped replica left alone by min", {{1, 0, 5}, {2, 0, 6}}, 2, {{1, 0, 3}}, 0, {}, "{(1,0)->3,(2,0)->6}"},
        {"max switches inline to heap during the walk", {{2, 0, 5}, {4, 0, 5}}, 9, {{1, 0, 1}, {3, 0, 9}, {5, 0, 2}}, 1,
         {}, "{(1,0)->1,(2,0)->5,(3,0)->9,(4,0)->5,(5,0)->2}"},
        {"max inserts before every entry", {{1, 1, 1}, {2, 1, 1}}, 9, {{1, 0, 7}, {2, 0, 7}, {3, 0, 7}}, 1, {},
         "{(1,0)->7,(1,1)->1,(2,0)->7,(2,1)->1,(3,0)->7}"},
        {"max inserts before passed entries of the skipped replica", {{3, 0, 1}, {5, 0, 1}}, 3, {{2, 0, 4}}, 1, {},
         "{(2,0)->4,(3,0)->1,(5,0)->1}"},
        {"max adds after the walk before passed skipped entries", {{1, 0, 1}, {3, 0, 1}, {3, 2, 1}}, 3, {{2, 0, 2}},
         1, {}, "{(1,0)->1,(2,0)->2,(3,0)->1,(3,2)->1}"},
        {"max into an empty clock", {}, 3, {{1, 0, 1}, {3, 0, 1}, {4, 0, 2}}, 1, {}, "{(1,0)->1,(4,0)->2}"},
        {"min against an empty clock", {{1, 0, 1}, {3, 0, 1}}, 3, {}, 0, {}, "{(1,0)->0,(3,0)->1}"},
        {"selective max", {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}}, 9, {{1, 0, 9}, {2, 0, 9}, {3, 0, 9}, {4, 0, 9}}, 1,
         std::vector<uint16_t>{r2, r4}, "{(1,0)->1,(2,0)->9,(3,0)->1,(4,0)->9}"},
        {"selective min", {{1, 0, 5}, {2, 0, 5}, {3, 0, 5}}, 9, {{1, 0, 2}}, 0, std::vector<uint16_t>{r1, r3},
         "{(1,0)->2,(2,0)->5,(3,0)->0}"},
        {"empty list selects nothing", {{1, 0, 5}}, 9, {{1, 0, 9}, {2, 0, 9}}, 1, std::vector<uint16_t>{},
         "{(1,0)->5}"},
    };
    for (const MinMaxCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock vc(c.clock), other(c.other);
        vc_id_list_t list;
        vc_id_list_init(&list);
        if (c.list)
            for (uint16_t id : *c.list) vc_id_list_add(&list, id);
        int status;
        if (!c.list)
            status = c.op == 1 ? ovc_max_calc(vc, c.skipped, other) : ovc_min_calc(vc, c.skipped, other);
        else
            status = c.op == 1 ? ovc_selective_max_calc(vc, c.skipped, other, &list)
                               : ovc_selective_min_calc(vc, c.skipped, other, &list);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(printable(vc), c.expected);
        EXPECT_TRUE(well_formed(vc));
        vc_id_list_release(&list);
    }
    // One clock is passed as both sides, so the function reads from the very storage it updates.
    // The minimum of a value with itself changes nothing, and the null list selects every id.
    Clock self{{1, 0, 1}, {2, 0, 2}, {3, 0, 3}};
    EXPECT_EQ(ovc_min_or_max_calc(self, 9, self, 0, nullptr), 0);
    EXPECT_EQ(printable(self), "{(1,0)->1,(2,0)->2,(3,0)->3}");
}

// Without a list: ids of both take the minimum or maximum, ids only in the clock keep their value
// (maximum) or become 0 (minimum), ids only in the other are added (maximum) or ignored (minimum);
// the skipped replica is untouched on both sides.
std::map<uint16_t, uint64_t> reference_min_max(const vc_t* vc, unsigned skipped, const vc_t* other, bool max) {
    std::map<uint16_t, uint64_t> result, theirs;
    for (uint64_t e : entries_of(vc)) result[TALLYCLOCK_ENTRY_ID(e)] = TALLYCLOCK_ENTRY_CLOCK(e);
    for (uint64_t e : entries_of(other))
        if (TALLYCLOCK_ID_REPLICA(TALLYCLOCK_ENTRY_ID(e)) != skipped)
            theirs[TALLYCLOCK_ENTRY_ID(e)] = TALLYCLOCK_ENTRY_CLOCK(e);
    for (auto& kv : result) {
        if (TALLYCLOCK_ID_REPLICA(kv.first) == skipped) continue;
        auto it = theirs.find(kv.first);
        if (it == theirs.end())
            kv.second = max ? kv.second : 0;
        else
            kv.second = max ? std::max(kv.second, it->second) : std::min(kv.second, it->second);
    }
    // emplace leaves an existing key alone, so the maxima worked out above survive and only ids
    // missing from the clock are added.
    if (max)
        for (auto& kv : theirs) result.emplace(kv.first, kv.second);
    return result;
}

std::vector<E> random_ids(std::mt19937& rng, size_t max_entries) {
    std::vector<E> out;
    size_t n = rng() % (max_entries + 1);
    // Ids come unsorted, may repeat, and can be (0,0), the id that vc_set_shard_entry refuses.
    // With few possible ids and clocks from 0 to 4, shared ids, ties and zeros turn up often.
    for (size_t i = 0; i < n; ++i) out.push_back({unsigned(rng() % 4), unsigned(rng() % 3), rng() % 5});
    return out;
}

TEST(VcMinMax, MatchesReferenceOnRandomClocks) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 4000; ++iter) {
        Clock vc(random_ids(rng, 8)), other(random_ids(rng, 8));
        std::string before = printable(vc);
        // The replicas drawn for the clocks run from 0 to 3, so a 4 here makes a run in which
        // nothing is skipped.
        uint8_t skipped = static_cast<uint8_t>(rng() % 5);
        bool max = rng() % 2 == 0;
        // The reference must be worked out first, because the call below overwrites vc. It reads
        // the built clocks, not the drawn lists, so it starts from the same entries as the
        // library.
        std::map<uint16_t, uint64_t> expected = reference_min_max(vc, skipped, other, max);
        ASSERT_EQ(ovc_min_or_max_calc(vc, skipped, other, max ? 1 : 0, nullptr), 0);
        std::map<uint16_t, uint64_t> got;
        for (uint64_t e : entries_of(vc)) got[TALLYCLOCK_ENTRY_ID(e)] = TALLYCLOCK_ENTRY_CLOCK(e);
        ASSERT_EQ(got, expected) << before << (max ? " max " : " min ") << printable(other) << " skip "
                                 << int(skipped);
        // Equal maps say nothing about stored order or a repeated id, since a map sorts and merges
        // its keys; the clock itself is therefore checked too.
        ASSERT_TRUE(well_formed(vc)) << before << (max ? " max " : " min ") << printable(other) << " skip "
                                     << int(skipped) << " gives " << printable(vc);
    }
}

}  // namespace
