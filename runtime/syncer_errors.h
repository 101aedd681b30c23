// Error history of one actor. The "current" entry is the most severe one since the last report:
// it is what the actor shows as "last_error" / "internal_error". After each report the history is
// trimmed and the current entry forgotten, so every error is shown once and then makes room.
// No lock: the owner serialises access (a shard syncer under its own mutex).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class SyncerErrors {
public:
    // One error: severity (higher is worse), a one-bit kind code, the operator text and the
    // detailed text. Both texts are owned copies.
    struct Entry {
        Entry() = default;
        // Both texts must be given; a null text is a programming error.
        Entry(uint32_t priority, uint32_t errorCode, const char* externalMSG, const char* internalMSG);

        uint32_t mPriority = 0;
        uint32_t mErrorCode = 0;
        std::string mExternalMSG;
        std::string mInternalMSG;
    };

    // Entries that are not current are dropped once this many are held; trimming keeps this many.
    static constexpr size_t kMaxEntries = 10;

    // Records `entry`: a strictly more severe entry (or the first after a report) is appended and
    // becomes current whatever the history holds; any other is appended only while fewer than
    // kMaxEntries are held.
    void add(const Entry& entry);
    // Copies the current entry into `out`; false (and `out` untouched) when there is none.
    bool getCurrent(Entry& out) const;
    // After the status was reported: keeps the kMaxEntries newest entries, records their number
    // in mOldIndex and forgets the current entry.
    void markReported();

    int32_t mTopIndex = -1;  // index of the current entry in list, -1 for none
    uint32_t mOldIndex = 0;  // entries left by the last trimming
    std::vector<Entry> list;  // oldest first
};
