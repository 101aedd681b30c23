// Snapshot byte builder (see rdb_snapshot_builder.h).
#include "tests/dumpkit/rdb_snapshot_builder.h"

#include <stdio.h>

#include "dumpkit/rdb_crc64.h"

namespace rdbtest {

namespace {

// Encodes snapshots and packed blobs into strings, byte by byte. ziplist, listpack and zipmap
// return complete blobs, which a caller stores as a value through string or lzfString.
// SnapshotBuilder appends to mOut in the order of the calls and checks neither that order nor
// whether a type belongs to the version, so tests can also build malformed input. finish adds the
// end byte and, depending on the version, the checksum.
void putLe(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Tests the two's complement range: 8 bits accept -128 to 127.
bool fits(int64_t v, int bits) { return v >= -(INT64_C(1) << (bits - 1)) && v < (INT64_C(1) << (bits - 1)); }

std::string ziplistEntry(const PackedEntry& e, uint64_t prevSize) {
    std::string s;
    // The previous entry's size takes one byte up to 253. 0xfe announces a four-byte size, and
    // 0xff is kept for the end mark.
    if (prevSize < 254) {
        s += static_cast<char>(prevSize);
    } else {
        s += static_cast<char>(0xfe);
        putLe(s, prevSize, 4);
    }
    if (e.isInt) {
        int64_t v = e.value;
        // Values 0 to 12 live in the type byte itself, 0xf1 to 0xfd; 13 would collide with 0xfe,
        // the 8-bit form, and so becomes 0xfe 0x0d. putLe keeps just the low bytes, so -70000 in
        // 24 bits is 90 ee fe.
        if (v >= 0 && v <= 12) s += static_cast<char>(0xf1 + v);
        else if (fits(v, 8)) s += static_cast<char>(0xfe), putLe(s, static_cast<uint64_t>(v), 1);
        else if (fits(v, 16)) s += static_cast<char>(0xc0), putLe(s, static_cast<uint64_t>(v), 2);
        else if (fits(v, 24)) s += static_cast<char>(0xf0), putLe(s, static_cast<uint64_t>(v), 3);
        else if (fits(v, 32)) s += static_cast<char>(0xd0), putLe(s, static_cast<uint64_t>(v), 4);
        else s += static_cast<char>(0xe0), putLe(s, static_cast<uint64_t>(v), 8);
        return s;
    }
    // String lengths are big-endian here, unlike the previous size: 300 becomes 0x41 0x2c.
    size_t n = e.bytes.size();
    if (n < 64) {
        s += static_cast<char>(n);
    } else if (n < 16384) {
        s += static_cast<char>(0x40 | (n >> 8));
        s += static_cast<char>(n & 0xff);
    } else {
        s += static_cast<char>(0x80);
        for (int i = 3; i >= 0; --i) s += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return s + e.bytes;
}

std::string listpackEntry(const PackedEntry& e) {
    std::string s;
    if (e.isInt) {
        int64_t v = e.value;
        // The narrowest form comes first. The 13-bit form puts its high five bits in the type
        // byte, so -1 becomes 0xdf 0xff.
        if (v >= 0 && v <= 127) s += static_cast<char>(v);
        else if (fits(v, 13)) s += static_cast<char>(0xc0 | ((v >> 8) & 0x1f)), s += static_cast<char>(v & 0xff);
        else if (fits(v, 16)) s += static_cast<char>(0xf1), putLe(s, static_cast<uint64_t>(v), 2);
        else if (fits(v, 24)) s += static_cast<char>(0xf2), putLe(s, static_cast<uint64_t>(v), 3);
        else if (fits(v, 32)) s += static_cast<char>(0xf3), putLe(s, static_cast<uint64_t>(v), 4);
        else s += static_cast<char>(0xf4), putLe(s, static_cast<uint64_t>(v), 8);
    } else {
        size_t n = e.bytes.size();
        // The 12-bit length has its high bits first, so 300 is 0xe1 0x2c, while the 32-bit length
        // after 0xf0 is little-endian.
        if (n < 64) {
            s += static_cast<char>(0x80 | n);
        } else if (n < 4096) {
            s += static_cast<char>(0xe0 | (n >> 8));
            s += static_cast<char>(n & 0xff);
        } else {
            s += static_cast<char>(0xf0);
            putLe(s, n, 4);
        }
        s += e.bytes;
    }
    // The back length: most significant 7-bit group first, the others with the high bit set.
    uint64_t size = s.size();
    // size covers the type, length and data bytes but not the back length itself. A 300-byte
    // string gives 302, stored as 0x02 0xae; a reader going backwards stops at the byte without
    // the high bit.
    std::string back;
    do {
        back.insert(back.begin(), static_cast<char>(size & 127));
        size >>= 7;
    } while (size);
    for (size_t i = 1; i < back.size(); ++i) back[i] = static_cast<char>(back[i] | 0x80);
    return s + back;
}

}  // namespace

// The header has 10 bytes: total size, offset of the last entry and count. For "a", "b", "c" each
// entry takes 3 bytes, so the tail is 16 and the total 20 with the end mark. Without entries the
// tail stays 10.
std::string ziplist(const std::vector<PackedEntry>& entries) {
    std::string body;
    uint64_t prev = 0, tail = 10;
    for (const PackedEntry& e : entries) {
        std::string one = ziplistEntry(e, prev);
        tail = 10 + body.size();
        body += one;
        prev = one.size();
    }
    std::string s;
    putLe(s, 10 + body.size() + 1, 4);
    putLe(s, tail, 4);
    // 65535 means the count has to be found by walking the entries.
    putLe(s, entries.size() < 65535 ? entries.size() : 65535, 2);
    return s + body + '\xff';
}

// The header has 6 bytes, total size and count, with no tail offset: a lone "q" takes 3 bytes and
// makes a total of 10.
std::string listpack(const std::vector<PackedEntry>& entries) {
    std::string body;
    for (const PackedEntry& e : entries) body += listpackEntry(e);
    std::string s;
    putLe(s, 6 + body.size() + 1, 4);
    putLe(s, entries.size() < 65535 ? entries.size() : 65535, 2);
    return s + body + '\xff';
}

// The pair "a", "1" becomes 01 01 'a' 01 02 '1' '.' '.' ff: count, key length, key, value length,
// free count, value, filler, end mark.
std::string zipmap(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto len = [](std::string& s, size_t n) {
        if (n < 254) {
            s += static_cast<char>(n);
        } else {
            s += static_cast<char>(254);
            putLe(s, n, 4);
        }
    };
    // A count byte of 254 means a reader must walk the pairs.
    std::string s(1, static_cast<char>(pairs.size() < 254 ? pairs.size() : 254));
    for (const auto& p : pairs) {
        len(s, p.first.size());
        s += p.first;
        len(s, p.second.size());
        s += static_cast<char>(2);  // free bytes after the value
        // The two dots are the free bytes announced above, which a reader has to skip to reach the
        // next key.
        s += p.second + "..";
    }
    return s + '\xff';
}

// Version 11 gives "REDIS0011", a header of 9 bytes.
SnapshotBuilder::SnapshotBuilder(unsigned version) : mVersion(version) {
    char h[16];
    snprintf(h, sizeof(h), "REDIS%04u", version);
    mOut = h;
}

SnapshotBuilder& SnapshotBuilder::byte(uint8_t b) {
    mOut += static_cast<char>(b);
    return *this;
}

SnapshotBuilder& SnapshotBuilder::raw(const std::string& bytes) {
    mOut += bytes;
    return *this;
}

// Picks the shortest form, big-endian throughout: 63 takes one byte, 300 becomes 0x41 0x2c, and
// 0x80 or 0x81 introduces 32 or 64 bits.
SnapshotBuilder& SnapshotBuilder::length(uint64_t n) {
    if (n < 64) return byte(static_cast<uint8_t>(n));
    if (n < 16384) return byte(static_cast<uint8_t>(0x40 | (n >> 8))).byte(static_cast<uint8_t>(n & 0xff));
    if (n <= 0xffffffffULL) {
        byte(0x80);
        for (int i = 3; i >= 0; --i) byte(static_cast<uint8_t>((n >> (8 * i)) & 0xff));
        return *this;
    }
    byte(0x81);
    for (int i = 7; i >= 0; --i) byte(static_cast<uint8_t>((n >> (8 * i)) & 0xff));
    return *this;
}

SnapshotBuilder& SnapshotBuilder::string(const std::string& s) { return length(s.size()).raw(s); }

SnapshotBuilder& SnapshotBuilder::lzfString(const std::string& s) {
    std::string comp;
    for (size_t i = 0; i < s.size(); i += 32) {
        size_t n = s.size() - i < 32 ? s.size() - i : 32;
        // A control byte below 32 means a literal run one longer than its value, hence runs of at
        // most 32. 33 bytes turn into 0x1f with 32 bytes and 0x00 with one, 35 in total.
        comp += static_cast<char>(n - 1);
        comp += s.substr(i, n);
    }
    // The compressed size comes before the original size, and both precede the data.
    return byte(0xc3).length(comp.size()).length(s.size()).raw(comp);
}

SnapshotBuilder& SnapshotBuilder::le64(uint64_t v) {
    putLe(mOut, v, 8);
    return *this;
}

SnapshotBuilder& SnapshotBuilder::aux(const std::string& name, const std::string& value) {
    return byte(250).string(name).string(value);
}

SnapshotBuilder& SnapshotBuilder::selectDb(unsigned db) { return byte(254).length(db); }

// An expiry belongs to the record after it, so this call or expireSec must come before key.
SnapshotBuilder& SnapshotBuilder::expireMs(int64_t ms) { return byte(252).le64(static_cast<uint64_t>(ms)); }

SnapshotBuilder& SnapshotBuilder::expireSec(int32_t secs) {
    byte(253);
    putLe(mOut, static_cast<uint32_t>(secs), 4);
    return *this;
}

SnapshotBuilder& SnapshotBuilder::key(uint8_t type, const std::string& name) { return byte(type).string(name); }

// Works on a copy, so mOut stays open for more calls. The checksum covers everything before it,
// including the header and end byte. Below version 5 the end byte is last, so dropping 9 bytes in
// front and 1 behind leaves the bare records.
std::string SnapshotBuilder::finish() {
    std::string s = mOut + '\xff';
    if (mVersion >= 5) putLe(s, dumpkit::crc64(0, s.data(), s.size()), 8);
    return s;
}

}  // namespace rdbtest
