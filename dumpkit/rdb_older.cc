// Value types that only older snapshot formats hold: linked lists of strings, sorted sets with
// scores as text, zipmap hashes, ziplist lists, hashes and sorted sets, and quicklists of
// ziplists. They become the same commands as their newer forms. RDB thread only.
#include <string>

#include "dumpkit/rdb_value.h"
#include "dumpkit/rdb_ziplist.h"

namespace dumpkit {

namespace {

enum : unsigned {
    kZiplistList = 10,
    kZiplistZset = 12,
    kZiplistHash = 13,
};

// Score lengths that stand for values without text.
enum : uint8_t {
    kScoreNan = 253,
    kScorePosInf = 254,
    kScoreNegInf = 255,
};

}  // namespace

bool convertLinkedList(ValueContext& v) {
    uint64_t n;
    if (!v.in.readLength(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (!v.str.open()) return false;
        StringElement e(v.str);
        if (!v.out.listElement(e) || !v.str.close()) return false;
    }
    return true;
}

bool convertZsetTextScores(ValueContext& v) {
    uint64_t n;
    if (!v.in.readLength(&n)) return false;
    std::string scratch;
    for (uint64_t i = 0; i < n; ++i) {
        if (!v.str.open()) return false;
        StringElement m(v.str);
        if (!v.out.zsetMember(m) || !v.str.close()) return false;
        uint8_t len;
        if (!v.in.readByte(&len)) return false;
        if (len == kScoreNan) return v.corrupt("a sorted set score is not a number");
        if (len == kScorePosInf || len == kScoreNegInf) {
            if (!v.out.zsetScore(len == kScorePosInf ? "inf" : "-inf", len == kScorePosInf ? 3 : 4)) return false;
            continue;
        }
        char text[256];
        if (!v.in.read(text, len)) return false;
        MemoryElement score(text, len);
        if (!zsetScoreEntry(v, score, scratch)) return false;
    }
    return true;
}

bool convertZipmapHash(ValueContext& v) {
    if (!v.str.open()) return false;
    ZipmapReader zm(v.str, v.st);
    return zm.open() && packedPairs(v, zm, false);
}

bool convertZiplistValue(ValueContext& v) {
    if (!v.str.open()) return false;
    ZiplistReader zl(v.str, v.st);
    if (!zl.open()) return false;
    switch (v.type) {
        case kZiplistList: return packedElements(v, zl, false);
        case kZiplistZset: return packedPairs(v, zl, true);
        case kZiplistHash: return packedPairs(v, zl, false);
        default: return v.corrupt("not a ziplist value type");
    }
}

bool convertQuicklistZiplists(ValueContext& v) {
    uint64_t nodes;
    if (!v.in.readLength(&nodes)) return false;
    for (uint64_t i = 0; i < nodes; ++i) {
        if (!v.str.open()) return false;
        ZiplistReader zl(v.str, v.st);
        if (!zl.open() || !packedElements(v, zl, false)) return false;
    }
    return true;
}

}  // namespace dumpkit
