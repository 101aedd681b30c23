// Clock forms, growth and copies, id lists, and the allocator hooks (every allocation matched by a
// free; refused allocations reported as errors with the clock left valid).
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/vclock/vc_test_util.h"

using namespace vctest;

namespace {

TEST(VcStorage, FreshClockIsEmptyAndDestroyFreesNothing) {
    TrackingAllocator alloc;
    vc_t vc;
    vc_init(&vc);
    EXPECT_EQ(vc_num_entries(&vc), 0);
    EXPECT_TRUE(vc_is_empty(&vc));
    EXPECT_TRUE(ovc_is_empty(&vc));
    EXPECT_EQ(form_of(&vc), Form::kEmpty);
    // vc_destroy gives up the entries of a clock the caller holds, here on the stack; vc_release
    // also takes back a clock that came from vc_alloc or vc_dup. Both accept null. An empty clock
    // has no array, hence the zero allocations below.
    vc_destroy(&vc);
    vc_destroy(nullptr);
    vc_release(nullptr);
    EXPECT_EQ(alloc.allocations(), 0u);
    EXPECT_EQ(alloc.unknown_frees(), 0u);
}

// forms must be as long as ids, because the loop reads forms[i] after insertion i. final_order can
// be shorter, as an id inserted twice is held once.
struct InsertionCase {
    const char* name;
    std::vector<uint16_t> ids;          // in insertion order
    std::vector<Form> forms;            // after each insertion
    std::vector<uint16_t> final_order;  // ids of the result
};

TEST(VcStorage, InsertionOrdersGiveSortedFormsTable) {
    // First row traced: 0x1800 and then 0x0800 fit inline, with the smaller id in front; 0x1000 is
    // the third distinct id, so the entries move to the heap and it lands between the two.
    // Repeated ids do not count towards that limit, which is why the fifth row stays inline after
    // four insertions.
    const InsertionCase cases[] = {
        {"third id switches to heap", {0x1800, 0x0800, 0x1000},
         {Form::kInline, Form::kInline, Form::kHeap}, {0x0800, 0x1000, 0x1800}},
        {"ascending", {1, 2, 3, 4}, {Form::kInline, Form::kInline, Form::kHeap, Form::kHeap}, {1, 2, 3, 4}},
        {"descending", {0xffff, 0x8000, 0x0801, 0x0001, 0x0000 + 7},
         {Form::kInline, Form::kInline, Form::kHeap, Form::kHeap, Form::kHeap},
         {0x0001, 0x0007, 0x0801, 0x8000, 0xffff}},
        {"new first of one", {0x1000, 0x0800}, {Form::kInline, Form::kInline}, {0x0800, 0x1000}},
        {"same id twice stays one entry", {0x0800, 0x0800, 0x1000, 0x1000},
         {Form::kInline, Form::kInline, Form::kInline, Form::kInline}, {0x0800, 0x1000}},
        {"middle insertions in heap", {10, 50, 30, 20, 40},
         {Form::kInline, Form::kInline, Form::kHeap, Form::kHeap, Form::kHeap}, {10, 20, 30, 40, 50}},
    };
    for (const InsertionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock vc;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_GE(vc_set_shard_entry(vc, TALLYCLOCK_ENTRY(c.ids[i], i + 1)), 0);
            EXPECT_EQ(form_of(vc), c.forms[i]) << "after insertion " << i;
            EXPECT_TRUE(well_formed(vc));
        }
        std::vector<uint16_t> ids;
        for (uint64_t e : entries_of(vc)) ids.push_back(TALLYCLOCK_ENTRY_ID(e));
        EXPECT_EQ(ids, c.final_order);
    }
}

TEST(VcStorage, EntryWithIdZeroIsRefused) {
    // Only an id that is 0 as a whole is refused. Replica 0 itself is usable: ids 1 to 4 in the
    // table above belong to it.
    Clock vc{{1, 0, 5}};
    EXPECT_EQ(vc_set_shard_entry(vc, TALLYCLOCK_ENTRY(0, 9)), -1);
    EXPECT_EQ(vc_update_entry(vc, TALLYCLOCK_ENTRY(0, 9)), -1);
    EXPECT_EQ(printable(vc), "{(1,0)->5}");
}

