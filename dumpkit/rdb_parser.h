// The record loop of one snapshot: header, opcodes (auxiliary fields, database selection and
// sizes, expiry, access hints, module auxiliary data, function libraries, end and checksum) and
// the values of each key, handed to the key writer. Versions 1 to 12 of the format are read;
// value types are dispatched in one place (convertValue), so that further encodings are added
// there, to the decoders of rdb_value.h for the older and newer encodings, streams and module
// values. RDB thread only.
#pragma once

#include <stdint.h>

#include <string>

#include "dumpkit/rdb_input.h"
#include "dumpkit/rdb_status.h"
#include "dumpkit/rdb_string.h"
#include "dumpkit/rdb_writer.h"

namespace dumpkit {

struct ValueContext;

class SnapshotParser {
public:
    SnapshotParser(RdbInput& in, KeyWriter& out, ConvertStatus& st) : mIn(in), mOut(out), mSt(st), mStr(in, st) {}

    // Reads the whole snapshot, through its end opcode and checksum.
    bool run();
    unsigned version() const { return mVersion; }

private:
    bool header();
    bool aux();
    bool moduleAux();
    bool function();
    bool trailer();
    bool convertValue(unsigned type);
    bool stringObject(unsigned type);
    bool setObject();
    bool intsetObject();
    bool hashObject();
    bool zsetObject();
    bool packedListpack(ValueContext& v, bool zset);
    bool quicklist2(ValueContext& v);
    bool unsupported(unsigned type);
    bool corrupt(const char* what);

    RdbInput& mIn;
    KeyWriter& mOut;
    ConvertStatus& mSt;
    StringSource mStr;
    unsigned mVersion = 0;
    uint64_t mRecordStart = 0;
    std::string mKey;
};

}  // namespace dumpkit
