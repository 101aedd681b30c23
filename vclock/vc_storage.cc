// Storage of tallyclock clocks: the allocator hooks, lifetime and inspection, the sorted id lists,
// and the growth (insertion) and compaction rules every other operation builds on. No state but
// the hooks; callers serialise changes to one clock.
#include <cstdlib>

#include "vclock/vc_repr.h"

extern "C" {
// Memory obtained through one of these hooks is later passed to the others, so all four must
// belong to the same allocator, and a swap belongs before the first allocation.
void* (*vc_malloc)(size_t size) = malloc;
void* (*vc_calloc)(size_t count, size_t size) = calloc;
void* (*vc_realloc)(void* ptr, size_t size) = realloc;
void (*vc_free)(void* ptr) = free;
}

namespace tallyclock {

int insert_at(vc_t* vc, uint16_t n, size_t pos, uint64_t entry) {
    if (n == 0) {
        // Word 1 is cleared because count_of would take a nonzero id left there for a second
        // entry.
        vc->words[0] = entry;
        vc->words[1] = 0;
        return 0;
    }
    if (n == 1) {
        if (pos == 0) {
            vc->words[1] = vc->words[0];
            vc->words[0] = entry;
        } else {
            vc->words[1] = entry;
        }
        return static_cast<int>(pos);
    }
    if (n == 2) {
        uint64_t* array = static_cast<uint64_t*>(vc_malloc(3 * sizeof(uint64_t)));
        if (array == nullptr) return -1;
        size_t from = 0;
        // `from` advances only when a stored entry is taken: with entries a, b and pos 1 the array
        // becomes a, entry, b. Both words must be read before set_heap overwrites them.
        for (size_t to = 0; to < 3; ++to) array[to] = to == pos ? entry : vc->words[from++];
        set_heap(vc, array, 3);
        return static_cast<int>(pos);
    }
    if (n >= TALLYCLOCK_MAX_ENTRIES) return -1;
    uint64_t* array = static_cast<uint64_t*>(vc_realloc(heap_array(vc), (n + 1u) * sizeof(uint64_t)));
    // A failed realloc leaves the old block valid, and the clock still points to it with its old
    // count.
    if (array == nullptr) return -1;
    memmove(array + pos + 1, array + pos, (n - pos) * sizeof(uint64_t));
    array[pos] = entry;
    set_heap(vc, array, static_cast<uint16_t>(n + 1));
    return static_cast<int>(pos);
}

int put_replica_entry(vc_t* vc, uint64_t entry, bool keep_larger, bool equal_takes_place) {
    if (entry_id(entry) == 0) return -1;
    uint16_t n = count_of(vc);
    uint64_t* e = entries_of(vc);
    const unsigned replica = entry_replica(entry);
    const uint16_t id = entry_id(entry);
    size_t i = 0;
    while (i < n && entry_replica(e[i]) < replica) ++i;
    // If the replica has no entry, this is where the next higher replica starts, or n, and so the
    // insertion place.
    const size_t group = i;
    size_t match = n, same_id = n;
    for (; i < n && entry_replica(e[i]) == replica; ++i) {
        if (entry_id(e[i]) == id) same_id = i;
        // The strict comparison keeps the first of equal clocks; when overwriting, the match stays
        // on the group's first entry.
        if (match == n || (keep_larger && entry_clock(e[i]) > entry_clock(e[match]))) match = i;
    }
    const size_t group_end = i;
    // The entry with the same id wins even when another in the group has a larger clock, since
    // replacing that other one would leave the id twice.
    if (same_id != n) match = same_id;
    if (match == n) return insert_at(vc, n, group, entry);
    if (keep_larger) {
        uint64_t stored = entry_clock(e[match]), clock = entry_clock(entry);
        bool takes = clock > stored || (clock == stored && (equal_takes_place || match == same_id));
        if (!takes) return static_cast<int>(match);
    }
    // The match leaves its place; the entry goes where its id belongs inside the group.
    size_t pos = match;
    // At most one of the two loops moves anything. Overwriting with id 2052 in a group 2049, 2051,
    // 2053 matches 2049; the second loop shifts 2051 down and the entry lands between 2051 and
    // 2053.
    while (pos > group && entry_id(e[pos - 1]) > id) {
        e[pos] = e[pos - 1];
        --pos;
    }
    while (pos + 1 < group_end && entry_id(e[pos + 1]) < id) {
        e[pos] = e[pos + 1];
        ++pos;
    }
    e[pos] = entry;
    return static_cast<int>(pos);
}

int put_entry(size_t start, vc_t* vc, uint64_t entry, bool per_replica, bool keep_larger) {
    // An id of 0 would turn word 0 into a heap or empty marker.
    if (entry_id(entry) == 0) return -1;
    if (per_replica) return put_replica_entry(vc, entry, keep_larger, true);
    uint16_t n = count_of(vc);
    if (n == 0) return insert_at(vc, 0, 0, entry);
    uint64_t* e = entries_of(vc);
    unsigned key = entry_id(entry);
    // The scan ends on the match or on the first larger id, which is the insertion place; with ids
    // 5 and 9, id 7 stops at index 1. Without a larger id it ends at n and the entry is appended.
    size_t i = start < n ? start : n;
    for (; i < n; ++i) {
        unsigned k = entry_id(e[i]);
        if (k < key) continue;
        if (k > key) break;
        if (!keep_larger || entry_clock(entry) >= entry_clock(e[i])) e[i] = entry;
        return static_cast<int>(i);
    }
    return insert_at(vc, n, i, entry);
}

void compact(vc_t* vc, uint16_t old_count, uint16_t k) {
    if (k == old_count) return;
    if (!is_heap(vc)) {
        // Words past k must be zero, or count_of would still count the removed entries.
        for (uint16_t i = k; i < 2; ++i) vc->words[i] = 0;
        return;
    }
    uint64_t* array = heap_array(vc);
    if (k <= 2) {
        // The survivors are copied out before the array is freed, and the clock's words are
        // replaced last because they held the array's address.
        vc_t small = {{0, 0}};
        for (uint16_t i = 0; i < k; ++i) small.words[i] = array[i];
        vc_free(array);
        *vc = small;
        return;
    }
    // Shrinking cannot lose entries: when the allocator refuses, the larger array stays in use.
    uint64_t* shrunk = static_cast<uint64_t*>(vc_realloc(array, k * sizeof(uint64_t)));
    set_heap(vc, shrunk != nullptr ? shrunk : array, k);
}

}  // namespace tallyclock

