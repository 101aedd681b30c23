// RESTORE of values the converter sends as they stand in the snapshot (streams, module values):
// the one rule that decides whether RESTORE may be used, and the command itself. RDB thread only.
//
// The rule: the destination reads the snapshot's format (its own RDB version, known from its
// server version, is at least the snapshot's) and the RESTORE payload (type byte, value, format
// version and checksum) fits max_bulk_len. The converter holds a payload whole while it reads it
// (its length precedes it on the wire), so the payload must also fit what may be held: a stream,
// which commands can also rebuild, up to kStreamHold; a module value, which only RESTORE can
// carry, up to kModuleHold (the largest bulk a destination takes by default).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dumpkit/rdb_writer.h"

namespace dumpkit {

class RestoreRule {
public:
    static const uint64_t kStreamHold = 64ULL * 1024 * 1024;
    static const uint64_t kModuleHold = 512ULL * 1024 * 1024;
    // Bytes a payload adds around the value: the type byte, the 2-byte version, the 8-byte CRC.
    static const uint64_t kFraming = 11;

    RestoreRule(const ConvertOptions& opt, unsigned snapshotVersion);

    // The RDB version a destination of this server version reads (0: none, no RESTORE).
    static unsigned destinationRdbVersion(unsigned major, unsigned minor);

    // Largest payload that may go as RESTORE for a value that commands can (or cannot) also
    // rebuild; 0 when RESTORE may not be used at all.
    uint64_t payloadLimit(bool commandsPossible) const;
    bool allowed(uint64_t payloadLen, bool commandsPossible) const {
        uint64_t limit = payloadLimit(commandsPossible);
        return limit != 0 && payloadLen <= limit;
    }
    unsigned snapshotVersion() const { return mSnapshotVersion; }
    unsigned destinationVersion() const { return mDestVersion; }

private:
    const ConvertOptions& mOpt;
    unsigned mSnapshotVersion;
    unsigned mDestVersion;
};

// Sends RESTORE of the current key: the type byte and `value` as they stand, followed by the
// snapshot's format version and the checksum, with the key's absolute expiry (ABSTTL) and
// REPLACE where the destination has them.
bool sendRestore(KeyWriter& out, const RestoreRule& rule, uint8_t type, const uint8_t* value, size_t n);

}  // namespace dumpkit
