// Snapshot record loop and value decoders (see rdb_parser.h). RDB thread only.
#include "dumpkit/rdb_parser.h"

#include <string.h>

#include "dumpkit/dk_log.h"
#include "dumpkit/rdb_listpack.h"
#include "dumpkit/rdb_value.h"

namespace dumpkit {

namespace {

// Walks one snapshot from its header to its end opcode, a record per pass of the loop in run().
// The first byte of a record is either an opcode, handled on the spot, or a value type; then the
// key is read, begun on the writer, its value streamed through convertValue() and the key ended.
// The decoders share mIn and the single string source mStr, so one string is used up before the
// next is opened. Errors travel as a false return up to run(), which stops at the first one.
enum Opcode : unsigned {
    kOpSlotInfo = 244,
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

// Value types share a record's first byte with the opcodes. They end at 25 and the opcodes start
// at 244, so one switch in run() can tell them apart.
enum ValueType : unsigned {
    kTypeString = 0,
    kTypeList = 1,
    kTypeSet = 2,
    kTypeZset = 3,
    kTypeHash = 4,
    kTypeZset2 = 5,
    kTypeModulePreGa = 6,
    kTypeModule = 7,
    kTypeHashZipmap = 9,
    kTypeListZiplist = 10,
    kTypeSetIntset = 11,
    kTypeZsetZiplist = 12,
    kTypeHashZiplist = 13,
    kTypeListQuicklist = 14,
    kTypeStream = 15,
    kTypeHashListpack = 16,
    kTypeZsetListpack = 17,
    kTypeListQuicklist2 = 18,
    kTypeStream2 = 19,
    kTypeSetListpack = 20,
    kTypeStream3 = 21,
    kTypeHashMetadataPreGa = 22,
    kTypeHashListpackExPreGa = 23,
    kTypeHashMetadata = 24,
    kTypeHashListpackEx = 25,
};

// A higher version is refused in header(), before any record is read, since it may hold types that
// have no decoder here.
const unsigned kMaxVersion = 12;
// A key is read whole into mKey, unlike a string value, which is streamed, so its size needs a
// cap.
const uint64_t kMaxKey = KeyWriter::kHeldCap;
const uint64_t kMaxAuxKey = 4096;

// Type 8 is a gap in the numbering. The upper bound names the last enumerator, so a type added
// after it must move this bound as well as get a case in convertValue().
bool knownType(unsigned type) { return type <= kTypeHashListpackEx && type != 8; }

// Starts at the last byte, so the first one ends up lowest: the two bytes 10 27 (hex) give 0x2710,
// which is 10000. The result holds at most 8 bytes.
uint64_t le(const uint8_t* b, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

// Gives the record's start as well as the read position, because the decoder may notice damage far
// behind the byte that began the record.
bool SnapshotParser::corrupt(const char* what) {
    return mSt.fail("snapshot corrupt at offset %llu (record at %llu): %s", static_cast<unsigned long long>(mIn.offset()),
                    static_cast<unsigned long long>(mRecordStart), what);
}

// Sets mVersion, which later decides whether a checksum is read and whether RESTORE can carry a
// value, so it must run before any record. "REDIS0009" gives version 9.
bool SnapshotParser::header() {
    uint8_t h[9];
    if (!mIn.read(h, 9)) return false;
    if (memcmp(h, "REDIS", 5) != 0) return mSt.fail("not a snapshot: the header does not start with its signature");
    unsigned v = 0;
    for (int i = 5; i < 9; ++i) {
        if (h[i] < '0' || h[i] > '9') return mSt.fail("not a snapshot: the version is not a number");
        v = v * 10 + (h[i] - '0');
    }
    // Four zeros pass the digit test above and are refused here as version 0.
    if (v < 1 || v > kMaxVersion) return mSt.fail("snapshot format version %u is not supported (1 to %u are)", v, kMaxVersion);
    mVersion = v;
    // From version 5 on, an end opcode and an 8-byte checksum follow every record.
    mIn.setLookahead(v >= 5 ? 8 : 0);
    return true;
}

bool SnapshotParser::run() {
    if (!header()) return false;
    // An expiry opcode comes before its key, so the time waits here across passes, also past hint
    // opcodes in between, until a key takes it.
    bool hasExpire = false;
    int64_t expireMs = 0;
    for (;;) {
        // Cancellation is polled once per record, so this check does not interrupt a long value.
        if (!mSt.pollCancel()) return false;
        // Taken before the opcode byte is read, so that messages point at the record's first byte.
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
                // The 32-bit cast keeps the sign of the stored seconds, and widening before the
                // multiplication avoids overflow: 1700000000 becomes 1700000000000 ms.
                expireMs = static_cast<int64_t>(static_cast<int32_t>(le(buf, 4))) * 1000;
                hasExpire = true;
                continue;
            // Hints are not passed on, but their bytes must still be consumed, or the next pass
            // would take them for an opcode. A pending expiry stays pending.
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
            case kOpSlotInfo:  // slot number, its key count and its count of keys with an expiry
                if (!mIn.readLength(&a) || !mIn.readLength(&b) || !mIn.readLength(&a)) return false;
                continue;
            case kOpFunctionPreGa:
                return mSt.fail("snapshot at offset %llu holds functions in the pre-release format, which cannot be converted",
                                static_cast<unsigned long long>(mRecordStart));
            default:
                break;
        }
        // A key and its value.
        if (!knownType(op)) return unsupported(op);
        if (!mStr.open() || !mStr.readAll(&mKey, kMaxKey)) return false;
        // The writer needs the key and its expiry before the value: RESTORE puts the time in its
        // own arguments, and error texts quote the key.
        if (!mOut.begin(mKey, hasExpire, expireMs)) return false;
        if (!convertValue(op) || !mOut.end()) return false;
        // Without this the next key would inherit the expiry. The old expireMs may stay, as it
        // counts only together with the flag.
        hasExpire = false;
    }
}

bool SnapshotParser::trailer() {
    if (mVersion >= 5) {
        // The sum must be taken before the stored one is read, since those 8 bytes are not part of
        // it.
        uint64_t computed = mIn.crc();
        mIn.stopChecksum();
        // The reserve set in header() stands for these last 8 bytes; nothing follows them, so it
        // is dropped before the read.
        mIn.setLookahead(0);
        uint8_t buf[8];
        if (!mIn.read(buf, 8)) return false;
        uint64_t stored = le(buf, 8);
        // A stored zero is how the format marks a snapshot written with checksums turned off, so
        // there is nothing to compare.
        if (stored != 0 && stored != computed)
            return mSt.fail("snapshot checksum mismatch: stored %016llx, computed %016llx",
                            static_cast<unsigned long long>(stored), static_cast<unsigned long long>(computed));
    }
    return true;
}

bool SnapshotParser::aux() {
    std::string key;
    if (!mStr.open()) return false;
    // Checked before reading, so that an oversized name is reported as such.
    if (mStr.size() > kMaxAuxKey) return corrupt("auxiliary field name too long");
    if (!mStr.readAll(&key, kMaxAuxKey)) return false;
    if (!mStr.open()) return false;
    // Noted while the string is open; the log line needs it after the close.
    uint64_t size = mStr.size();
    if (key == "lua") {  // a script of an older source, kept for its replicas
        StringElement body(mStr);
        return mOut.scriptLoad(body) && mStr.close();
    }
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
    // 2 is the item code of an unsigned integer, the same as in the module items that follow. The
    // value after it has already been read as a length, so only the code is left to check.
    if (whenOp != 2) return corrupt("module auxiliary data without its 'when' field");
    return skipModuleItems(mIn, mStr, mSt, mRecordStart);
}

bool SnapshotParser::function() {
    if (!mStr.open()) return false;
    StringElement code(mStr);
    return mOut.functionLoad(code) && mStr.close();
}

bool SnapshotParser::unsupported(unsigned type) {
    return mSt.fail("snapshot record at offset %llu has type or opcode %u, which this converter does not know",
                    static_cast<unsigned long long>(mRecordStart), type);
}

// Builds the RESTORE rule and the context afresh for each value. Decoders outside this class work
// on the parser's own input, string source and writer through that context, so they must leave the
// input at the start of the next record.
bool SnapshotParser::convertValue(unsigned type) {
    RestoreRule rule(mOut.options(), mVersion);
    ValueContext v{mIn, mStr, mOut, mSt, rule, type, mRecordStart};
    switch (type) {
        case kTypeString: return stringObject(type);
        case kTypeList: return convertLinkedList(v);
        case kTypeSet: return setObject();
        case kTypeZset: return convertZsetTextScores(v);
        case kTypeHash: return hashObject();
        case kTypeZset2: return zsetObject();
        case kTypeModulePreGa:
        case kTypeModule: return convertModuleValue(v);
        case kTypeHashZipmap: return convertZipmapHash(v);
        case kTypeListZiplist:
        case kTypeZsetZiplist:
        case kTypeHashZiplist: return convertZiplistValue(v);
        case kTypeSetIntset: return intsetObject();
        case kTypeListQuicklist: return convertQuicklistZiplists(v);
        case kTypeStream:
        case kTypeStream2:
        case kTypeStream3: return convertStream(v);
        case kTypeHashListpack: return packedListpack(v, false);
        case kTypeZsetListpack: return packedListpack(v, true);
        case kTypeListQuicklist2: return quicklist2(v);
        case kTypeSetListpack: return convertSetListpack(v);
        case kTypeHashMetadataPreGa:
        case kTypeHashListpackExPreGa:
        case kTypeHashMetadata:
        case kTypeHashListpackEx: return convertHashWithFieldExpiry(v);
        // run() has already filtered with knownType(), so this is reached only by a type admitted
        // there without a case here.
        default: return unsupported(type);
    }
}

bool SnapshotParser::stringObject(unsigned) {
    if (!mStr.open()) return false;
    // The element draws its bytes from mStr while the writer sends them, so the close has to come
    // after the writer is done.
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

// The whole set is one string of packed integers, so mStr stays open across the loop and is closed
// once, unlike in setObject().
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
        // The field must be sent and closed before the value is opened, since both pass through
        // mStr.
        if (!mOut.hashField(f) || !mStr.close()) return false;
        if (!mStr.open()) return false;
        StringElement v(mStr);
        if (!mOut.hashValue(v) || !mStr.close()) return false;
    }
    return true;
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
        // Assembling the bits with le() makes the result independent of the host's byte order;
        // memcpy then reinterprets them as a double. Bytes 00 00 00 00 00 00 F8 3F give
        // 0x3FF8000000000000, a score of 1.5.
        uint64_t bits = le(b, 8);
        double score;
        memcpy(&score, &bits, 8);
        if (!mOut.zsetScore(score)) return false;
    }
    return true;
}

// A hash or sorted set in one listpack: fields and values, or members and scores.
bool SnapshotParser::packedListpack(ValueContext& v, bool zset) {
    if (!mStr.open()) return false;
    ListpackReader lp(mStr, mSt);
    return lp.open() && packedPairs(v, lp, zset);
}

// Nodes are sent in stored order to the one open key, so the list keeps its order across plain and
// packed nodes.
bool SnapshotParser::quicklist2(ValueContext& v) {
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
        if (!lp.open() || !packedElements(v, lp, false)) return false;
    }
    return true;
}

}  // namespace dumpkit
