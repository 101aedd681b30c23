/* Snapshot (RDB) to destination commands: sock2sock_rdb_to_cmds reads one snapshot through a
 * table of reader functions and writes the commands that rebuild its keys on the given
 * destination sockets. It runs on the caller's thread (the syncer's RDB thread), blocks until the
 * snapshot is converted, failed or cancelled, and keeps no state between calls.
 *
 * What the converter relies on and promises:
 *  - the snapshot is read only through reader->read, in exact counts, and never past its end
 *    opcode and 8-byte checksum: bytes that follow the snapshot stay with the caller;
 *  - every database maps to database 0 and no SELECT is sent;
 *  - a snapshot key replaces the destination's key of that name (so a later database's key
 *    replaces an earlier one's), except that counters add up under numeric_as_counter;
 *  - all commands of one key go to one socket (chosen by a hash of the key), pipelined with a
 *    bound per socket; replies are read back with poll();
 *  - data keys are written as they stand: the key prefix and the tag removal apply only to the
 *    search module's commands of the live stream, which a snapshot does not hold;
 *  - no value is held whole: long strings and collections are streamed in bounded pieces; what
 *    a command needs before a value (a key, a sorted-set member, a counter's hash field; up to
 *    512 MiB) is held once and written from where it is held, so that the peak is the largest
 *    such string plus a bounded working set (a stream's look-ahead of up to 64 MiB included);
 *    streams and module values go as RESTORE of their bytes as they stand only when the
 *    destination reads the snapshot's format and the payload fits max_bulk_len (and a bound of
 *    what may be held); otherwise streams are rebuilt by commands and module values refused;
 *  - the result is 0 only when every command was written and every reply read without an error
 *    reply. On failure the error callback gets one text: a destination error reply verbatim, or
 *    the converter's own reason. A cancellation returns without calling it. */
#ifndef DUMPKIT_RDB_TO_CMDS_H
#define DUMPKIT_RDB_TO_CMDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of sock2sock_rdb_to_cmds. */
enum rdb_convert_result {
    RDB_CONVERT_OK = 0,
    RDB_CONVERT_FAILED = -1,    /* the error callback was called with the reason */
    RDB_CONVERT_CANCELLED = -2, /* the cancelled callback said stop; no error text */
};

/* Bytes of the snapshot consumed so far; called as bytes are read and once at the end. */
typedef void (*rdb_progress_fn)(void* ctx, int64_t transferred);
/* Non-zero when the conversion must stop. Asked between records and around socket waits. */
typedef int (*rdb_cancelled_fn)(void* ctx);
/* The failure text, called at most once per conversion; its result is not used. */
typedef int (*rdb_error_fn)(void* ctx, const char* text);

/* The snapshot's reader functions, in this order. */
struct rdb_reader_table {
    /* Delivers exactly `count` bytes into `buf`: 1, or 0 when they cannot be delivered (the
     * input ended, failed or was cancelled). May block until the bytes arrive. */
    int (*read)(void* ctx, void* buf, size_t count);
    void (*unused1)(void);
    /* Bytes delivered by read so far. */
    uint64_t (*total_read)(void* ctx);
    /* Drops whatever the caller has buffered for the converter; called after a failure or a
     * cancellation, so that a stopped conversion leaves no backlog behind. Returns 1. */
    int (*discard)(void* ctx);
    void (*unused4)(void);
};

/* Arguments, in order:
 *  src_sock            -1: the snapshot arrives through `reader` (a socket is not read directly)
 *  dst_socks, n_dst    connected, authenticated destination sockets (blocking or not; time-outs
 *                      on them are treated as no progress yet). n_dst 0 builds every command and
 *                      discards it: a parse-only run.
 *  expected_total      snapshot bytes expected (for the caller's progress; may be 0)
 *  progress            may be null
 *  reserved6           null
 *  cancelled           may be null
 *  on_error            may be null
 *  ctx                 handed to every callback and reader function
 *  reader              required
 *  reserved11          0
 *  dst_version         the destination's version, "major.minor"; selects the command forms
 *  numeric_as_counter  integer and decimal values become INCRBY / INCRBYFLOAT (and HINCRBY /
 *                      HINCRBYFLOAT for hash fields), so that several sources add up
 *  max_bulk_len        0 (or negative): no limit; else no key or value bulk sent is longer, and
 *                      a longer string is sent as SET of its first piece and APPENDs
 *  remove_tag, key_prefix   the live stream's settings for search commands (see above) */
int sock2sock_rdb_to_cmds(int src_sock, const int* dst_socks, uint32_t n_dst, int64_t expected_total,
                          rdb_progress_fn progress, const void* reserved6, rdb_cancelled_fn cancelled,
                          rdb_error_fn on_error, void* ctx, const struct rdb_reader_table* reader,
                          int reserved11, const char* dst_version, int numeric_as_counter,
                          int64_t max_bulk_len, int remove_tag, const char* key_prefix);

/* How long a destination socket may make no progress (nothing written, no reply read) while the
 * converter waits on it before the conversion fails; 60000 ms unless set. Process-wide; for
 * tests and tools. */
void rdb_set_dst_stall_limit_ms(int ms);

#ifdef __cplusplus
}
#endif

#endif
