// Writes of single entries, whole-clock merges, lookups and comparisons of tallyclock clocks, per
// full id or per replica. Every walk relies on the entries being sorted by id, so per-replica
// groups are consecutive and two clocks are compared in one pass.
#include "vclock/vc_repr.h"

using namespace tallyclock;

namespace {

// Inserts the entries of other one by one with keep-larger. Per full id each walk starts after the
// previous position (both clocks are sorted, so it never has to go back). Per replica each entry
// finds its replica's group itself, since a replaced entry can move inside its group, and an entry
// under another id whose clock only equals the replica's takes no place: the clock already holds the
// replica at that counter, and a merge must leave a clock unchanged when other is a copy of it or
// of an older state of it. The clock may switch from inline to heap form on the way; the writes
// read its current entries.
int merge_entries(vc_t* vc, const vc_t* other, bool per_replica) {
    if (other == nullptr || other == vc) return 0;
    uint16_t n = count_of(other);
    const uint64_t* oe = entries_of(other);
    size_t start = 0;
    int result = 0;
    for (uint16_t j = 0; j < n; ++j) {
        int pos = per_replica ? put_replica_entry(vc, oe[j], true, false)
                              : put_entry(start, vc, oe[j], false, true);
        if (pos < 0)
            result = -1;
        else if (!per_replica)
            start = static_cast<size_t>(pos) + 1;
    }
    return result;
}

const uint64_t* find_id(const vc_t* vc, uint16_t id) {
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t eid = entry_id(e[i]);
        if (eid == id) return &e[i];
        if (eid > id) break;
    }
    return nullptr;
}

const uint64_t* find_replica_first(const vc_t* vc, unsigned replica) {
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    for (uint16_t i = 0; i < n; ++i) {
        if (entry_replica(e[i]) == replica) return &e[i];
    }
    return nullptr;
}

uint64_t clock_of_id(const vc_t* vc, uint16_t id) {
    const uint64_t* e = find_id(vc, id);
    return e != nullptr ? entry_clock(*e) : 0;
}

uint64_t clock_of_replica_first(const vc_t* vc, unsigned replica) {
    const uint64_t* e = find_replica_first(vc, replica);
    return e != nullptr ? entry_clock(*e) : 0;
}

unsigned cmp_clocks(uint64_t a, uint64_t b) {
    if (a < b) return VC_CMP_SMALLER;
    if (a > b) return VC_CMP_GREATER;
    return VC_CMP_EQUAL;
}

// Largest clock of the group of entries starting at *i that share the key; *i moves past it.
uint64_t group_max(const uint64_t* e, uint16_t n, uint16_t* i, unsigned key) {
    uint64_t best = 0;
    while (*i < n && entry_key(e[*i], true) == key) {
        uint64_t c = entry_clock(e[*i]);
        if (c > best) best = c;
        ++*i;
    }
    return best;
}

bool has_selected_nonzero(const uint64_t* e, uint16_t from, uint16_t n, uint64_t mask) {
    for (uint16_t i = from; i < n; ++i) {
        if (entry_clock(e[i]) != 0 && replica_selected(mask, entry_replica(e[i]))) return true;
    }
    return false;
}

}  // namespace

extern "C" {

int vc_update_entry(vc_t* vc, uint64_t entry) { return put_entry(0, vc, entry, true, true); }
int vc_update_shard_entry(vc_t* vc, uint64_t entry) { return put_entry(0, vc, entry, false, true); }
int vc_set_entry(vc_t* vc, uint64_t entry) { return put_entry(0, vc, entry, true, false); }
int vc_set_shard_entry(vc_t* vc, uint64_t entry) { return put_entry(0, vc, entry, false, false); }

int vc_update(vc_t* vc, const vc_t* other) { return merge_entries(vc, other, true); }
int vc_update_shard(vc_t* vc, const vc_t* other) { return merge_entries(vc, other, false); }

uint64_t* vc_local_entry(vc_t* vc, unsigned id) {
    return const_cast<uint64_t*>(find_replica_first(vc, id_replica(static_cast<uint16_t>(id))));
}

uint64_t vc_get_shard_entry(const vc_t* vc, unsigned id) {
    const uint64_t* e = find_id(vc, static_cast<uint16_t>(id));
    return e != nullptr ? *e : (id & kIdMask);
}

uint64_t vc_get_replica_first_entry(const vc_t* vc, unsigned id) {
    const uint64_t* e = find_replica_first(vc, id_replica(static_cast<uint16_t>(id)));
    return e != nullptr ? *e : (id & kIdMask);
}

int vc_get_replica_entries(const vc_t* vc, unsigned id, vc_t* out) {
    // Built aside so that out may be vc itself.
    vc_t result = {{0, 0}};
    unsigned replica = id_replica(static_cast<uint16_t>(id));
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    int status = 0;
    for (uint16_t i = 0; i < n && status == 0; ++i) {
        if (entry_replica(e[i]) != replica) continue;
        if (put_entry(0, &result, e[i], false, false) < 0) status = -1;
    }
    vc_destroy(out);
    if (status != 0) {
        vc_destroy(&result);
        return -1;
    }
    *out = result;
    return 0;
}

int vc_update_with_replica_entries(const vc_t* vc, uint8_t replica, vc_t* out) {
    if (out == vc) return 0;
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    int status = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (entry_replica(e[i]) != replica) continue;
        if (put_entry(0, out, e[i], false, true) < 0) status = -1;
    }
    return status;
}