TEST(VcStorage, CopyOfFiveEntriesIsIndependent) {
    Clock copy;
    std::string before;
    {
        Clock source{{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}};
        before = printable(source);
        ASSERT_EQ(vc_copy(copy, source), 0);
        EXPECT_NE(vc_entries(copy), vc_entries(source));
        vc_set_shard_entry(copy, entry(3, 0, 99));
        EXPECT_EQ(printable(source), before);
        // Putting 3 back makes the copy equal to the saved text again. The sixth entry then goes
        // to the source alone, so the comparison after the block would differ if the copy followed
        // the source.
        vc_set_shard_entry(copy, entry(3, 0, 3));
        vc_set_shard_entry(source, entry(6, 0, 6));
    }
    // The source is destroyed: the copy still reads its own array.
    EXPECT_EQ(printable(copy), before);
    EXPECT_EQ(form_of(copy), Form::kHeap);

    vc_t* dup = vc_dup(copy);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(printable(dup), before);
    // Copying over a heap clock frees its old array (ASan reports the leak otherwise).
    Clock small{{7, 1, 1}};
    ASSERT_EQ(ovc_copy(dup, small), 0);
    EXPECT_EQ(printable(dup), "{(7,1)->1}");
    EXPECT_EQ(vc_copy(dup, dup), 0);
    EXPECT_EQ(printable(dup), "{(7,1)->1}");
    ovc_release(dup);
    ovc_release(nullptr);
}

TEST(VcStorage, AllocatedClocksStartEmpty) {
    TrackingAllocator alloc;
    vc_t* a = vc_alloc();
    vc_t* b = ovc_alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(vc_is_empty(a));
    EXPECT_TRUE(ovc_is_empty(b));
    vc_release(a);
    ovc_release(b);
    EXPECT_EQ(alloc.live(), 0u);
}

// The braces pick the iterator-range constructor, since pointers do not convert to uint16_t. With
// count 0 the range is empty, even when ids is null.
std::vector<uint16_t> ids_of(const vc_id_list_t& list) { return {list.ids, list.ids + list.count}; }

TEST(VcIdList, AddFindRemove) {
    TrackingAllocator alloc;
    vc_id_list_t list;
    vc_id_list_init(&list);
    EXPECT_FALSE(vc_id_list_find(&list, 5));
    // A null list means no restriction and finds every id, 0 included, while an empty list finds
    // none.
    EXPECT_TRUE(vc_id_list_find(nullptr, 5));
    EXPECT_TRUE(vc_id_list_find(nullptr, 0));

    for (uint16_t id : {0x1000, 0x0800, 0xffff, 0x0001, 0x0800, 0x1800}) EXPECT_EQ(vc_id_list_add(&list, id), 0);
    EXPECT_EQ(ids_of(list), (std::vector<uint16_t>{0x0001, 0x0800, 0x1000, 0x1800, 0xffff}));
    for (uint16_t id : {0x0001, 0x0800, 0x1000, 0x1800, 0xffff}) EXPECT_TRUE(vc_id_list_find(&list, id)) << id;
    // These ids lie just beside stored ones: below the first, between neighbours and just under
    // the last, where a search that ends one place off would answer wrongly.
    for (uint16_t id : {0x0000, 0x0002, 0x0801, 0xfffe}) EXPECT_FALSE(vc_id_list_find(&list, id)) << id;

    vc_id_list_rem(&list, 0x1000);
    vc_id_list_rem(&list, 0x1234);
    EXPECT_EQ(ids_of(list), (std::vector<uint16_t>{0x0001, 0x0800, 0x1800, 0xffff}));
    vc_id_list_rem(&list, 0x0001);
    vc_id_list_rem(&list, 0xffff);
    vc_id_list_rem(&list, 0x1800);
    EXPECT_EQ(ids_of(list), (std::vector<uint16_t>{0x0800}));
    // Removing the last id frees the array.
    vc_id_list_rem(&list, 0x0800);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.ids, nullptr);
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_FALSE(vc_id_list_find(&list, 0x0800));

    vc_id_list_add(&list, 3);
    vc_id_list_add(&list, 2);
    vc_id_list_release(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.ids, nullptr);
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_EQ(alloc.unknown_frees(), 0u);
}

// Runs every allocating path of the library once; each clock is destroyed before returning.
void allocating_workload() {
    // Results are ignored throughout because the same steps also run with allocations refused.
    // Some of them then fail, and the following ones go on with whatever the clocks hold.
    Clock a{{1, 0, 1}, {2, 0, 2}};
    vc_set_shard_entry(a, entry(3, 0, 3));                  // inline -> heap
    vc_set_shard_entry(a, entry(0, 9, 3));                  // heap growth
    Clock b{{1, 1, 4}, {4, 0, 4}, {5, 0, 5}};
    vc_update_shard(a, b);
    vc_update(a, b);
    ovc_max_calc(a, 9, b);
    Clock min_side{{1, 0, 1}, {2, 0, 1}};
    // Ids that min_side lacks become 0 here, which gives the next call entries to remove.
    ovc_min_calc(a, 9, min_side);
    ovc_remove_zero_entries(a);                             // heap shrink
    Clock copy;
    vc_copy(copy, a);
    vc_t* dup = vc_dup(a);
    vc_release(dup);
    Clock replica;
    vc_get_replica_entries(a, TALLYCLOCK_ID(1, 0), replica);
    vc_update_with_replica_entries(b, 4, replica);
    ovc_leave_only_greater_entries(copy, b);
    vc_remove_zero_entries(a);
    Clock parsed;
    vc_from_str(parsed, "3:800,5;1003,1a;2000,1", 22);
    vc_scan_string(parsed, "{(1,0)->5,(2,3)->17,(3,0)->1}");
    vc_t* boxed = ovc_alloc();
    // ovc_alloc returns null when its allocation is refused, so the steps that need the clock are
    // guarded. The release of dup above needs no guard, as null is accepted there.
    if (boxed != nullptr) {
        vc_copy(boxed, parsed);
        std::string text = format_clock("%V", boxed);
        ovc_release(boxed);
    }
    vc_id_list_t list;
    vc_id_list_init(&list);
    vc_id_list_add(&list, 0x0800);
    vc_id_list_add(&list, 0x2000);
    vc_id_list_add(&list, 0x1000);
    vc_id_list_rem(&list, 0x1000);
    ovc_selective_max_calc(copy, 9, b, &list);
    vc_id_list_release(&list);
}

