// Module values (value type 7) and the typed module data shared with module auxiliary records.
// A module value can only be rebuilt by the module itself, so it goes as RESTORE of its bytes
// as they stand (the destination must have the module; its refusal is its own error reply). The
// pre-release module type 6 has no end mark: its value cannot be framed without the module, so
// it is refused with a clear text. RDB thread only.
#include "dumpkit/rdb_value.h"

namespace dumpkit {

namespace {

enum : unsigned {
    kModulePreGa = 6,
};

enum : uint64_t {
    kModuleEof = 0,
    kModuleSint = 1,
    kModuleUint = 2,
    kModuleFloat = 3,
    kModuleDouble = 4,
    kModuleString = 5,
};

// The module's name from the upper 54 bits of its id: nine characters of a 64-character set.
std::string moduleName(uint64_t id) {
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string name(9, ' ');
    uint64_t bits = id >> 10;
    for (int i = 8; i >= 0; --i) {
        name[static_cast<size_t>(i)] = set[bits & 63];
        bits >>= 6;
    }
    return name;
}

}  // namespace

bool skipModuleItems(RdbInput& in, StringSource& str, ConvertStatus& st, uint64_t recordStart) {
    for (;;) {
        uint64_t op, v;
        if (!in.readLength(&op)) return false;
        switch (op) {
            case kModuleEof:
                return true;
            case kModuleSint:
            case kModuleUint:
                if (!in.readLength(&v)) return false;
                break;
            case kModuleFloat:
                if (!in.skip(4)) return false;
                break;
            case kModuleDouble:
                if (!in.skip(8)) return false;
                break;
            case kModuleString:
                if (!str.open() || !str.skipRest() || !str.close()) return false;
                break;
            default:
                return st.fail("snapshot corrupt at offset %llu (record at %llu): unknown module data type %llu",
                               static_cast<unsigned long long>(in.offset()),
                               static_cast<unsigned long long>(recordStart), static_cast<unsigned long long>(op));
        }
    }
}

bool convertModuleValue(ValueContext& v) {
    std::string printable = printableKey(v.out.key());
    const char* key = printable.c_str();
    if (v.type == kModulePreGa)
        return v.st.fail("key '%s' holds a module value in the pre-release format (type 6), which cannot be framed "
                         "without its module and is not converted",
                         key);
    uint64_t limit = v.restore.payloadLimit(false);
    if (limit <= RestoreRule::kFraming)
        return v.st.fail("key '%s' holds a module value, which only RESTORE carries: destination version %u.%u reads "
                         "snapshot format %u at most, the snapshot is format %u",
                         key, v.out.options().major, v.out.options().minor, v.restore.destinationVersion(),
                         v.restore.snapshotVersion());
    v.in.mark(limit - RestoreRule::kFraming);
    uint64_t id = 0;
    bool read = v.in.readLength(&id) && skipModuleItems(v.in, v.str, v.st, v.recordStart);
    size_t n = 0;
    const uint8_t* p = v.in.marked(&n);
    bool held = !read && v.st.resume();
    if (held || (read && !v.restore.allowed(n + RestoreRule::kFraming, false))) {
        v.in.releaseMark();
        return v.st.fail("key '%s' holds a value of module %s larger than the %llu bytes a RESTORE may carry", key,
                         moduleName(id).c_str(), static_cast<unsigned long long>(limit));
    }
    bool sent = read && sendRestore(v.out, v.restore, static_cast<uint8_t>(v.type), p, n);
    v.in.releaseMark();
    return sent;
}

}  // namespace dumpkit
