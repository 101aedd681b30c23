/*
 * Keeps an append-only list between reports and marks its most severe entry by index, which add
 * moves, getCurrent reads and markReported clears.
 */
#include "runtime/syncer_errors.h"

#include "infra/log.h"

SyncerErrors::Entry::Entry(uint32_t priority, uint32_t errorCode, const char* externalMSG, const char* internalMSG)
    : mPriority(priority), mErrorCode(errorCode) {
    brontel_assert(externalMSG != nullptr);
    brontel_assert(internalMSG != nullptr);
    mExternalMSG = externalMSG;
    mInternalMSG = internalMSG;
}

void SyncerErrors::add(const Entry& entry) {
    // Ties keep the earlier entry: priorities 3, 3, 5 leave index 0 current after two calls and
    // index 2 after the third.
    if (mTopIndex != -1 && list[mTopIndex].mPriority >= entry.mPriority) {
        if (list.size() >= kMaxEntries) return;
        list.push_back(entry);
        return;
    }
    list.push_back(entry);
    mTopIndex = (int32_t)list.size() - 1;
}

bool SyncerErrors::getCurrent(Entry& out) const {
    if (mTopIndex == -1) return false;
    brontel_assert_op(mTopIndex, <, (long)list.size());
    out = list[mTopIndex];
    return true;
}

void SyncerErrors::markReported() {
    if (list.size() > kMaxEntries) list.erase(list.begin(), list.end() - kMaxEntries);
    mOldIndex = (uint32_t)list.size();
    // Erasing from the front shifts the entries, so the old index would no longer be valid.
    mTopIndex = -1;
}
