// Filters that drop entries from a tallyclock clock (zero clocks, entries another clock covers) and
// the entry-by-entry minimum and maximum of two operation vector clocks, which folds the per-shard
// clocks a peer reports into one. Removals compact in place; the maximum may add entries and so
// switch the clock it walks from inline to heap form, which is why every step rereads its entries.
#include "vclock/vc_repr.h"

using namespace tallyclock;

namespace {

constexpr int kOpMin = 0;

// Walk state of the combination: the clock being changed is reread at every step.
struct MinMaxWalk {
    vc_t* vc;
    const uint64_t* other;
    uint16_t other_count;
    const vc_id_list_t* list;
    unsigned skipped;
    bool take_max;
    size_t i = 0, j = 0, k = 0;

    bool list_left() const { return list == nullptr || k < list->count; }
    bool skipped_entry(uint64_t e) const { return entry_replica(e) == skipped; }
};

// Sorted place of a new id at or before `hint`. The walk passes entries of the skipped replica
// without comparing them, so the place may lie before some of those.
size_t place_of(const vc_t* vc, size_t hint, uint16_t id) {
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    size_t p = hint < n ? hint : n;
    while (p > 0 && entry_id(e[p - 1]) > id) --p;
    return p;
}

// After the simultaneous walk: the maximum adds the other clock's remaining selected entries, the
// minimum zeroes the clock's own remaining selected entries. Both stay sorted, so each step walks on
// from the last position.
int finish_min_max(MinMaxWalk& w) {
    int status = 0;
    if (w.take_max) {
        size_t start = w.i;
        for (; w.j < w.other_count && w.list_left(); ++w.j) {
            uint64_t oe = w.other[w.j];
            if (w.skipped_entry(oe)) continue;
            if (w.list != nullptr) {
                while (w.k < w.list->count && w.list->ids[w.k] < entry_id(oe)) ++w.k;
                if (w.k == w.list->count) break;
                if (w.list->ids[w.k] != entry_id(oe)) continue;
                ++w.k;
            }
            int pos = put_entry(place_of(w.vc, start, entry_id(oe)), w.vc, oe, false, false);
            if (pos < 0)
                status = -1;
            else
                start = static_cast<size_t>(pos) + 1;
        }
        return status;
    }
    uint16_t n = count_of(w.vc);
    uint64_t* e = entries_of(w.vc);
    for (; w.i < n && w.list_left(); ++w.i) {
        if (w.skipped_entry(e[w.i])) continue;
        if (w.list != nullptr) {
            while (w.k < w.list->count && w.list->ids[w.k] < entry_id(e[w.i])) ++w.k;
            if (w.k == w.list->count) break;
            if (w.list->ids[w.k] != entry_id(e[w.i])) continue;
            ++w.k;
        }
        e[w.i] = make_entry(entry_id(e[w.i]), 0);
    }
    return status;
}

}  // namespace

extern "C" {

unsigned vc_remove_zero_entries(vc_t* vc) {
    uint16_t n = count_of(vc);
    uint64_t* e = entries_of(vc);
    uint16_t k = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (entry_clock(e[i]) != 0) e[k++] = e[i];
    }
    compact(vc, n, k);
    return k;
}

unsigned vc_leave_only_greater_and_or_equal_entries(vc_t* a, const vc_t* b, int mode, bool strict) {
    const bool per_replica = per_replica_mode(mode);
    const uint16_t na = count_of(a), nb = count_of(b);
    uint64_t* ea = entries_of(a);
    const uint64_t* eb = entries_of(b);
    uint16_t i = 0, j = 0, kept = 0;
    while (i < na && j < nb) {
        unsigned ka = entry_key(ea[i], per_replica), kb = entry_key(eb[j], per_replica);
        if (ka < kb) {
            ea[kept++] = ea[i++];
            continue;
        }
        if (ka > kb) {
            ++j;
            continue;
        }
        uint64_t cb = entry_clock(eb[j++]);
        while (per_replica && j < nb && entry_key(eb[j], true) == kb) {
            uint64_t c = entry_clock(eb[j++]);
            if (c > cb) cb = c;
        }
        do {
            uint64_t ca = entry_clock(ea[i]);
            if (strict ? ca > cb : ca >= cb) ea[kept] = ea[i], ++kept;
            ++i;
        } while (per_replica && i < na && entry_key(ea[i], true) == ka);
    }
    while (i < na) ea[kept++] = ea[i++];
    compact(a, na, kept);
    return kept;
}

