// Snapshot record loop and value decoders (see rdb_parser.h). RDB thread only.
#include "dumpkit/rdb_parser.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "dumpkit/dk_log.h"
#include "dumpkit/rdb_listpack.h"

namespace dumpkit {

namespace {

enum Opcode : unsigned {
    kOpFunctionPreGa = 246,
    kOpFunction2 = 245,
    kOpModuleAux = 247,
    kOpIdle = 248,
    kOpFreq = 249,
    kOpAux = 250,
    kOpResizeDb = 251,
    kOpExpireMs = 252,
    kOpExpireSec = 253,
    kOpSelectDb = 254,
    kOpEof = 255,
};

enum ValueType : unsigned {
    kTypeString = 0,
    kTypeSet = 2,
    kTypeHash = 4,
    kTypeZset2 = 5,
    kTypeSetIntset = 11,
    kTypeHashListpack = 16,
    kTypeZsetListpack = 17,
    kTypeListQuicklist2 = 18,
};

const unsigned kMaxVersion = 10;
const uint64_t kMaxKey = KeyWriter::kHeldCap;
const uint64_t kMaxAuxKey = 4096;

const char* typeName(unsigned type) {
    switch (type) {
        case 1: return "list";
        case 3: return "sorted set with text scores";
        case 6: return "module value (pre-release format)";
        case 7: return "module value";
        case 9: return "zipmap hash";
        case 10: return "ziplist list";
        case 12: return "ziplist sorted set";
        case 13: return "ziplist hash";
        case 14: return "quicklist list";
        case 15: return "stream";
        case 19: return "stream (second format)";
        default: return nullptr;
    }
}

uint64_t le(const uint8_t* b, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

bool SnapshotParser::corrupt(const char* what) {
    return mSt.fail("snapshot corrupt at offset %llu (record at %llu): %s", static_cast<unsigned long long>(mIn.offset()),
                    static_cast<unsigned long long>(mRecordStart), what);
}

bool SnapshotParser::header() {
    uint8_t h[9];
    if (!mIn.read(h, 9)) return false;
    if (memcmp(h, "REDIS", 5) != 0) return mSt.fail("not a snapshot: the header does not start with its signature");
    unsigned v = 0;
    for (int i = 5; i < 9; ++i) {
        if (h[i] < '0' || h[i] > '9') return mSt.fail("not a snapshot: the version is not a number");
        v = v * 10 + (h[i] - '0');
    }
    if (v < 1 || v > kMaxVersion) return mSt.fail("snapshot format version %u is not supported (1 to %u are)", v, kMaxVersion);
    mVersion = v;
    // From version 5 on, an end opcode and an 8-byte checksum follow every record.
    mIn.setLookahead(v >= 5 ? 8 : 0);
    return true;
}

bool SnapshotParser::run() {
    if (!header()) return false;
    bool hasExpire = false;
    int64_t expireMs = 0;
    for (;;) {
        if (!mSt.pollCancel()) return false;
        mRecordStart = mIn.offset();
        uint8_t op;
        if (!mIn.readByte(&op)) return false;
        uint64_t a, b;
        uint8_t buf[8];
        switch (op) {
            case kOpEof:
                return trailer();
            case kOpExpireMs:
                if (!mIn.read(buf, 8)) return false;
                expireMs = static_cast<int64_t>(le(buf, 8));
                hasExpire = true;
                continue;
            case kOpExpireSec:
                if (!mIn.read(buf, 4)) return false;
                expireMs = static_cast<int64_t>(static_cast<int32_t>(le(buf, 4))) * 1000;
                hasExpire = true;
                continue;
            case kOpFreq:
                if (!mIn.readByte(buf)) return false;
                continue;
            case kOpIdle:
                if (!mIn.readLength(&a)) return false;
                continue;
            case kOpSelectDb:  // every database goes to database 0
                if (!mIn.readLength(&a)) return false;
                continue;
            case kOpResizeDb:
                if (!mIn.readLength(&a) || !mIn.readLength(&b)) return false;
                continue;
            case kOpAux:
                if (!aux()) return false;
                continue;
            case kOpModuleAux:
                if (!moduleAux()) return false;
                continue;
            case kOpFunction2:
                if (!function()) return false;
                continue;
            case kOpFunctionPreGa:
                return mSt.fail("snapshot at offset %llu holds functions in the pre-release format, which cannot be converted",
                                static_cast<unsigned long long>(mRecordStart));
            default:
                break;
        }
        // A key and its value.
        if (!mStr.open() || !mStr.readAll(&mKey, kMaxKey)) return false;
        if (!mOut.begin(mKey, hasExpire, expireMs)) return false;
        if (!convertValue(op) || !mOut.end()) return false;
        hasExpire = false;
    }
}

bool SnapshotParser::trailer() {
    if (mVersion >= 5) {
        uint64_t computed = mIn.crc();
        mIn.stopChecksum();
        mIn.setLookahead(0);
        uint8_t buf[8];
        if (!mIn.read(buf, 8)) return false;
        uint64_t stored = le(buf, 8);
        if (stored != 0 && stored != computed)
            return mSt.fail("snapshot checksum mismatch: stored %016llx, computed %016llx",
                            static_cast<unsigned long long>(stored), static_cast<unsigned long long>(computed));
    }
    return true;
}

bool SnapshotParser::aux() {
    std::string key;
    if (!mStr.open()) return false;
    if (mStr.size() > kMaxAuxKey) return corrupt("auxiliary field name too long");
    if (!mStr.readAll(&key, kMaxAuxKey)) return false;
    if (!mStr.open()) return false;
    uint64_t size = mStr.size();
    if (!mStr.skipRest() || !mStr.close()) return false;
    if (dk_log_enabled(RDB_LOG_DEBUG))
        dk_log(RDB_LOG_DEBUG, "rdb convert: auxiliary field '%s' (%llu bytes)", printableKey(key).c_str(),
               static_cast<unsigned long long>(size));
    return true;
}

// Module auxiliary data: module id, when-opcode and when, then typed values to an end mark.
bool SnapshotParser::moduleAux() {
    uint64_t id, whenOp, when;
    if (!mIn.readLength(&id) || !mIn.readLength(&whenOp) || !mIn.readLength(&when)) return false;
    if (whenOp != 2) return corrupt("module auxiliary data without its 'when' field");
    return skipModuleValue();
}

bool SnapshotParser::skipModuleValue() {
    for (;;) {
        uint64_t op, v;
        if (!mIn.readLength(&op)) return false;
        switch (op) {
            case 0:  // end mark
                return true;
            case 1:  // signed and unsigned integers
            case 2:
                if (!mIn.readLength(&v)) return false;
                break;
            case 3:  // float
                if (!mIn.skip(4)) return false;
                break;
            case 4:  // double
                if (!mIn.skip(8)) return false;
                break;
            case 5:  // string
                if (!mStr.open() || !mStr.skipRest() || !mStr.close()) return false;
                break;
            default:
                return corrupt("unknown module data type");
        }
    }
}

bool SnapshotParser::function() {
    if (!mStr.open()) return false;
    StringElement code(mStr);
    return mOut.functionLoad(code) && mStr.close();
}

bool SnapshotParser::unsupported(unsigned type) {
    const char* name = typeName(type);
    if (name)
        return mSt.fail("snapshot value type %u (%s) of key '%s' is not supported by this converter", type, name,
                        printableKey(mKey).c_str());
    return mSt.fail("snapshot corrupt at offset %llu: unknown value type %u", static_cast<unsigned long long>(mRecordStart), type);
}

bool SnapshotParser::convertValue(unsigned type) {
    switch (type) {
        case kTypeString: return stringObject(type);
        case kTypeSet: return setObject();
        case kTypeHash: return hashObject();
        case kTypeZset2: return zsetObject();
        case kTypeSetIntset: return intsetObject();
        case kTypeHashListpack: return hashListpack();
        case kTypeZsetListpack: return zsetListpack();
        case kTypeListQuicklist2: return quicklist2();
        default: return unsupported(type);
    }
}

bool SnapshotParser::stringObject(unsigned) {
    if (!mStr.open()) return false;
    StringElement v(mStr);
    return mOut.stringValue(v) && mStr.close();
}

bool SnapshotParser::setObject() {
    uint64_t n;
    if (!mIn.readLength(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (!mStr.open()) return false;
        StringElement m(mStr);
        if (!mOut.setMember(m) || !mStr.close()) return false;
    }
    return true;
}

bool SnapshotParser::intsetObject() {
    if (!mStr.open()) return false;
    IntsetReader is(mStr, mSt);
    if (!is.open()) return false;
    for (uint32_t i = 0; i < is.count(); ++i) {
        int64_t v;
        if (!is.next(&v)) return false;
        IntegerElement m(v);
        if (!mOut.setMember(m)) return false;
    }
    return mStr.close();
}

bool SnapshotParser::hashObject() {
    uint64_t n;
    if (!mIn.readLength(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (!mStr.open()) return false;
        StringElement f(mStr);
        if (!mOut.hashField(f) || !mStr.close()) return false;
        if (!mStr.open()) return false;
        StringElement v(mStr);
        if (!mOut.hashValue(v) || !mStr.close()) return false;
    }
    return true;
}

bool SnapshotParser::hashListpack() {
    if (!mStr.open()) return false;
    ListpackReader lp(mStr, mSt);
    if (!lp.open()) return false;
    for (;;) {
        Element* e;
        int r = lp.next(&e);
        if (r <= 0) return r == 0;
        if (!mOut.hashField(*e)) return false;
        r = lp.next(&e);
        if (r < 0) return false;
        if (r == 0) return corrupt("a hash field without its value");
        if (!mOut.hashValue(*e)) return false;
    }
}

bool SnapshotParser::zsetObject() {
    uint64_t n;
    if (!mIn.readLength(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (!mStr.open()) return false;
        StringElement m(mStr);
        if (!mOut.zsetMember(m) || !mStr.close()) return false;
        uint8_t b[8];
        if (!mIn.read(b, 8)) return false;
        uint64_t bits = le(b, 8);
        double score;
        memcpy(&score, &bits, 8);
        if (!mOut.zsetScore(score)) return false;
    }
    return true;
}

bool SnapshotParser::zsetListpack() {
    if (!mStr.open()) return false;
    ListpackReader lp(mStr, mSt);
    if (!lp.open()) return false;
    std::string score;
    for (;;) {
        Element* e;
        int r = lp.next(&e);
        if (r <= 0) return r == 0;
        if (!mOut.zsetMember(*e)) return false;
        r = lp.next(&e);
        if (r < 0) return false;
        if (r == 0) return corrupt("a sorted set member without its score");
        int64_t iv;
        if (e->storedInteger(&iv)) {
            if (!mOut.zsetScore(static_cast<double>(iv))) return false;
            continue;
        }
        if (!e->readAll(&score, 64, mSt)) return false;
        char* end;
        double d = strtod(score.c_str(), &end);
        if (score.empty() || end != score.c_str() + score.size() || isspace(static_cast<unsigned char>(score[0])) || isnan(d))
            return corrupt("a sorted set score is not a number");
        if (!mOut.zsetScore(score.data(), score.size())) return false;
    }
}

bool SnapshotParser::quicklist2() {
    uint64_t nodes;
    if (!mIn.readLength(&nodes)) return false;
    for (uint64_t i = 0; i < nodes; ++i) {
        uint64_t container;
        if (!mIn.readLength(&container)) return false;
        if (!mStr.open()) return false;
        if (container == 1) {  // a plain node: one element as it stands
            StringElement e(mStr);
            if (!mOut.listElement(e) || !mStr.close()) return false;
            continue;
        }
        if (container != 2) return corrupt("unknown list node container");
        ListpackReader lp(mStr, mSt);
        if (!lp.open()) return false;
        for (;;) {
            Element* e;
            int r = lp.next(&e);
            if (r < 0) return false;
            if (r == 0) break;
            if (!mOut.listElement(*e)) return false;
        }
    }
    return true;
}

}  // namespace dumpkit
