// The record loop of one snapshot: header, opcodes (auxiliary fields, database selection and
// sizes, expiry, access hints, module auxiliary data, function libraries, end and checksum) and
// the values of each key, handed to the key writer. Versions 1 to 10 of the format are read;
// value types are dispatched in one place (convertValue), so that further encodings are added
// there. RDB thread only.
#pragma once

#include <stdint.h>

#include <string>

#include "dumpkit/rdb_input.h"
#include "dumpkit/rdb_status.h"
#include "dumpkit/rdb_string.h"
#include "dumpkit/rdb_writer.h"

namespace dumpkit {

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
    bool skipModuleValue();
    bool function();
    bool trailer();
    bool convertValue(unsigned type);
    bool stringObject(unsigned type);
    bool setObject();
    bool intsetObject();
    bool hashObject();
    bool hashListpack();
    bool zsetObject();
    bool zsetListpack();
    bool quicklist2();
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