using namespace tallyclock;

extern "C" {

void tallyclock_replace_allocator(void* (*malloc_fn)(size_t), void* (*calloc_fn)(size_t, size_t),
                                  void* (*realloc_fn)(void*, size_t), void (*free_fn)(void*)) {
    // A null argument keeps the current hook.
    if (malloc_fn != nullptr) vc_malloc = malloc_fn;
    if (calloc_fn != nullptr) vc_calloc = calloc_fn;
    if (realloc_fn != nullptr) vc_realloc = realloc_fn;
    if (free_fn != nullptr) vc_free = free_fn;
}

// Frees nothing, so a clock that may own a heap array needs vc_destroy instead.
void vc_init(vc_t* vc) { vc->words[0] = vc->words[1] = 0; }

vc_t* vc_alloc(void) {
    vc_t* vc = static_cast<vc_t*>(vc_malloc(sizeof(vc_t)));
    if (vc != nullptr) vc_init(vc);
    return vc;
}

void vc_destroy(vc_t* vc) {
    if (vc == nullptr) return;
    // The array must be freed before vc_init erases its address. The clock ends up empty, so
    // destroying it again does nothing.
    if (is_heap(vc)) vc_free(heap_array(vc));
    vc_init(vc);
}

void vc_release(vc_t* vc) {
    if (vc == nullptr) return;
    vc_destroy(vc);
    vc_free(vc);
}

int vc_copy(vc_t* dst, const vc_t* src) {
    // Copying a clock onto itself must stop here, because vc_destroy(dst) would wipe the source.
    if (dst == src) return 0;
    if (!is_heap(src)) {
        vc_destroy(dst);
        *dst = *src;
        return 0;
    }
    uint16_t n = count_of(src);
    // The copy is made before dst is destroyed. When allocation fails dst is still emptied, so
    // after -1 its old entries are gone. dst must be initialised beforehand, as vc_destroy reads
    // its words.
    uint64_t* array = static_cast<uint64_t*>(vc_malloc(n * sizeof(uint64_t)));
    if (array != nullptr) memcpy(array, heap_array(src), n * sizeof(uint64_t));
    vc_destroy(dst);
    if (array == nullptr) return -1;
    set_heap(dst, array, n);
    return 0;
}

vc_t* vc_dup(const vc_t* src) {
    vc_t* vc = vc_alloc();
    if (vc != nullptr && vc_copy(vc, src) != 0) {
        vc_release(vc);
        return nullptr;
    }
    return vc;
}

uint16_t vc_num_entries(const vc_t* vc) { return count_of(vc); }

// Points into the clock itself or its heap array, so the pointer must not be used after the clock
// changes or goes away.
const uint64_t* vc_entries(const vc_t* vc) { return entries_of(vc); }

bool vc_is_empty(const vc_t* vc) { return count_of(vc) == 0; }

void vc_id_list_init(vc_id_list_t* list) {
    list->ids = nullptr;
    list->count = 0;
}

void vc_id_list_release(vc_id_list_t* list) {
    if (list->ids != nullptr) vc_free(list->ids);
    vc_id_list_init(list);
}

// Index of the first id not below `id`.
static size_t id_list_lower_bound(const vc_id_list_t* list, uint16_t id) {
    // Searches the half-open range [lo, hi). For id 8 in 3, 7, 9, mid 1 moves lo to 2, then mid 2
    // moves hi to 2, giving index 2; an id above all others gives count.
    size_t lo = 0, hi = list->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (list->ids[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool vc_id_list_find(const vc_id_list_t* list, uint16_t id) {
    // A null list selects every id, unlike an empty list, which selects none.
    if (list == nullptr) return true;
    size_t pos = id_list_lower_bound(list, id);
    return pos < list->count && list->ids[pos] == id;
}

int vc_id_list_add(vc_id_list_t* list, uint16_t id) {
    size_t pos = id_list_lower_bound(list, id);
    if (pos < list->count && list->ids[pos] == id) return 0;
    if (list->count == UINT16_MAX) return -1;
    // An initialised list starts with null ids, for which realloc acts as malloc. On failure the
    // list keeps its old array and count.
    uint16_t* ids = static_cast<uint16_t*>(vc_realloc(list->ids, (list->count + 1u) * sizeof(uint16_t)));
    if (ids == nullptr) return -1;
    memmove(ids + pos + 1, ids + pos, (list->count - pos) * sizeof(uint16_t));
    ids[pos] = id;
    list->ids = ids;
    list->count++;
    return 0;
}

void vc_id_list_rem(vc_id_list_t* list, uint16_t id) {
    size_t pos = id_list_lower_bound(list, id);
    if (pos >= list->count || list->ids[pos] != id) return;
    // Removing the last id frees the array and avoids a realloc to size 0, whose result varies
    // between allocators.
    if (list->count == 1) {
        vc_id_list_release(list);
        return;
    }
    memmove(list->ids + pos, list->ids + pos + 1, (list->count - pos - 1) * sizeof(uint16_t));
    list->count--;
    uint16_t* ids = static_cast<uint16_t*>(vc_realloc(list->ids, list->count * sizeof(uint16_t)));
    // If shrinking is refused, the old array stays in use with the lowered count.
    if (ids != nullptr) list->ids = ids;
}

}  // extern "C"
