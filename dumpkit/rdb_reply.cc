// Reply scanner (see rdb_reply.h).
#include "dumpkit/rdb_reply.h"

#include <limits.h>
#include <string.h>

namespace dumpkit {

namespace {

// Measures the reply at the head of a buffer without copying it. line() finds the first line,
// scan() decides from its first byte how much more belongs to the reply and recurses for array
// items, and scanReply() adds the text of a top-level error, pointing into the caller's buffer. No
// state is kept between calls, so after Incomplete the scan restarts at the reply's first byte
// with more data.
const size_t kMaxLine = 64 * 1024;
const long long kMaxBulk = 1024 * 1024;  // replies to our commands are short
// Bounds the recursion: the outermost array has depth 0, so eight levels pass and a ninth is
// malformed.
const int kMaxDepth = 8;

// Finds the line at p: its length without CR LF in *lineLen. Incomplete when no CR LF yet.
ReplyScan line(const char* p, size_t len, size_t* lineLen) {
    size_t lim = len < kMaxLine ? len : kMaxLine;
    const char* cr = static_cast<const char*>(memchr(p, '\r', lim));
    if (!cr) return len >= kMaxLine ? ReplyScan::Malformed : ReplyScan::Incomplete;
    size_t n = static_cast<size_t>(cr - p);
    // The CR is the last byte received, so cr[1] may not be read yet.
    if (n + 1 >= len) return ReplyScan::Incomplete;
    if (cr[1] != '\n') return ReplyScan::Malformed;
    *lineLen = n;
    return ReplyScan::Complete;
}

// A signed 64-bit decimal: every value an integer reply may carry, down to -9223372036854775808
// (an increment's result), and nothing that overflows.
bool number(const char* p, size_t n, long long* v) {
    // 20 characters fit a minus sign and 19 digits.
    if (n == 0 || n > 20) return false;
    bool neg = p[0] == '-';
    size_t i = neg ? 1 : 0;
    if (i == n) return false;
    unsigned long long x = 0;
    for (; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        unsigned d = static_cast<unsigned>(p[i] - '0');
        // Tests before multiplying, as 20 digits can exceed even the unsigned range.
        if (x > (ULLONG_MAX - d) / 10) return false;
        x = x * 10 + d;
    }
    if (x > (neg ? 0ULL - static_cast<unsigned long long>(LLONG_MIN) : static_cast<unsigned long long>(LLONG_MAX)))
        return false;
    *v = neg ? static_cast<long long>(0ULL - x) : static_cast<long long>(x);
    return true;
}

ReplyScan scan(const char* data, size_t len, size_t* used, int depth) {
    if (len == 0) return ReplyScan::Incomplete;
    size_t ln;
    ReplyScan r = line(data, len, &ln);
    if (r != ReplyScan::Complete) return r;
    size_t pos = ln + 2;
    long long n = 0;
    switch (data[0]) {
        case '+':
        case '-':
            *used = pos;
            return ReplyScan::Complete;
        case ':':
            // The line holds at least its type byte here, so ln - 1 cannot wrap.
            if (!number(data + 1, ln - 1, &n)) return ReplyScan::Malformed;
            *used = pos;
            return ReplyScan::Complete;
        case '$':
            if (!number(data + 1, ln - 1, &n) || n < -1 || n > kMaxBulk) return ReplyScan::Malformed;
            if (n == -1) {
                *used = pos;
                return ReplyScan::Complete;
            }
            // For "$3", CR LF, "abc", CR LF, pos is 4, 5 more bytes are needed and *used becomes
            // 9.
            if (len - pos < static_cast<size_t>(n) + 2) return ReplyScan::Incomplete;
            if (data[pos + n] != '\r' || data[pos + n + 1] != '\n') return ReplyScan::Malformed;
            *used = pos + static_cast<size_t>(n) + 2;
            return ReplyScan::Complete;
        case '*':
            if (!number(data + 1, ln - 1, &n) || n < -1 || depth >= kMaxDepth) return ReplyScan::Malformed;
            // A count of 0 or -1 (null array) skips the loop, leaving just the header line.
            for (long long i = 0; i < n; ++i) {
                size_t u;
                r = scan(data + pos, len - pos, &u, depth + 1);
                if (r != ReplyScan::Complete) return r;
                pos += u;
            }
            *used = pos;
            return ReplyScan::Complete;
        default:
            return ReplyScan::Malformed;
    }
}

}  // namespace

ReplyScan scanReply(const char* data, size_t len, size_t* used, const char** errText, size_t* errLen) {
    *errText = nullptr;
    *errLen = 0;
    ReplyScan r = scan(data, len, used, 0);
    // Errors inside an array are not reported. The 3 taken off are "-", CR and LF.
    if (r == ReplyScan::Complete && data[0] == '-') {
        *errText = data + 1;
        *errLen = *used - 3;
    }
    return r;
}

}  // namespace dumpkit
