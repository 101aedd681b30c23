/* tallyclock: vector clocks of the peer-replication side, as a C interface of free functions.
 *
 * A clock `vc_t` is a caller-owned 16-byte value holding 64-bit entries sorted by their 16-bit id
 * (bits 0-15 of the entry: replica number in bits 11-15, shard number in bits 0-10; the clock in bits
 * 16-63). Up to two entries live inline in the value itself; three or more live in a heap array that
 * the clock owns (see the form description at `vc_t`). Functions whose names begin with vc_ can
 * treat the entries of one replica as one (per-replica mode); those beginning with ovc_ always work
 * per full id.
 *
 * No function locks: a clock must not be changed by one thread while another uses it. Every
 * allocation goes through the four hook variables below; replace them (tallyclock_replace_allocator)
 * before the first clock is allocated, since memory is freed by the allocator that made it.
 *
 * Allocation failures: functions that may allocate return -1 (or the error result of their kind)
 * and leave the clock in a valid form holding what it held before the failing step. Text parsers
 * never trust their input: every length, count and value is bounded and a refused text leaves an
 * empty clock. */
#ifndef TALLYCLOCK_TALLYCLOCK_H
#define TALLYCLOCK_TALLYCLOCK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The library is built with hidden visibility; only what is marked here is exported. */
#define TALLYCLOCK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Forms of the two words:
 * - empty: both words 0;
 * - inline (1 or 2 entries): word 0 is the first entry (its id is never 0), word 1 the second or 0;
 * - heap (3 to 65,535 entries): bits 0-47 of word 0 are 0, bits 48-63 hold the entry count and word 1
 *   the address of the entry array.
 * Copying the 16 bytes of a heap-form clock shares its array: use vc_copy. */
typedef struct vc_t {
    uint64_t words[2];
} vc_t;

/* A sorted set of unique ids; `ids` is null when `count` is 0. */
typedef struct vc_id_list_t {
    uint16_t* ids;
    uint16_t count;
} vc_id_list_t;

/* Entry and id layout. */
#define TALLYCLOCK_ENTRY_ID(e) ((uint16_t)((e)&0xffffu))
#define TALLYCLOCK_ENTRY_CLOCK(e) ((uint64_t)(e) >> 16)
#define TALLYCLOCK_ENTRY(id, clock) ((((uint64_t)(clock)) << 16) | ((uint64_t)(id)&0xffffu))
#define TALLYCLOCK_ID(replica, shard) ((uint16_t)((((unsigned)(replica)&0x1fu) << 11) | ((unsigned)(shard)&0x7ffu)))
#define TALLYCLOCK_ID_REPLICA(id) ((unsigned)(((id)&0xffffu) >> 11))
#define TALLYCLOCK_ID_SHARD(id) ((unsigned)((id)&0x7ffu))
#define TALLYCLOCK_CLOCK_MAX ((uint64_t)0xffffffffffffull)
#define TALLYCLOCK_MAX_ENTRIES 65535u

/* Results of the comparisons. */
enum vc_cmp_result {
    VC_CMP_EQUAL = 0,
    VC_CMP_CONCURRENT_SMALLER_FIRST = 1, /* concurrent; the first difference met had a smaller */
    VC_CMP_CONCURRENT_GREATER_FIRST = 2, /* concurrent; the first difference met had a greater */
    VC_CMP_SMALLER = 5,                  /* the first clock is behind */
    VC_CMP_GREATER = 10,                 /* the first clock is ahead */
};

/* Matching mode of the whole-clock operations: 1 per replica, anything else per full id. */
#define VC_MODE_PER_ID 0
#define VC_MODE_PER_REPLICA 1

/* Allocator hooks, initially the system library's functions. */
TALLYCLOCK_API extern void* (*vc_malloc)(size_t size);
TALLYCLOCK_API extern void* (*vc_calloc)(size_t count, size_t size);
TALLYCLOCK_API extern void* (*vc_realloc)(void* ptr, size_t size);
TALLYCLOCK_API extern void (*vc_free)(void* ptr);

/* Each non-null argument replaces its hook. */
TALLYCLOCK_API void tallyclock_replace_allocator(void* (*malloc_fn)(size_t), void* (*calloc_fn)(size_t, size_t),
                                                 void* (*realloc_fn)(void*, size_t), void (*free_fn)(void*));

/* ---- Lifetime and inspection ---- */

/* Makes the clock empty without freeing anything (for uninitialised memory). */
TALLYCLOCK_API void vc_init(vc_t* vc);
/* A new empty clock from vc_malloc, or null when the allocation fails. */
TALLYCLOCK_API vc_t* vc_alloc(void);
/* Frees the heap array, if any, and makes the clock empty. Null is ignored. */
TALLYCLOCK_API void vc_destroy(vc_t* vc);
/* vc_destroy, then frees the 16 bytes with vc_free. Null is ignored. */
TALLYCLOCK_API void vc_release(vc_t* vc);
/* Destroys dst, then makes it an independent copy of src. 0, or -1 (dst empty) when the array
 * cannot be allocated. */