void vc_set_replica_entries(vc_t* vc, unsigned replica, uint32_t value) {
    uint16_t n = count_of(vc);
    uint64_t* e = entries_of(vc);
    for (uint16_t i = 0; i < n; ++i) {
        if (entry_replica(e[i]) == replica) e[i] = make_entry(entry_id(e[i]), value);
    }
}

unsigned vc_cmp_single_id(const vc_t* a, const vc_t* b, unsigned id) {
    uint16_t id16 = static_cast<uint16_t>(id);
    return cmp_clocks(clock_of_id(a, id16), clock_of_id(b, id16));
}

unsigned vc_cmp_single_replica_id(const vc_t* a, const vc_t* b, unsigned replica) {
    return cmp_clocks(clock_of_replica_first(a, replica), clock_of_replica_first(b, replica));
}

unsigned vc_cmp_single_entry(const vc_t* a, uint64_t entry) {
    return cmp_clocks(clock_of_id(a, entry_id(entry)), entry_clock(entry));
}

unsigned vc_cmp_single_rep_entry(const vc_t* a, uint64_t entry) {
    return cmp_clocks(clock_of_replica_first(a, entry_replica(entry)), entry_clock(entry));
}

unsigned vc_compare_with_mask(const vc_t* a, const vc_t* b, int mode, uint64_t mask) {
    enum { kNone, kSmaller, kGreater } noted = kNone;
    const bool per_replica = per_replica_mode(mode);
    const uint16_t na = count_of(a), nb = count_of(b);
    const uint64_t* ea = entries_of(a);
    const uint64_t* eb = entries_of(b);
    uint16_t i = 0, j = 0;
    while (i < na && j < nb) {
        if (mask != 0) {
            if (!replica_selected(mask, entry_replica(ea[i]))) {
                ++i;
                continue;
            }
            if (!replica_selected(mask, entry_replica(eb[j]))) {
                ++j;
                continue;
            }
        }
        unsigned ka = entry_key(ea[i], per_replica), kb = entry_key(eb[j], per_replica);
        bool smaller = false, greater = false;
        if (ka == kb) {
            uint64_t ca, cb;
            if (per_replica) {
                ca = group_max(ea, na, &i, ka);
                cb = group_max(eb, nb, &j, kb);
            } else {
                ca = entry_clock(ea[i++]);
                cb = entry_clock(eb[j++]);
            }
            smaller = ca < cb;
            greater = ca > cb;
        } else if (ka > kb) {
            smaller = entry_clock(eb[j++]) != 0;
        } else {
            greater = entry_clock(ea[i++]) != 0;
        }
        if (smaller) {
            if (noted == kGreater) return VC_CMP_CONCURRENT_GREATER_FIRST;
            noted = kSmaller;
        } else if (greater) {
            if (noted == kSmaller) return VC_CMP_CONCURRENT_SMALLER_FIRST;
            noted = kGreater;
        }
    }
    if (has_selected_nonzero(ea, i, na, mask))
        return noted == kSmaller ? VC_CMP_CONCURRENT_SMALLER_FIRST : VC_CMP_GREATER;
    if (has_selected_nonzero(eb, j, nb, mask))
        return noted == kGreater ? VC_CMP_CONCURRENT_GREATER_FIRST : VC_CMP_SMALLER;
    if (noted == kSmaller) return VC_CMP_SMALLER;
    if (noted == kGreater) return VC_CMP_GREATER;
    return VC_CMP_EQUAL;
}

unsigned vc_compare(const vc_t* a, const vc_t* b, int mode) { return vc_compare_with_mask(a, b, mode, 0); }

}  // extern "C"
