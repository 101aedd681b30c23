// Forward readers of the packed blobs of older snapshots: ziplists (lists, their quicklist nodes,
// small hashes and sorted sets up to format version 9) and zipmaps (small hashes of the oldest
// versions). Like the listpack reader they read the blob's string source as it streams, so a blob
// is never held whole, and check every length, offset and back reference against the blob.
// RDB thread only.
#pragma once

#include <stdint.h>

#include "dumpkit/rdb_element.h"
#include "dumpkit/rdb_string.h"

namespace dumpkit {

// One entry of a packed blob: an integer, or `length` bytes read from the blob as they are
// consumed. Valid until its reader moves on.
class BlobEntry : public Element {
public:
    explicit BlobEntry(StringSource& blob) : mBlob(blob) {}
    uint64_t length() const override { return mIsInt ? mInt.length() : mLen; }
    size_t chunk(const uint8_t** p, size_t max) override;
    bool storedInteger(int64_t* v) const override {
        if (!mIsInt) return false;
        *v = mValue;
        return true;
    }

    void setInteger(int64_t v);
    void setBytes(uint64_t len);
    // Consumes what the user left of the entry's bytes.
    bool finish();

private:
    StringSource& mBlob;
    bool mIsInt = false;
    int64_t mValue = 0;
    IntegerElement mInt{0};
    uint64_t mLen = 0;
    uint64_t mLeft = 0;
};

class ZiplistReader {
public:
    ZiplistReader(StringSource& blob, ConvertStatus& st) : mBlob(blob), mSt(st), mEntry(blob) {}

    // Reads and checks the header (total size against the blob's length).
    bool open();
    // 1: *out is the next entry; 0: the end mark was read and the blob is consumed and checked;
    // -1: failure.
    int next(Element** out);

private:
    bool finishEntry();
    int bad(const char* what);  // records the failure; -1
    bool corrupt(const char* what);  // records the failure; false

    StringSource& mBlob;
    ConvertStatus& mSt;
    BlobEntry mEntry;
    uint32_t mTail = 0;
    uint32_t mDeclared = 0;
    uint64_t mCount = 0;
    uint64_t mOffset = 0;      // blob bytes consumed, the current entry's data included once finished
    uint64_t mEntryStart = 0;  // offset of the current (last) entry
    uint64_t mEntryEnd = 0;    // offset where the current entry ends
    uint64_t mPrevSize = 0;
    bool mInEntry = false;
};

// Alternating keys and values of a zipmap.
class ZipmapReader {
public:
    ZipmapReader(StringSource& blob, ConvertStatus& st) : mBlob(blob), mSt(st), mEntry(blob) {}

    bool open();
    // As ZiplistReader::next; keys and values alternate, and the end comes only after a value.
    int next(Element** out);

private:
    bool finishEntry();
    bool readLen(uint8_t first, uint64_t* len);
    int bad(const char* what);
    bool corrupt(const char* what);

    StringSource& mBlob;
    ConvertStatus& mSt;
    BlobEntry mEntry;
    uint32_t mDeclared = 0;
    uint64_t mPairs = 0;
    uint64_t mFree = 0;  // padding after the current value
    bool mInEntry = false;
    bool mValueNext = false;
};

}  // namespace dumpkit