unsigned vc_leave_only_greater_entries(vc_t* a, const vc_t* b, int mode) {
    return vc_leave_only_greater_and_or_equal_entries(a, b, mode, true);
}

unsigned vc_leave_only_greater_or_equal_entries(vc_t* a, const vc_t* b, int mode) {
    return vc_leave_only_greater_and_or_equal_entries(a, b, mode, false);
}

unsigned ovc_leave_only_greater_entries(vc_t* a, const vc_t* b) {
    return vc_leave_only_greater_and_or_equal_entries(a, b, VC_MODE_PER_ID, true);
}

unsigned ovc_leave_only_greater_or_equal_entries(vc_t* a, const vc_t* b) {
    return vc_leave_only_greater_and_or_equal_entries(a, b, VC_MODE_PER_ID, false);
}

unsigned ovc_remove_zero_entries(vc_t* vc) { return vc_remove_zero_entries(vc); }

int ovc_min_or_max_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other, int op, const vc_id_list_t* list) {
    // A clock combined with itself is unchanged; walking it while it changes would not be.
    if (other == vc) return 0;
    MinMaxWalk w{vc, entries_of(other), count_of(other), list, skipped_replica, op != kOpMin};
    int status = 0;
    for (;;) {
        uint16_t n = count_of(vc);
        uint64_t* e = entries_of(vc);
        if (w.i >= n || w.j >= w.other_count || !w.list_left()) break;
        if (w.skipped_entry(e[w.i])) {
            ++w.i;
            continue;
        }
        if (w.skipped_entry(w.other[w.j])) {
            ++w.j;
            continue;
        }
        uint16_t ci = entry_id(e[w.i]);
        if (list != nullptr) {
            uint16_t lid = list->ids[w.k];
            if (ci < lid) {
                ++w.i;
                continue;
            }
            if (ci > lid) {
                ++w.k;
                continue;
            }
            while (w.j < w.other_count && entry_id(w.other[w.j]) < lid) ++w.j;
            if (w.j >= w.other_count) break;
        }
        uint16_t oj = entry_id(w.other[w.j]);
        if (ci == oj) {
            uint64_t a = entry_clock(e[w.i]), b = entry_clock(w.other[w.j]);
            uint64_t c = w.take_max ? (a > b ? a : b) : (a < b ? a : b);
            e[w.i] = make_entry(ci, c);
            ++w.i, ++w.j, ++w.k;
        } else if (oj < ci) {
            // Only in other: the maximum adds it at its place before clock[i] and the walk stays on
            // that entry.
            if (w.take_max) {
                if (insert_at(vc, n, place_of(vc, w.i, oj), w.other[w.j]) < 0)
                    status = -1;
                else
                    ++w.i;
            }
            ++w.j, ++w.k;
        } else {
            // Only in the clock: the minimum knows nothing of it from other.
            if (!w.take_max) e[w.i] = make_entry(ci, 0);
            ++w.i, ++w.k;
        }
    }
    if (finish_min_max(w) != 0) status = -1;
    return status;
}

int ovc_min_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other) {
    return ovc_min_or_max_calc(vc, skipped_replica, other, 0, nullptr);
}

int ovc_max_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other) {
    return ovc_min_or_max_calc(vc, skipped_replica, other, 1, nullptr);
}

int ovc_selective_min_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other, const vc_id_list_t* list) {
    return ovc_min_or_max_calc(vc, skipped_replica, other, 0, list);
}

int ovc_selective_max_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other, const vc_id_list_t* list) {
    return ovc_min_or_max_calc(vc, skipped_replica, other, 1, list);
}

uint64_t ovc_max_clock_of_replica(const vc_t* vc, uint8_t replica) {
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    uint64_t best = 0;
    for (uint16_t i = 0; i < n; ++i) {
        unsigned r = entry_replica(e[i]);
        if (r > replica) break;
        if (r == replica && entry_clock(e[i]) > best) best = entry_clock(e[i]);
    }
    return best;
}

}  // extern "C"
