// Value types of snapshot formats 11 and 12: sets in a listpack, and hashes whose fields carry
// their own expiry (a hashtable with per-field times relative to the smallest, or a listpack of
// field, value, time triplets; each with its pre-release form of absolute times). Fields with an
// expiry become HSET and then HPEXPIREAT of that field. RDB thread only.
#include <string>

#include "dumpkit/rdb_listpack.h"
#include "dumpkit/rdb_value.h"

namespace dumpkit {

namespace {

enum : unsigned {
    kHashMetadataPreGa = 22,
    kHashListpackExPreGa = 23,
    kHashMetadata = 24,
    kHashListpackEx = 25,
};

bool readMs(ValueContext& v, uint64_t* ms) {
    uint8_t b[8];
    if (!v.in.read(b, 8)) return false;
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | b[i];
    *ms = x;
    return true;
}

// The field's value first, then its absolute expiry in milliseconds (0: none).
bool fieldValue(ValueContext& v, const std::string& field, Element& value) {
    MemoryElement f(field.data(), field.size());
    return v.out.hashField(f) && v.out.hashValue(value);
}

bool fieldExpiry(ValueContext& v, const std::string& field, uint64_t expireAt) {
    if (expireAt == 0) return true;
    if (expireAt > static_cast<uint64_t>(INT64_MAX)) return v.corrupt("a hash field expiry is out of range");
    if (!v.out.options().atLeast(7, 4)) return v.cannot("hash fields with their own expiry");
    return v.out.startCommand("HPEXPIREAT", 4) && v.out.argInt(static_cast<int64_t>(expireAt)) &&
           v.out.arg("FIELDS") && v.out.arg("1") && v.out.arg(field.data(), field.size()) && v.out.commandDone();
}

bool hashtableWithExpiry(ValueContext& v) {
    uint64_t minExpire = 0;
    if (v.type == kHashMetadata && !readMs(v, &minExpire)) return false;
    uint64_t n;
    if (!v.in.readLength(&n)) return false;
    std::string field;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t ttl;
        if (!v.in.readLength(&ttl)) return false;
        uint64_t expireAt = ttl;
        if (v.type == kHashMetadata && ttl != 0) {
            expireAt = ttl + minExpire - 1;  // stored relative to the smallest expiry, plus one
            if (expireAt < ttl) return v.corrupt("a hash field expiry is out of range");
        }
        if (!v.str.open() || !v.str.readAll(&field, KeyWriter::kHeldCap)) return false;
        if (!v.str.open()) return false;
        StringElement value(v.str);
        if (!fieldValue(v, field, value) || !v.str.close() || !fieldExpiry(v, field, expireAt)) return false;
    }
    return true;
}

bool listpackWithExpiry(ValueContext& v) {
    uint64_t minExpire = 0;
    if (v.type == kHashListpackEx && !readMs(v, &minExpire)) return false;
    (void)minExpire;  // the smallest expiry; the triplets hold absolute times
    if (!v.str.open()) return false;
    ListpackReader lp(v.str, v.st);
    if (!lp.open()) return false;
    std::string field;
    for (;;) {
        Element* e;
        int r = lp.next(&e);
        if (r <= 0) return r == 0;
        if (!e->readAll(&field, KeyWriter::kHeldCap, v.st)) return false;
        r = lp.next(&e);
        if (r < 0) return false;
        if (r == 0) return v.corrupt("a hash field without its value");
        if (!fieldValue(v, field, *e)) return false;
        r = lp.next(&e);
        if (r < 0) return false;
        int64_t expireAt;
        if (r == 0 || !e->storedInteger(&expireAt) || expireAt < 0)
            return v.corrupt("a hash field without its expiry time");
        if (!fieldExpiry(v, field, static_cast<uint64_t>(expireAt))) return false;
    }
}

}  // namespace

bool convertSetListpack(ValueContext& v) {
    if (!v.str.open()) return false;
    ListpackReader lp(v.str, v.st);
    return lp.open() && packedElements(v, lp, true);
}

bool convertHashWithFieldExpiry(ValueContext& v) {
    switch (v.type) {
        case kHashMetadataPreGa:
        case kHashMetadata: return hashtableWithExpiry(v);
        case kHashListpackExPreGa:
        case kHashListpackEx: return listpackWithExpiry(v);
        default: return v.corrupt("not a hash type with field expiry");
    }
}

}  // namespace dumpkit