TALLYCLOCK_API int vc_copy(vc_t* dst, const vc_t* src);
/* A new clock copied from src, or null when an allocation fails. */
TALLYCLOCK_API vc_t* vc_dup(const vc_t* src);
TALLYCLOCK_API uint16_t vc_num_entries(const vc_t* vc);
/* The first entry (vc_num_entries of them follow); valid until the clock changes. */
TALLYCLOCK_API const uint64_t* vc_entries(const vc_t* vc);
TALLYCLOCK_API bool vc_is_empty(const vc_t* vc);

/* ---- Id lists ---- */

TALLYCLOCK_API void vc_id_list_init(vc_id_list_t* list);
TALLYCLOCK_API void vc_id_list_release(vc_id_list_t* list);
/* True when the id is in the list; a null list holds every id. */
TALLYCLOCK_API bool vc_id_list_find(const vc_id_list_t* list, uint16_t id);
/* Inserts the id at its sorted place (nothing when present). 0, or -1 when the list cannot grow. */
TALLYCLOCK_API int vc_id_list_add(vc_id_list_t* list, uint16_t id);
/* Removes the id when present; removing the last id frees the array. */
TALLYCLOCK_API void vc_id_list_rem(vc_id_list_t* list, uint16_t id);

/* ---- Writing one entry: the position written, or -1 when the entry was not stored (the clock
 * could not grow, or the entry's id is 0) ---- */

/* Per replica, keeps the larger clock (a replacement takes the new entry's id too). */
TALLYCLOCK_API int vc_update_entry(vc_t* vc, uint64_t entry);
/* Per full id, keeps the larger clock. */
TALLYCLOCK_API int vc_update_shard_entry(vc_t* vc, uint64_t entry);
/* Per replica, overwrites. */
TALLYCLOCK_API int vc_set_entry(vc_t* vc, uint64_t entry);
/* Per full id, overwrites. */
TALLYCLOCK_API int vc_set_shard_entry(vc_t* vc, uint64_t entry);

/* ---- Merging a whole clock: 0, or -1 when an entry could not be stored. A null other changes
 * nothing. ---- */

TALLYCLOCK_API int vc_update(vc_t* vc, const vc_t* other);
TALLYCLOCK_API int vc_update_shard(vc_t* vc, const vc_t* other);

/* ---- Lookups ---- */

/* The first entry of the id's replica, or null; points into the clock until it changes. */
TALLYCLOCK_API uint64_t* vc_local_entry(vc_t* vc, unsigned id);
/* The entry with exactly that id, or the bare id (clock 0). */
TALLYCLOCK_API uint64_t vc_get_shard_entry(const vc_t* vc, unsigned id);
/* The first entry of the id's replica, or the bare id (clock 0). */
TALLYCLOCK_API uint64_t vc_get_replica_first_entry(const vc_t* vc, unsigned id);
/* Makes out hold exactly the entries of the id's replica. 0, or -1 (out empty) on allocation
 * failure. */
TALLYCLOCK_API int vc_get_replica_entries(const vc_t* vc, unsigned id, vc_t* out);
/* Merges the entries of the replica into out, per full id, keeping the larger clocks. */
TALLYCLOCK_API int vc_update_with_replica_entries(const vc_t* vc, uint8_t replica, vc_t* out);
/* Every entry of the replica keeps its id and gets the clock value. */
TALLYCLOCK_API void vc_set_replica_entries(vc_t* vc, unsigned replica, uint32_t value);

/* ---- Comparisons of one position: VC_CMP_SMALLER, VC_CMP_GREATER or VC_CMP_EQUAL; an absent
 * entry counts as clock 0 ---- */

TALLYCLOCK_API unsigned vc_cmp_single_id(const vc_t* a, const vc_t* b, unsigned id);
TALLYCLOCK_API unsigned vc_cmp_single_replica_id(const vc_t* a, const vc_t* b, unsigned replica);
TALLYCLOCK_API unsigned vc_cmp_single_entry(const vc_t* a, uint64_t entry);
TALLYCLOCK_API unsigned vc_cmp_single_rep_entry(const vc_t* a, uint64_t entry);

/* ---- Whole-clock comparisons (enum vc_cmp_result). An entry with clock 0 counts as absent. The
 * mask selects replica r by bit (r - 1) mod 32; a mask of 0 selects every replica. ---- */

TALLYCLOCK_API unsigned vc_compare_with_mask(const vc_t* a, const vc_t* b, int mode, uint64_t mask);
TALLYCLOCK_API unsigned vc_compare(const vc_t* a, const vc_t* b, int mode);

/* ---- Filters: the number of entries left ---- */

TALLYCLOCK_API unsigned vc_remove_zero_entries(vc_t* vc);
/* Removes from a every entry whose clock is below b's for its key (or equal too, when strict). */
TALLYCLOCK_API unsigned vc_leave_only_greater_and_or_equal_entries(vc_t* a, const vc_t* b, int mode, bool strict);
TALLYCLOCK_API unsigned vc_leave_only_greater_entries(vc_t* a, const vc_t* b, int mode);
TALLYCLOCK_API unsigned vc_leave_only_greater_or_equal_entries(vc_t* a, const vc_t* b, int mode);

