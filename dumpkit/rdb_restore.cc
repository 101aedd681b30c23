// The RESTORE rule and command (see rdb_restore.h). RDB thread only.
#include "dumpkit/rdb_restore.h"

#include <initializer_list>
#include <vector>

#include "dumpkit/rdb_crc64.h"

namespace dumpkit {

namespace {

// Pieces in memory sent as one bulk.
class PiecesElement : public Element {
public:
    // The total is summed up front because a bulk announces its length before its bytes.
    PiecesElement(std::initializer_list<MemoryElement> parts) : mParts(parts) {
        for (const MemoryElement& p : mParts) mLen += p.length();
    }
    uint64_t length() const override { return mLen; }
    // A piece that yields 0 is finished or empty, so the next one is tried; 0 is returned only
    // after the last piece. mAt never goes back, so the element can be sent once.
    size_t chunk(const uint8_t** p, size_t max) override {
        while (mAt < mParts.size()) {
            size_t n = mParts[mAt].chunk(p, max);
            if (n > 0) return n;
            ++mAt;
        }
        return 0;
    }
    bool storedInteger(int64_t*) const override { return false; }

private:
    std::vector<MemoryElement> mParts;
    size_t mAt = 0;
    uint64_t mLen = 0;
};

}  // namespace

RestoreRule::RestoreRule(const ConvertOptions& opt, unsigned snapshotVersion)
    : mOpt(opt), mSnapshotVersion(snapshotVersion), mDestVersion(destinationRdbVersion(opt.major, opt.minor)) {}

unsigned RestoreRule::destinationRdbVersion(unsigned major, unsigned minor) {
    struct Step {
        unsigned major, minor, rdb;
    };
    // Newest first: the first release line the destination has reached.
    static const Step steps[] = {{7, 4, 12}, {7, 2, 11}, {7, 0, 10}, {5, 0, 9}, {4, 0, 8}, {3, 2, 7}, {2, 6, 6}};
    for (const Step& s : steps) {
        // Version 6.2 is below both 7.x steps that precede 5.0 and 7.0 too, then passes 5.0 by its
        // major number and gets 9.
        if (major > s.major || (major == s.major && minor >= s.minor)) return s.rdb;
    }
    return 0;  // before RESTORE existed
}

uint64_t RestoreRule::payloadLimit(bool commandsPossible) const {
    // 0 means RESTORE cannot be used: a format 11 snapshot does not fit a 7.0 destination, which
    // reads up to 10.
    if (mDestVersion == 0 || mDestVersion < mSnapshotVersion) return 0;
    uint64_t limit = commandsPossible ? kStreamHold : kModuleHold;
    // A maxBulk of 0 sets no limit; another value can only lower the cap.
    if (mOpt.maxBulk != 0 && mOpt.maxBulk < limit) limit = mOpt.maxBulk;
    return limit;
}

bool sendRestore(KeyWriter& out, const RestoreRule& rule, uint8_t type, const uint8_t* value, size_t n) {
    const ConvertOptions& opt = out.options();
    uint8_t footer[10];
    // Low byte first: version 11 is stored as 0B 00.
    footer[0] = static_cast<uint8_t>(rule.snapshotVersion() & 0xff);
    footer[1] = static_cast<uint8_t>(rule.snapshotVersion() >> 8);
    // The checksum runs over type, value and version in the order they are sent, and fills the
    // last 8 bytes of the footer.
    uint64_t crc = crc64(0, &type, 1);
    crc = crc64(crc, value, n);
    crc = crc64(crc, footer, 2);
    for (int i = 0; i < 8; ++i) footer[2 + i] = static_cast<uint8_t>(crc >> (8 * i));

    bool absTtl = out.hasExpire() && opt.atLeast(5, 0);
    bool replace = opt.atLeast(3, 0);
    if (replace) out.replacesKey();
    // The count covers the arguments after the key, time and payload plus one per option, and must
    // match the calls below: 4 with both options.
    if (!out.startCommand("RESTORE", 2 + (absTtl ? 1 : 0) + (replace ? 1 : 0))) return false;
    if (absTtl) {
        if (!out.argInt(out.expireMs())) return false;
        // Tells the writer that the time went out with this command.
        out.expirySent();
    } else if (!out.arg("0")) {  // no expiry, or PEXPIREAT after it (end of the key)
        return false;
    }
    PiecesElement payload({MemoryElement(reinterpret_cast<const char*>(&type), 1),
                           MemoryElement(reinterpret_cast<const char*>(value), n),
                           MemoryElement(reinterpret_cast<const char*>(footer), sizeof(footer))});
    if (!out.argElement(payload)) return false;
    if (replace && !out.arg("REPLACE")) return false;
    if (absTtl && !out.arg("ABSTTL")) return false;
    return out.commandDone();
}

}  // namespace dumpkit
