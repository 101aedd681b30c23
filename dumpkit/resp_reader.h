/* Incremental RESP stream reader of the RDB utility layer.
 *
 * A shard syncer reads its source's command stream and its destination's replies with it. The
 * caller owns the reader state: it zeroes the whole state, then sets the descriptor (used only in
 * diagnostics), its own context and the callback table. Each call of non_block_read_ulmo pulls
 * bytes through the fill callback into the state's work buffer, parses them and makes the
 * callbacks in stream order, until fill has nothing more, a callback stops it or the input is
 * found bad. The parse survives between calls, so a value may arrive in any number of pieces.
 *
 * What the callbacks see:
 *   - pass-through: every byte of the stream exactly once, in order, in pieces. The pieces are cut
 *     at bulk boundaries when a bulk callback is set: bulk start comes before any byte of the bulk
 *     (its "$" line included) is passed and bulk end after its closing CR LF was passed. Large
 *     bulks are passed as they arrive, never held whole.
 *   - bulk start (level, length, index, size): level is the array nesting level (0 for a value
 *     outside any array, 1 for the elements of a top-level array), length is the element count of
 *     the enclosing array (0 outside any array), index the element's position in it (0 for a
 *     request's command name) and size the declared length of the bulk (-1 for a null bulk, which
 *     gets bulk start and bulk end like any other).
 *   - error reply (text): an error value at any level, its text without the "-" and the CR LF,
 *     NUL-terminated and valid during the call only; called before the line's bytes are passed.
 *   - request or reply end: after the last byte of a top-level value was passed.
 *   - protocol error (text): once, on bad input; the state then refuses further parsing and every
 *     later call returns ULMO_PROTOCOL_ERROR at once, making no callback.
 * Results: the pass-through returns 0 to refuse the bytes: the reader stops without consuming
 * them and offers the same bytes again on the next call. Error reply, request end, bulk start and
 * bulk end return 1 to go on; 0 or below (the syncer's -2 when it holds reading) stops the reader
 * right after that event, and the next call resumes at the next byte. Every callback except fill
 * may be null. No callback may call non_block_read_ulmo on the same state.
 *
 * Accepted values: simple strings, errors, integers, bulks (null included) and arrays (null and
 * nested included). Refused: any other type byte, a negative length other than -1, a line longer
 * than ULMO_MAX_LINE, arrays nested deeper than ULMO_MAX_LEVEL, a length above ULMO_MAX_LENGTH, a
 * malformed number or line end. The reader allocates nothing. Not thread-safe: one state is driven
 * by one thread at a time. */
#ifndef DUMPKIT_RESP_READER_H
#define DUMPKIT_RESP_READER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULMO_WBUFF_SIZE 131072
#define ULMO_MAX_LINE 65536
#define ULMO_MAX_LEVEL 16
#define ULMO_MAX_LENGTH (512LL * 1024 * 1024)

/* Values of ulmo_state. A zeroed state is ULMO_ST_VALUE at the start of the stream. */
enum ulmo_parser_state {
    ULMO_ST_VALUE = 0, /* at a value's type byte or inside its header line */
    ULMO_ST_BULK = 1,  /* inside a bulk's payload or its closing CR LF */
    ULMO_ST_ERROR = 2, /* bad input was reported; parsing is refused */
};

/* Results of non_block_read_ulmo. */
enum ulmo_result {
    ULMO_PROTOCOL_ERROR = -1, /* the input is bad (now or on an earlier call) */
    ULMO_NEED_INPUT = 0,      /* everything supplied was parsed; fill has nothing now */
    ULMO_STOPPED = 1,         /* a callback stopped the reader */
};

/* The callback table, in this order, ended by an empty entry. */
typedef struct ulmo_callbacks {
    int (*on_protocol_error)(void* ctx, const char* text);
    int (*on_error_reply)(void* ctx, const char* text);
    int (*on_end)(void* ctx);
    int (*on_pass)(void* ctx, const char* bytes, size_t len);
    size_t (*on_fill)(void* ctx, char* buf, size_t capacity); /* bytes written, 0: none now */
    int (*on_bulk_start)(void* ctx, int level, long long length, long long index, long long size);
    int (*on_bulk_end)(void* ctx);
    void* reserved; /* the empty entry; leave null */
} ulmo_callbacks_t;

typedef struct ulmo_reader {
    /* Set by the caller after zeroing the state. */
    int fd;
    void* ctx;
    const ulmo_callbacks_t* cbs;

    /* Parse state; the caller may read these for diagnostics. */
    int ulmo_state;         /* enum ulmo_parser_state */
    int len;                /* bytes held in wBuff */
    long long to_read;      /* bytes of the current bulk still to come, closing CR LF included */
    int level;              /* arrays open around the current position */
    int mbulkleft[ULMO_MAX_LEVEL + 1]; /* per level from 1: elements of the open array to come */
    int mbulkorig[ULMO_MAX_LEVEL + 1]; /* per level from 1: declared element count */
    int low_level_counter;  /* fills that supplied bytes (wraps) */

    /* Private to the reader. */
    int pos;                /* next byte of wBuff to parse */
    int pass_pos;           /* first byte of wBuff not yet passed through */
    int scan;               /* bytes of the current line already searched for its end */
    int owed;               /* events parsed but not yet delivered */
    long long base;         /* stream offset of wBuff[0] */
    char wBuff[ULMO_WBUFF_SIZE];
} ulmo_reader_t;

/* Parses what fill supplies; see above. Returns an enum ulmo_result. */
int non_block_read_ulmo(ulmo_reader_t* reader);

#ifdef __cplusplus
}
#endif

#endif
