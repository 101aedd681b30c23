// Forward readers of the packed blobs a snapshot stores collections in: listpacks (lists' nodes,
// small hashes and sorted sets) and intsets (small integer sets). They read the blob's string
// source as it streams, so a blob is never held whole; every length is checked against the blob.
// RDB thread only.
#pragma once

#include <stdint.h>

#include "dumpkit/rdb_element.h"
#include "dumpkit/rdb_string.h"

namespace dumpkit {

class ListpackReader {
public:
    ListpackReader(StringSource& blob, ConvertStatus& st) : mBlob(blob), mSt(st) {}

    // Reads and checks the header (total size against the blob's length).
    bool open();
    // Count from the header; 65535 means "not recorded" (the entries must be counted).
    uint32_t declaredCount() const { return mDeclared; }
    // Moves to the next entry, first finishing the current one (its unread bytes and back
    // length). 1: *out is the entry, valid until the next call; 0: the end mark was read, the
    // blob is consumed and checked; -1: failure.
    int next(Element** out);
    uint64_t entriesRead() const { return mCount; }

private:
    class Entry : public Element {
    public:
        explicit Entry(ListpackReader& r) : mR(r) {}
        uint64_t length() const override { return mIsInt ? mInt.length() : mLen; }
        size_t chunk(const uint8_t** p, size_t max) override;
        bool storedInteger(int64_t* v) const override {
            if (!mIsInt) return false;
            *v = mValue;
            return true;
        }

        ListpackReader& mR;
        bool mIsInt = false;
        int64_t mValue = 0;
        IntegerElement mInt{0};
        uint64_t mLen = 0;   // string entries: data length
        uint64_t mLeft = 0;  // string entries: data bytes not yet consumed
    };

    bool finishEntry();
    bool corrupt(const char* what);
    int badEntry(const char* what);

    StringSource& mBlob;
    ConvertStatus& mSt;
    uint32_t mDeclared = 0;
    uint64_t mCount = 0;
    bool mInEntry = false;
    uint64_t mEntrySize = 0;  // header and data of the current entry, for its back length
    Entry mEntry{*this};
};

class IntsetReader {
public:
    IntsetReader(StringSource& blob, ConvertStatus& st) : mBlob(blob), mSt(st) {}
    bool open();
    uint32_t count() const { return mCount; }
    // The next member; call count() times, then the blob is consumed.
    bool next(int64_t* v);

private:
    StringSource& mBlob;
    ConvertStatus& mSt;
    uint32_t mWidth = 0;
    uint32_t mCount = 0;
};

}  // namespace dumpkit
