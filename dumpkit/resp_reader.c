/* The incremental RESP reader: one loop over the state's work buffer. Bytes are passed through
 * straight from the work buffer, so nothing is copied but what fill writes; only a header line
 * cut by the end of the buffer is moved to its front before the next fill. Runs on the thread that
 * drives the state. */
#include "dumpkit/resp_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dumpkit/dk_log.h"

/* Events parsed but not yet delivered, because the bytes before them were refused or a callback
 * stopped the reader between two events of one position. Delivered in this order. */
enum { OWE_BULK_END = 1, OWE_END = 2 };

/* Longest digit run of a length or integer line. */
#define MAX_DIGITS 20

static int protocol_error(ulmo_reader_t* r, long long offset, const char* what) {
    char text[160];
    snprintf(text, sizeof(text), "Protocol error: %s at offset %lld", what, offset);
    r->ulmo_state = ULMO_ST_ERROR;
    r->to_read = 0;
    r->owed = 0;
    if (r->cbs->on_protocol_error) r->cbs->on_protocol_error(r->ctx, text);
    return ULMO_PROTOCOL_ERROR;
}

/* Passes the parsed bytes not yet passed. 0 when the pass-through refused them. */
static int flush(ulmo_reader_t* r) {
    if (r->pass_pos < r->pos) {
        if (r->cbs->on_pass && r->cbs->on_pass(r->ctx, r->wBuff + r->pass_pos, (size_t)(r->pos - r->pass_pos)) == 0)
            return 0;
        r->pass_pos = r->pos;
    }
    return 1;
}

/* A value ended at pos: counts it in its array, closes the arrays it completes and owes the end
 * callback when a top-level value is complete. */
static void value_done(ulmo_reader_t* r) {
    while (r->level > 0) {
        if (--r->mbulkleft[r->level] > 0) return;
        r->mbulkorig[r->level] = 0;
        r->level--;
    }
    r->owed |= OWE_END;
}

/* Delivers the owed events, after passing the bytes before them. 0 when the reader stops. */
static int deliver(ulmo_reader_t* r, int cut) {
    if (((r->owed & OWE_END) || cut) && !flush(r)) return 0;
    if (r->owed & OWE_BULK_END) {
        r->owed &= ~OWE_BULK_END;
        if (r->cbs->on_bulk_end && r->cbs->on_bulk_end(r->ctx) <= 0) return 0;
    }
    if (r->owed & OWE_END) {
        r->owed &= ~OWE_END;
        if (r->cbs->on_end && r->cbs->on_end(r->ctx) <= 0) return 0;
    }
    return 1;
}

/* Reads the number of a "$", "*" or ":" line starting at p (the type byte). Returns the line's
 * length with its CR LF, 0 when the line is not complete yet, -1 on a malformed line (*why says
 * what). When bounded, magnitudes above ULMO_MAX_LENGTH are refused as soon as they are seen and
 * *out is the value; otherwise the value is only checked for its form. */
static int parse_number_line(const char* p, const char* end, int bounded, long long* out, const char** why) {
    const char* q = p + 1;
    int neg = 0;
    if (q < end && *q == '-') {
        neg = 1;
        q++;
    }
    const char* digits = q;
    long long v = 0;
    while (q < end && (unsigned)(*q - '0') < 10u) {
        if (q - digits >= MAX_DIGITS) {
            *why = "number too long";
            return -1;
        }
        if (bounded) {
            v = v * 10 + (*q - '0');
            if (v > ULMO_MAX_LENGTH) {
                *why = "length out of range";
                return -1;
            }
        }
        q++;
    }
    if (q == end) return 0;
    if (q == digits) {
        *why = "malformed number";
        return -1;
    }
    if (*q != '\r') {
        *why = "malformed number";
        return -1;
    }
    if (q + 1 == end) return 0;
    if (q[1] != '\n') {
        *why = "bad line end";
        return -1;
    }
    *out = neg ? -v : v;
    return (int)(q + 2 - p);
}

/* Finds the end of the "+" or "-" line starting at pos. Returns the line's length with its CR LF,
 * 0 when it is not complete yet, -1 when it is malformed or too long. */
static int find_line(ulmo_reader_t* r, const char** why) {
    const char* start = r->wBuff + r->pos;
    int avail = r->len - r->pos;
    const char* nl = memchr(start + r->scan, '\n', (size_t)(avail - r->scan));
    if (!nl) {
        r->scan = avail;
        if (avail >= ULMO_MAX_LINE) {
            *why = "line too long";
            return -1;
        }
        return 0;
    }
    int n = (int)(nl - start) + 1;
    r->scan = 0;
    if (n > ULMO_MAX_LINE) {
        *why = "line too long";
        return -1;
    }
    if (n < 3 || nl[-1] != '\r') {
        *why = "bad line end";
        return -1;
    }
    return n;
}

/* Flushes, moves the unparsed tail to the front of the buffer and fills after it. Returns the
 * bytes supplied, 0 when fill had none, -1 when the pass-through refused the flush. */