/* ---- Text forms ---- */

/* Writes the printable form "{(r,s)->c,...}" (always terminated when size > 0) and returns the
 * length of the whole form; a result of size or more means the text was cut. */
TALLYCLOCK_API int vc_print_impl(const vc_t* vc, char* buf, size_t size);
/* Reads a printable form at the start of text (terminated) into vc: the characters read, or -1 with
 * an empty clock. */
TALLYCLOCK_API int vc_scan_string(vc_t* vc, const char* text);
/* Writes the compact form ("2:800,5;1003,1a") terminated; returns its length, or -1 (buf holds "")
 * when size is below the length plus one. 4 + 18 x entries + 1 bytes always suffice. */
TALLYCLOCK_API int vc_str(const vc_t* vc, char* buf, size_t size);
/* Reads a compact form from the first length characters of text (no terminator needed): 0, or 1
 * with an empty clock. */
TALLYCLOCK_API int vc_from_str(vc_t* vc, const char* text, size_t length);
/* Register the printf conversions "%v" and "%V" (a pointer to a vc_t); once per process, before
 * other threads print. 0, or -1 when the system library refuses. */
TALLYCLOCK_API int initialize_vc_module(void);
TALLYCLOCK_API int initialize_ovc_module(void);

/* ---- Operation vector clocks: per full id ---- */

TALLYCLOCK_API int ovc_copy(vc_t* dst, const vc_t* src);
TALLYCLOCK_API void ovc_init(vc_t* vc);
TALLYCLOCK_API vc_t* ovc_alloc(void);
TALLYCLOCK_API void ovc_destroy(vc_t* vc);
TALLYCLOCK_API void ovc_release(vc_t* vc);
TALLYCLOCK_API uint16_t ovc_num_entries(const vc_t* vc);
TALLYCLOCK_API const uint64_t* ovc_entries(const vc_t* vc);
TALLYCLOCK_API bool ovc_is_empty(const vc_t* vc);
TALLYCLOCK_API unsigned ovc_compare(const vc_t* a, const vc_t* b);
TALLYCLOCK_API unsigned ovc_compare_with_vc(const vc_t* a, const vc_t* b);
TALLYCLOCK_API int ovc_update_entry(vc_t* vc, uint64_t entry);
TALLYCLOCK_API int ovc_set_entry(vc_t* vc, uint64_t entry);
TALLYCLOCK_API int ovc_str(const vc_t* vc, char* buf, size_t size);
TALLYCLOCK_API int ovc_from_str(vc_t* vc, const char* text, size_t length);
TALLYCLOCK_API int ovc_scan_string(vc_t* vc, const char* text);
TALLYCLOCK_API uint64_t ovc_get_shard_entry(const vc_t* vc, uint16_t id);
TALLYCLOCK_API uint64_t ovc_get_replica_first_entry(const vc_t* vc, uint16_t id);
TALLYCLOCK_API int ovc_get_replica_entries(const vc_t* vc, uint16_t id, vc_t* out);
TALLYCLOCK_API int ovc_update_with_replica_entries(const vc_t* vc, uint8_t replica, vc_t* out);
TALLYCLOCK_API unsigned ovc_cmp_single_entry(const vc_t* a, uint64_t entry);
TALLYCLOCK_API unsigned ovc_cmp_single_id_with_vc(const vc_t* a, const vc_t* b, uint16_t id);
TALLYCLOCK_API unsigned ovc_remove_zero_entries(vc_t* vc);
TALLYCLOCK_API void ovc_set_replica_entries(vc_t* vc, uint8_t replica, uint32_t value);
TALLYCLOCK_API unsigned ovc_leave_only_greater_entries(vc_t* a, const vc_t* b);
TALLYCLOCK_API unsigned ovc_leave_only_greater_or_equal_entries(vc_t* a, const vc_t* b);
/* The largest clock among the entries of the replica, 0 when there is none. */
TALLYCLOCK_API uint64_t ovc_max_clock_of_replica(const vc_t* vc, uint8_t replica);

/* Combines other into vc entry by entry, per full id: op 0 keeps the minimum (an id missing in
 * other gets clock 0, an id only in other is ignored), op 1 the maximum (ids only in other are
 * added). Entries of the skipped replica are left alone on both sides; a non-null list restricts
 * the combination to its ids. 0, or -1 when an entry could not be added. */
TALLYCLOCK_API int ovc_min_or_max_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other, int op,
                                       const vc_id_list_t* list);
TALLYCLOCK_API int ovc_min_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other);
TALLYCLOCK_API int ovc_max_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other);
TALLYCLOCK_API int ovc_selective_min_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other,
                                          const vc_id_list_t* list);
TALLYCLOCK_API int ovc_selective_max_calc(vc_t* vc, uint8_t skipped_replica, const vc_t* other,
                                          const vc_id_list_t* list);

#ifdef __cplusplus
}
#endif

#endif
