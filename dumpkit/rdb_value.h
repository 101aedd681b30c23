// What the value decoders beyond the record loop share: the parts of one conversion a value is
// read and written with, and the walks over packed blobs (listpacks, ziplists, zipmaps) that turn
// their entries into list elements, set members, hash pairs or sorted-set pairs. RDB thread only.
#pragma once

#include <stdint.h>

#include <string>

#include "dumpkit/rdb_element.h"
#include "dumpkit/rdb_input.h"
#include "dumpkit/rdb_restore.h"
#include "dumpkit/rdb_status.h"
#include "dumpkit/rdb_string.h"
#include "dumpkit/rdb_writer.h"

namespace dumpkit {

struct ValueContext {
    RdbInput& in;
    StringSource& str;
    KeyWriter& out;
    ConvertStatus& st;
    const RestoreRule& restore;
    unsigned type;          // the value's type byte
    uint64_t recordStart;   // offset of the record, for failure texts

    bool corrupt(const char* what) const;
    // A value the destination's version cannot hold: names the key and the version.
    bool cannot(const char* what) const;
};

// A sorted-set score held in a packed entry: an integer, or text that must be a number.
bool zsetScoreEntry(ValueContext& v, Element& e, std::string& scratch);

// Every entry of the blob as one list element (or set member).
template <class Packed>
bool packedElements(ValueContext& v, Packed& blob, bool set) {
    for (;;) {
        Element* e;
        int r = blob.next(&e);
        if (r <= 0) return r == 0;
        if (!(set ? v.out.setMember(*e) : v.out.listElement(*e))) return false;
    }
}

// Entries in pairs: hash fields and values, or sorted-set members and scores.
template <class Packed>
bool packedPairs(ValueContext& v, Packed& blob, bool zset) {
    std::string scratch;
    for (;;) {
        Element* e;
        int r = blob.next(&e);
        if (r <= 0) return r == 0;
        if (!(zset ? v.out.zsetMember(*e) : v.out.hashField(*e))) return false;
        r = blob.next(&e);
        if (r < 0) return false;
        if (r == 0) return v.corrupt(zset ? "a sorted set member without its score" : "a hash field without its value");
        if (!(zset ? zsetScoreEntry(v, *e, scratch) : v.out.hashValue(*e))) return false;
    }
}

// Value types of older formats (rdb_older.cc).
bool convertLinkedList(ValueContext& v);
bool convertZsetTextScores(ValueContext& v);
bool convertZipmapHash(ValueContext& v);
bool convertZiplistValue(ValueContext& v);  // list, sorted set or hash, by v.type
bool convertQuicklistZiplists(ValueContext& v);
// Value types of formats 11 and 12 (rdb_newer.cc).
bool convertSetListpack(ValueContext& v);
bool convertHashWithFieldExpiry(ValueContext& v);
// Streams (rdb_stream.cc) and module values (rdb_module.cc).
bool convertStream(ValueContext& v);
bool convertModuleValue(ValueContext& v);
// Typed module data up to its end mark (module values and module auxiliary data).
bool skipModuleItems(RdbInput& in, StringSource& str, ConvertStatus& st, uint64_t recordStart);

}  // namespace dumpkit
