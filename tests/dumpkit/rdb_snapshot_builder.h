// Snapshots built byte by byte from the public format, for the encodings no installed server
// writes (format versions before 10 and after it): the header, records, the end opcode and the
// checksum, and the packed blobs (ziplists, zipmaps, listpacks) that values are stored in.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace rdbtest {

// An entry of a packed blob: an integer (stored in the smallest integer form) or bytes.
struct PackedEntry {
    bool isInt;
    int64_t value;
    std::string bytes;
    PackedEntry(int64_t v) : isInt(true), value(v) {}  // NOLINT: entries are written as literals
    PackedEntry(int v) : isInt(true), value(v) {}      // NOLINT
    PackedEntry(long long v) : isInt(true), value(v) {}  // NOLINT
    PackedEntry(const char* s) : isInt(false), value(0), bytes(s) {}  // NOLINT
    PackedEntry(std::string s) : isInt(false), value(0), bytes(std::move(s)) {}  // NOLINT
};

std::string ziplist(const std::vector<PackedEntry>& entries);
std::string listpack(const std::vector<PackedEntry>& entries);
std::string zipmap(const std::vector<std::pair<std::string, std::string>>& pairs);

class SnapshotBuilder {
public:
    explicit SnapshotBuilder(unsigned version);

    SnapshotBuilder& byte(uint8_t b);
    SnapshotBuilder& raw(const std::string& bytes);
    SnapshotBuilder& length(uint64_t n);
    SnapshotBuilder& string(const std::string& s);
    // A string stored LZF-compressed (as literal runs only, which is valid LZF).
    SnapshotBuilder& lzfString(const std::string& s);
    SnapshotBuilder& le64(uint64_t v);
    SnapshotBuilder& aux(const std::string& name, const std::string& value);
    SnapshotBuilder& selectDb(unsigned db);
    SnapshotBuilder& expireMs(int64_t ms);
    SnapshotBuilder& expireSec(int32_t secs);
    // A record's type byte and key; the value follows with the other calls.
    SnapshotBuilder& key(uint8_t type, const std::string& name);
    // The end opcode and, from version 5, the checksum.
    std::string finish();

private:
    unsigned mVersion;
    std::string mOut;
};

}  // namespace rdbtest
