// Text forms of tallyclock clocks: the printable form "{(r,s)->c,...}" for logs (also through the
// printf conversions "%v" and "%V"), and the compact form "n:id,clock;id,clock" that peers send.
// Both readers take outside text: every count, value and length is bounded, an entry of id 0 or
// ids out of ascending order are refused, and a refused text leaves the clock empty.
#include <printf.h>

#include <cstdio>

#include "vclock/vc_repr.h"

using namespace tallyclock;

namespace {

// Longest printable item: "(31,2047)->281474976710655," is 27 characters.
constexpr size_t kItemMax = 32;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Bounded writer of the printable form: it stops writing once the space is used up (keeping the
// text terminated) and goes on counting, so the caller sees the full length.
struct BoundedText {
    char* buf;
    size_t size;
    size_t len = 0;

    void append(const char* s, size_t n) {
        if (len < size) {
            size_t room = size - 1 - len;
            size_t take = n < room ? n : room;
            memcpy(buf + len, s, take);
            buf[len + take] = '\0';
        }
        len += n;
    }
};

// Lowercase hexadecimal without leading zeros; returns the number of characters.
size_t put_hex(char* out, uint64_t v) {
    char tmp[16];
    size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// Decimal digits only (no sign, no blanks), at most `limit`; advances *p past them.
bool read_decimal(const char** p, uint64_t limit, uint64_t* value) {
    const char* s = *p;
    uint64_t v = 0;
    if (*s < '0' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > limit) return false;
        ++s;
    }
    *p = s;
    *value = v;
    return true;
}

// Stores parsed entries into vc: inline for up to two, else the array is handed over.
void adopt_entries(vc_t* vc, uint64_t* array, const uint64_t* small, uint16_t count) {
    if (array != nullptr) {
        set_heap(vc, array, count);
    } else {
        vc->words[0] = count > 0 ? small[0] : 0;
        vc->words[1] = count > 1 ? small[1] : 0;
    }
}

int printf_arginfo(const struct printf_info*, size_t n, int* argtypes, int* size) {
    if (n > 0) {
        argtypes[0] = PA_POINTER;
        size[0] = sizeof(void*);
    }
    return 1;
}

// Shared by "%v" and "%V": the field width pads on the left, or on the right with "-".
int printf_output(FILE* stream, const struct printf_info* info, const void* const* args) {
    const vc_t* vc = *static_cast<const vc_t* const*>(args[0]);
    int width = info->left ? -info->width : info->width;
    if (vc == nullptr) return fprintf(stream, "%*s", width, "{null}");
    size_t n = count_of(vc);
    char* buf = static_cast<char*>(vc_malloc(64 * n + 16));
    if (buf == nullptr) return -1;
    vc_print_impl(vc, buf, 64 * n + 4);
    int written = fprintf(stream, "%*s", width, buf);
    vc_free(buf);
    return written;
}

}  // namespace

extern "C" {

int vc_print_impl(const vc_t* vc, char* buf, size_t size) {
    BoundedText out{buf, size};
    if (size > 0) buf[0] = '\0';
    uint16_t n = count_of(vc);
    if (n == 0) {
        out.append("{}", 2);
        return static_cast<int>(out.len);
    }
    const uint64_t* e = entries_of(vc);
    out.append("{", 1);
    for (uint16_t i = 0; i < n; ++i) {
        char item[kItemMax];
        uint16_t id = entry_id(e[i]);
        int len = snprintf(item, sizeof item, "(%u,%u)->%llu%c", id_replica(id), TALLYCLOCK_ID_SHARD(id),
                           static_cast<unsigned long long>(entry_clock(e[i])), i + 1 < n ? ',' : '}');
        out.append(item, static_cast<size_t>(len));
    }
    return static_cast<int>(out.len);
}

int vc_scan_string(vc_t* vc, const char* text) {
    vc_destroy(vc);
    if (text[0] != '{') return -1;
    const char* close = strchr(text, '}');
    if (close == nullptr) return -1;
    if (close == text + 1) return 2;

    // One item more than the commas that follow a ")" (the commas between items).
    size_t count = 1;
    bool after_close_paren = false;
    for (const char* p = text + 1; p < close; ++p) {
        if (*p == '(')
            after_close_paren = false;
        else if (*p == ')')
            after_close_paren = true;
        else if (*p == ',' && after_close_paren)
            ++count;
    }
    if (count > TALLYCLOCK_MAX_ENTRIES) return -1;

    uint64_t small[2] = {0, 0};
    uint64_t* array = nullptr;
    if (count >= 3) {
        array = static_cast<uint64_t*>(vc_calloc(count, sizeof(uint64_t)));
        if (array == nullptr) return -1;
    }
    uint64_t* out = array != nullptr ? array : small;
    const char* p = text + 1;
    for (size_t i = 0; i < count; ++i) {
        uint64_t replica, shard, clock;
        bool ok = *p++ == '(' && read_decimal(&p, INT32_MAX, &replica) && *p++ == ',' &&
                  read_decimal(&p, INT32_MAX, &shard) && *p++ == ')' && *p++ == '-' && *p++ == '>' &&
                  read_decimal(&p, TALLYCLOCK_CLOCK_MAX, &clock) && *p++ == (i + 1 < count ? ',' : '}');
        uint16_t id = ok ? static_cast<uint16_t>(replica * 2048 + shard % 2048) : 0;
        if (!ok || id == 0 || (i > 0 && id <= entry_id(out[i - 1]))) {
            if (array != nullptr) vc_free(array);
            return -1;
        }
        out[i] = make_entry(id, clock);
    }
    adopt_entries(vc, array, small, static_cast<uint16_t>(count));
    return static_cast<int>(p - text);
}

int vc_str(const vc_t* vc, char* buf, size_t size) {
    uint16_t n = count_of(vc);
    const uint64_t* e = entries_of(vc);
    // Each entry takes at most 18 characters ("ffff,ffffffffffff;"), the header at most 5.
    char field[20];
    size_t len = 0;
    auto append = [&](size_t flen) {
        if (len + flen >= size) return false;
        memcpy(buf + len, field, flen);
        len += flen;
        return true;
    };
    size_t flen = put_hex(field, n);
    field[flen++] = ':';
    bool ok = append(flen);
    for (uint16_t i = 0; ok && i < n; ++i) {
        flen = 0;
        if (i > 0) field[flen++] = ';';
        flen += put_hex(field + flen, entry_id(e[i]));
        field[flen++] = ',';
        flen += put_hex(field + flen, entry_clock(e[i]));
        ok = append(flen);
    }
    if (!ok) {
        if (size > 0) buf[0] = '\0';
        return -1;
    }
    buf[len] = '\0';
    return static_cast<int>(len);
}

int vc_from_str(vc_t* vc, const char* text, size_t length) {
    vc_destroy(vc);
    if (length == 0 || text[0] == ':') return 0;

    size_t p = 0;
    uint64_t count = 0;
    for (; p < length && text[p] != ':'; ++p) {
        int d = hex_value(text[p]);
        if (d < 0) return 1;
        // Past the largest count the value only has to stay above it.
        if (count <= TALLYCLOCK_MAX_ENTRIES) count = count * 16 + static_cast<uint64_t>(d);
    }
    if (p == length) return count == 0 ? 0 : 1;
    if (count > TALLYCLOCK_MAX_ENTRIES) return 1;
    if (count == 0) return 0;
    ++p;
    // The shortest entry is "1," and entries are joined by ";": refuse a count the text cannot hold
    // before allocating for it.
    if (length - p + 1 < 3 * count) return 1;

    uint64_t small[2] = {0, 0};
    uint64_t* array = nullptr;
    if (count > 2) {
        array = static_cast<uint64_t*>(vc_calloc(count, sizeof(uint64_t)));
        if (array == nullptr) return 1;
    }
    uint64_t* out = array != nullptr ? array : small;
    for (size_t i = 0; i < count; ++i) {
        uint64_t id = 0, clock = 0;
        size_t digits = 0;
        bool ok = true;
        for (; p < length && text[p] != ','; ++p, ++digits) {
            int d = hex_value(text[p]);
            if (d < 0) {
                ok = false;
                break;
            }
            id = (id << 4) | static_cast<uint64_t>(d);
        }
        ok = ok && p < length && digits > 0;
        ++p;
        for (; ok && p < length && text[p] != ';'; ++p) {
            int d = hex_value(text[p]);
            if (d < 0) ok = false;
            clock = (clock << 4) | static_cast<uint64_t>(d < 0 ? 0 : d);
        }
        // Only the low 16 bits of the id and the low 48 bits of the clock count.
        uint16_t id16 = static_cast<uint16_t>(id & kIdMask);
        ok = ok && id16 != 0 && (i == 0 || id16 > entry_id(out[i - 1]));
        if (ok && i + 1 < count) ok = p < length;
        if (!ok) {
            if (array != nullptr) vc_free(array);
            return 1;
        }
        out[i] = make_entry(id16, clock & TALLYCLOCK_CLOCK_MAX);
        ++p;
    }
    adopt_entries(vc, array, small, static_cast<uint16_t>(count));
    return 0;
}

int initialize_vc_module(void) { return register_printf_specifier('v', printf_output, printf_arginfo); }

int initialize_ovc_module(void) { return register_printf_specifier('V', printf_output, printf_arginfo); }

}  // extern "C"