TEST(VcAlloc, InstalledAllocatorSeesEveryAllocationFreed) {
    // The workload formats with %V, so the module is initialized first. Doing it before the
    // tracker exists keeps any allocation made here out of the counts.
    initialize_ovc_module();
    TrackingAllocator alloc;
    allocating_workload();
    // Without this lower bound the two checks below would also pass if the library never called
    // the hooks.
    EXPECT_GT(alloc.allocations(), 10u);
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_EQ(alloc.unknown_frees(), 0u);
}

TEST(VcAlloc, NullArgumentsKeepHooks) {
    void* (*m)(size_t) = vc_malloc;
    void* (*c)(size_t, size_t) = vc_calloc;
    void* (*r)(void*, size_t) = vc_realloc;
    void (*f)(void*) = vc_free;
    tallyclock_replace_allocator(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vc_malloc, m);
    EXPECT_EQ(vc_calloc, c);
    EXPECT_EQ(vc_realloc, r);
    EXPECT_EQ(vc_free, f);
}

// Every allocation, in turn, is refused: each refusal is an error result and leaks nothing.
TEST(VcAlloc, RefusedAllocationsAreErrorsAndLeakNothing) {
    initialize_ovc_module();
    size_t needed;
    {
        TrackingAllocator count;
        allocating_workload();
        needed = count.allocations();
    }
    // The workload takes the same path until its first refusal, so for each n below needed there
    // is an allocation to refuse, and refused() must be above 0.
    for (size_t n = 0; n < needed; ++n) {
        SCOPED_TRACE(n);
        TrackingAllocator alloc(static_cast<long>(n));
        allocating_workload();
        EXPECT_GT(alloc.refused(), 0u);
        EXPECT_EQ(alloc.live(), 0u);
        EXPECT_EQ(alloc.unknown_frees(), 0u);
    }
}

TEST(VcAlloc, RefusalsReportErrorsAndKeepTheClock) {
    initialize_ovc_module();
    TrackingAllocator alloc(0);
    // Even with every allocation refused this clock can be built, because two entries fit inline.
    // The third needs a heap array, so adding it returns -1 and must leave both entries and the
    // form as they were.
    Clock two{{1, 0, 1}, {2, 0, 2}};
    EXPECT_EQ(vc_set_shard_entry(two, entry(3, 0, 3)), -1);
    EXPECT_EQ(printable(two), "{(1,0)->1,(2,0)->2}");
    EXPECT_EQ(form_of(two), Form::kInline);
    EXPECT_EQ(vc_alloc(), nullptr);
    EXPECT_EQ(vc_dup(two), nullptr);
    Clock three_src;
    // The readers signal failure differently: the compact one returns 1, the printable one -1.
    ASSERT_EQ(vc_from_str(three_src, "3:1,1;2,2;3,3", 13), 1);
    EXPECT_TRUE(vc_is_empty(three_src));
    EXPECT_EQ(vc_scan_string(three_src, "{(1,0)->5,(2,3)->17,(3,0)->1}"), -1);
    // (0,5) would be the third entry, so the maximum needs the heap as well, and its refusal must
    // not alter the two entries.
    EXPECT_EQ(ovc_max_calc(two, 9, Clock{{0, 5, 1}}), -1);
    EXPECT_EQ(printable(two), "{(1,0)->1,(2,0)->2}");
    vc_id_list_t list;
    vc_id_list_init(&list);
    EXPECT_EQ(vc_id_list_add(&list, 7), -1);
    EXPECT_EQ(list.count, 0);
    // Formatting needs an allocation even for an inline clock, so the refusal surfaces as a
    // negative snprintf result.
    EXPECT_LT(snprintf(nullptr, 0, std::string("%V").c_str(), two.get()), 0);
}

}  // namespace