static long long refill(ulmo_reader_t* r) {
    if (!flush(r)) return -1;
    /* Compact only when the room left might not hold a whole line; otherwise the parsed bytes
     * stay in place, readable for diagnostics, and nothing is moved. */
    if (r->pos > 0 && ULMO_WBUFF_SIZE - r->len < ULMO_MAX_LINE) {
        int keep = r->len - r->pos;
        if (keep > 0) memmove(r->wBuff, r->wBuff + r->pos, (size_t)keep);
        r->base += r->pos;
        r->len = keep;
        r->pos = 0;
        r->pass_pos = 0;
    }
    if (!r->cbs->on_fill) return 0;
    size_t room = (size_t)(ULMO_WBUFF_SIZE - r->len);
    size_t n = r->cbs->on_fill(r->ctx, r->wBuff + r->len, room);
    if (n > room) {
        /* The fill wrote past the buffer it was given: memory is already damaged. */
        dk_log(RDB_LOG_ERROR, "non_block_read_ulmo: fill returned %zu for a capacity of %zu", n, room);
        abort();
    }
    r->len += (int)n;
    if (n > 0) r->low_level_counter = (int)((unsigned)r->low_level_counter + 1u);
    return (long long)n;
}

int non_block_read_ulmo(ulmo_reader_t* r) {
    if (r->ulmo_state == ULMO_ST_ERROR) return ULMO_PROTOCOL_ERROR;
    const ulmo_callbacks_t* cb = r->cbs;
    /* With bulk callbacks the pass-through pieces are cut at every bulk's boundaries; without
     * them bytes are passed in runs as long as a request or a buffer. */
    const int cut = cb->on_bulk_start != NULL || cb->on_bulk_end != NULL;

    for (;;) {
        if (r->owed && !deliver(r, cut)) return ULMO_STOPPED;

        if (r->ulmo_state == ULMO_ST_BULK) {
            int avail = r->len - r->pos;
            if (avail == 0) goto need_input;
            if (r->to_read > 2) {
                long long n = r->to_read - 2;
                if (n > avail) n = avail;
                r->pos += (int)n;
                r->to_read -= n;
                continue;
            }
            char want = r->to_read == 2 ? '\r' : '\n';
            if (r->wBuff[r->pos] != want) return protocol_error(r, r->base + r->pos, "bad bulk end");
            r->pos++;
            if (--r->to_read == 0) {
                r->ulmo_state = ULMO_ST_VALUE;
                r->owed |= OWE_BULK_END;
                value_done(r);
            }
            continue;
        }

        /* ULMO_ST_VALUE: a value starts at pos. */
        if (r->pos == r->len) goto need_input;
        const char* p = r->wBuff + r->pos;
        const char* end = r->wBuff + r->len;
        long long offset = r->base + r->pos;
        const char* why = "";
        long long v = 0;
        int n;
        switch (*p) {
        case '$': {
            n = parse_number_line(p, end, 1, &v, &why);
            if (n == 0) goto need_input;
            if (n < 0) return protocol_error(r, offset, why);
            if (p[1] == '-' && v != -1) return protocol_error(r, offset, "negative length");
            if (cut && !flush(r)) return ULMO_STOPPED;
            int level = r->level;
            long long length = level ? r->mbulkorig[level] : 0;
            long long index = level ? r->mbulkorig[level] - r->mbulkleft[level] : 0;
            r->pos += n;
            if (v < 0) {
                r->owed |= OWE_BULK_END;
                value_done(r);
            } else {
                r->ulmo_state = ULMO_ST_BULK;
                r->to_read = v + 2;
            }
            if (cb->on_bulk_start && cb->on_bulk_start(r->ctx, level, length, index, v) <= 0) return ULMO_STOPPED;
            /* The whole payload is here: skip it at once. */
            if (v >= 0 && r->len - r->pos >= r->to_read) {
                const char* tail = r->wBuff + r->pos + v;
                if (tail[0] != '\r' || tail[1] != '\n')
                    return protocol_error(r, r->base + r->pos + v + (tail[0] == '\r'), "bad bulk end");
                r->pos += (int)r->to_read;
                r->to_read = 0;
                r->ulmo_state = ULMO_ST_VALUE;
                r->owed |= OWE_BULK_END;
                value_done(r);
            }
            continue;
        }
        case '*':
            n = parse_number_line(p, end, 1, &v, &why);
            if (n == 0) goto need_input;
            if (n < 0) return protocol_error(r, offset, why);
            if (p[1] == '-' && v != -1) return protocol_error(r, offset, "negative length");
            if (v > 0 && r->level >= ULMO_MAX_LEVEL) return protocol_error(r, offset, "arrays nested too deep");
            r->pos += n;
            if (v <= 0) {
                value_done(r);
            } else {
                r->level++;
                r->mbulkleft[r->level] = (int)v;
                r->mbulkorig[r->level] = (int)v;
            }
            continue;
        case ':':
            n = parse_number_line(p, end, 0, &v, &why);
            if (n == 0) goto need_input;
            if (n < 0) return protocol_error(r, offset, why);
            r->pos += n;
            value_done(r);
            continue;
        case '+':
        case '-':
            n = find_line(r, &why);
            if (n == 0) goto need_input;
            if (n < 0) return protocol_error(r, offset, why);
            /* The error callback sees every byte before the error line passed, in any chunking. */
            if (*p == '-' && cb->on_error_reply && !flush(r)) return ULMO_STOPPED;
            r->pos += n;
            value_done(r);
            if (*p == '-' && cb->on_error_reply) {
                /* Terminate the text in place for the call; the bytes are passed unchanged later. */
                char* cr = r->wBuff + r->pos - 2;
                *cr = '\0';
                int rc = cb->on_error_reply(r->ctx, p + 1);
                *cr = '\r';
                if (rc <= 0) return ULMO_STOPPED;
            }
            continue;
        default: {
            char what[32];
            snprintf(what, sizeof(what), "bad type byte 0x%02x", (unsigned char)*p);
            return protocol_error(r, offset, what);
        }
        }

    need_input: {
        long long got = refill(r);
        if (got < 0) return ULMO_STOPPED;
        if (got == 0) return ULMO_NEED_INPUT;
    }
    }
}
