// Inside of tallyclock: reading and writing the three forms of a vc_t, the entry insertion that
// keeps the sorted order and the growth rules, and the compaction after removals. Internal to the
// library (hidden symbols); the program includes only tallyclock.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vclock/tallyclock.h"

static_assert(sizeof(vc_t) == 16, "a clock is two 64-bit words");
static_assert(sizeof(void*) == 8, "the heap form keeps the array address in word 1");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the count field is bytes 6-7 of word 0");

namespace tallyclock {

constexpr uint64_t kIdMask = 0xffff;
constexpr unsigned kCountShift = 48;

inline uint16_t entry_id(uint64_t e) { return static_cast<uint16_t>(e & kIdMask); }
inline uint64_t entry_clock(uint64_t e) { return e >> 16; }
inline unsigned id_replica(uint16_t id) { return id >> 11; }
inline unsigned entry_replica(uint64_t e) { return id_replica(entry_id(e)); }
inline uint64_t make_entry(uint16_t id, uint64_t clock) { return (clock << 16) | id; }

// Key of an entry in a matching mode: the replica number per replica, else the full id.
inline unsigned entry_key(uint64_t e, bool per_replica) {
    return per_replica ? entry_replica(e) : entry_id(e);
}
inline bool per_replica_mode(int mode) { return mode == VC_MODE_PER_REPLICA; }

inline bool is_heap(const vc_t* vc) {
    return (vc->words[0] & kIdMask) == 0 && (vc->words[0] >> kCountShift) != 0;
}
inline uint64_t* heap_array(const vc_t* vc) {
    return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(vc->words[1]));
}
inline void set_heap(vc_t* vc, uint64_t* array, uint16_t count) {
    vc->words[0] = static_cast<uint64_t>(count) << kCountShift;
    vc->words[1] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(array));
}
inline uint16_t count_of(const vc_t* vc) {
    if ((vc->words[0] & kIdMask) != 0) return (vc->words[1] & kIdMask) != 0 ? 2 : 1;
    uint16_t n = static_cast<uint16_t>(vc->words[0] >> kCountShift);
    if (n != 0) return n;
    return (vc->words[1] & kIdMask) != 0 ? 1 : 0;
}
inline uint64_t* entries_of(vc_t* vc) { return is_heap(vc) ? heap_array(vc) : vc->words; }
inline const uint64_t* entries_of(const vc_t* vc) { return is_heap(vc) ? heap_array(vc) : vc->words; }

// Replica r is selected by bit (r - 1) mod 32 of the mask; a mask of 0 selects every replica.
inline bool replica_selected(uint64_t mask, unsigned replica) {
    return mask == 0 || ((mask >> ((replica + 31) & 31)) & 1) != 0;
}

// Writes one entry. Per full id the walk starts at `start` (an index at or before the entry's place)
// and the entry with the same id is the match; per replica (`start` unused) the entry with the same
// id, else the replica's largest (keep_larger) or first (overwrite) entry is the match. A match is
// replaced, or with keep_larger only when the new clock is at least the stored one, and ids stay
// strictly ascending; otherwise the entry is inserted at its sorted place with the growth rules.
// Returns the position written (or matched), or -1 when the clock could not grow or the id is 0.
int put_entry(size_t start, vc_t* vc, uint64_t entry, bool per_replica, bool keep_larger);

// Writes one entry per replica. The replica's entries form one group (ids sorted, so replicas are
// consecutive); the entry with the written id is the match, else the group's entry with the largest
// clock (keep_larger; the first of equals) or its first entry (overwrite) stands for the replica.
// With keep_larger a smaller clock changes nothing, and an equal clock under another id takes the
// match's place only with equal_takes_place. The match is replaced whole, id included, and moved so
// that ids stay strictly ascending: matching by position alone would give a multi-shard group a
// duplicate id or break its order. Returns the position written (or matched), or -1.
int put_replica_entry(vc_t* vc, uint64_t entry, bool keep_larger, bool equal_takes_place);

// Stores `entry` at `pos` of a clock of n entries that has no entry with its id, switching
// inline -> heap at the third entry. Returns pos or -1 (clock unchanged) when it cannot grow.
int insert_at(vc_t* vc, uint16_t n, size_t pos, uint64_t entry);

// After the first k of the old n entries were moved into place: empty when k is 0, inline when
// k <= 2 (array freed), else the array shrunk to k entries.
void compact(vc_t* vc, uint16_t old_count, uint16_t k);

}  // namespace tallyclock
