// Table-driven CRC-64 (eight tables, eight bytes per step). The tables are built once, on first
// use, by a thread-safe static initialiser.
#include "dumpkit/rdb_crc64.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word step assumes a little-endian host");

namespace dumpkit {

namespace {

struct Tables {
    uint64_t t[8][256];
    Tables() {
        const uint64_t poly = 0x95ac9329ac4bc9b5ULL;  // 0xad93d23594c935a9 bit-reversed
        for (int i = 0; i < 256; ++i) {
            uint64_t c = static_cast<uint64_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
            t[0][i] = c;
        }
        for (int i = 0; i < 256; ++i) {
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
        }
    }
};

const Tables& tables() {
    static const Tables tables;
    return tables;
}

}  // namespace

uint64_t crc64(uint64_t crc, const void* data, size_t len) {
    const Tables& tb = tables();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (len >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);  // little-endian host
        crc ^= w;
        crc = tb.t[7][crc & 0xff] ^ tb.t[6][(crc >> 8) & 0xff] ^ tb.t[5][(crc >> 16) & 0xff] ^
              tb.t[4][(crc >> 24) & 0xff] ^ tb.t[3][(crc >> 32) & 0xff] ^ tb.t[2][(crc >> 40) & 0xff] ^
              tb.t[1][(crc >> 48) & 0xff] ^ tb.t[0][crc >> 56];
        p += 8;
        len -= 8;
    }
    while (len--) crc = tb.t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

}  // namespace dumpkit
