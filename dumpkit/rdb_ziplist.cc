// Ziplist and zipmap readers (see rdb_ziplist.h). RDB thread only.
#include "dumpkit/rdb_ziplist.h"

namespace dumpkit {

namespace {

// Bytes are assembled by shifts, so the result does not depend on the host's byte order. The top
// byte is widened first because shifting it as a signed int could overflow: 2c 01 00 00 gives 300.
uint32_t le32(const uint8_t* b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Copies the sign bit of a `bits`-wide number into the bits above it: 0xfe with 8 bits becomes -2.
// A full 64-bit value skips this, as a shift by 64 is undefined.
int64_t signExtend(uint64_t u, unsigned bits) {
    if (bits < 64 && ((u >> (bits - 1)) & 1)) u |= ~0ULL << bits;
    return static_cast<int64_t>(u);
}

}  // namespace

void BlobEntry::setInteger(int64_t v) {
    mIsInt = true;
    mValue = v;
    mInt = IntegerElement(v);
    // The reader has already taken an integer's bytes from the blob, so nothing is left for
    // finish() to drain.
    mLen = mLeft = 0;
}

void BlobEntry::setBytes(uint64_t len) {
    mIsInt = false;
    mLen = mLeft = len;
}

size_t BlobEntry::chunk(const uint8_t** p, size_t max) {
    if (mIsInt) return mInt.chunk(p, max);
    if (mLeft == 0 || max == 0) return 0;
    // Capping at mLeft keeps the user from reading into the next entry's header, since the entry
    // and its reader share one stream.
    if (max > mLeft) max = static_cast<size_t>(mLeft);
    size_t n = mBlob.chunk(p, max);
    mLeft -= n;
    return n;
}

bool BlobEntry::finish() {
    while (!mIsInt && mLeft > 0) {
        const uint8_t* p;
        // Zero with bytes still owed means the source could not supply them; looping on would
        // never end.
        if (chunk(&p, 64 * 1024) == 0) return false;
    }
    return true;
}

int ZiplistReader::bad(const char* what) {
    mSt.fail("snapshot corrupt in the ziplist at offset %llu (entry %llu): %s",
             static_cast<unsigned long long>(mBlob.startOffset()), static_cast<unsigned long long>(mCount), what);
    return -1;
}

bool ZiplistReader::corrupt(const char* what) {
    bad(what);
    return false;
}

bool ZiplistReader::open() {
    uint8_t h[10];
    // Ten header bytes and the end mark make 11, the size of an empty ziplist.
    if (mBlob.size() < 11) return corrupt("shorter than its header");
    if (!mBlob.read(h, 10)) return false;
    if (le32(h) != mBlob.size()) return corrupt("total size differs from the string's length");
    mTail = le32(h + 4);
    mDeclared = h[8] | (h[9] << 8);
    mOffset = 10;
    mEntryStart = 10;
    mCount = 0;
    mPrevSize = 0;
    mInEntry = false;
    return true;
}

// Must run before the next header is read: it drains what the user left, so that the stream stands
// at mEntryEnd. On the first call there is no entry and nothing happens.
bool ZiplistReader::finishEntry() {
    if (!mInEntry) return true;
    mInEntry = false;
    if (!mEntry.finish()) return false;
    mOffset = mEntryEnd;
    ++mCount;
    return true;
}

int ZiplistReader::next(Element** out) {
    if (!finishEntry()) return -1;
    if (mBlob.remaining() == 0) return bad("no end mark");
    uint8_t b[9];
    if (!mBlob.read(b, 1)) return -1;
    if (b[0] == 0xff) {  // the end mark stands where the next entry's previous length would
        if (mBlob.remaining() != 0) return bad("bytes after the end mark");
        // mEntryStart still holds the last entry's start here; with no entries the tail must point
        // at the end mark, offset 10.
        if (mTail != (mCount ? mEntryStart : 10)) return bad("tail offset differs from the last entry");
        // 65535 in the header means the count was not recorded, so it is not compared.
        if (mDeclared != 65535 && mDeclared != mCount) return bad("entry count differs from the header");
        return mBlob.close() ? 0 : -1;
    }
    uint64_t start = mOffset;
    uint64_t prev = b[0];
    size_t head = 1;
    if (b[0] == 0xfe) {
        if (mBlob.remaining() < 4) return bad("entry runs past the end");
        if (!mBlob.read(b + 1, 4)) return -1;
        prev = le32(b + 1);
        head = 5;
    }
    // The first entry must give 0, as mPrevSize starts there.
    if (prev != mPrevSize) return bad("previous entry length differs from that entry's size");
    if (mBlob.remaining() < 1) return bad("entry runs past the end");
    if (!mBlob.read(b, 1)) return -1;
    uint8_t e = b[0];
    size_t extra = 0;
    uint64_t len = 0;
    bool isInt = true;
    switch (e >> 6) {
        case 0:
            isInt = false;
            len = e & 0x3f;
            break;
        case 1:
            isInt = false;
            extra = 1;
            break;
        case 2:
            // Of the codes with top bits 10, just 0x80 is accepted.
            if (e != 0x80) return bad("unknown entry encoding");
            isInt = false;
            extra = 4;
            break;
        default:
            // The one-byte codes 0xf1 to 0xfd leave `extra` at 0, which later marks the value as
            // held in the code itself.
            if (e == 0xc0) extra = 2;
            else if (e == 0xd0) extra = 4;
            else if (e == 0xe0) extra = 8;
            else if (e == 0xf0) extra = 3;
            else if (e == 0xfe) extra = 1;
            else if (e < 0xf1 || e > 0xfd) return bad("unknown entry encoding");
            break;
    }
    if (extra > mBlob.remaining()) return bad("entry runs past the end");
    if (extra && !mBlob.read(b + 1, extra)) return -1;
    int64_t value = 0;
    if (!isInt) {
        // String lengths are big-endian, unlike the integers below: 0x41 0x02 gives 258.
        if (e >> 6 == 1) len = (static_cast<uint64_t>(e & 0x3f) << 8) | b[1];
        else if (e == 0x80) len = (static_cast<uint64_t>(b[1]) << 24) | (b[2] << 16) | (b[3] << 8) | b[4];
        if (len > mBlob.remaining()) return bad("entry runs past the end");
        mEntry.setBytes(len);
    } else {
        if (extra == 0) {
            // 0xf1 stands for 0 and 0xfd for 12.
            value = (e & 0x0f) - 1;
        } else {
            uint64_t u = 0;
            for (size_t i = 0; i < extra; ++i) u |= static_cast<uint64_t>(b[1 + i]) << (8 * i);
            value = signExtend(u, static_cast<unsigned>(extra * 8));
        }
        mEntry.setInteger(value);
    }
    mEntryStart = start;
    // The whole entry, header included, is what the next one must state as its previous length: a
    // 5-byte string with a one-byte previous length gives 1 + 1 + 0 + 5 = 7. For integers `len` is
    // 0.
    mPrevSize = head + 1 + extra + len;
    mEntryEnd = start + mPrevSize;
    mInEntry = true;
    *out = &mEntry;
    return 1;
}

int ZipmapReader::bad(const char* what) {
    mSt.fail("snapshot corrupt in the zipmap at offset %llu (pair %llu): %s",
             static_cast<unsigned long long>(mBlob.startOffset()), static_cast<unsigned long long>(mPairs), what);
    return -1;
}

bool ZipmapReader::corrupt(const char* what) {
    bad(what);
    return false;
}

bool ZipmapReader::open() {
    uint8_t n;
    if (mBlob.size() < 2) return corrupt("shorter than its header");
    if (!mBlob.read(&n, 1)) return false;
    mDeclared = n;
    mPairs = 0;
    mInEntry = false;
    mValueNext = false;
    return true;
}

// A length: one byte below 254, or 254 and four little-endian bytes.
bool ZipmapReader::readLen(uint8_t first, uint64_t* len) {
    if (first < 254) {
        *len = first;
        return true;
    }
    if (first == 255) return corrupt("end mark in place of a value");
    uint8_t b[4];
    if (mBlob.remaining() < 4) return corrupt("length runs past the end");
    if (!mBlob.read(b, 4)) return false;
    *len = le32(b);
    return true;
}

bool ZipmapReader::finishEntry() {
    if (!mInEntry) return true;
    mInEntry = false;
    if (!mEntry.finish()) return false;
    // next() flipped mValueNext when it handed the entry out, so false here means that entry was a
    // value.
    if (!mValueNext) {  // a value ended: its padding follows
        if (mFree > mBlob.remaining()) return corrupt("padding runs past the end");
        // mFree comes from a single byte, at most 255, so the buffer holds any padding.
        uint8_t pad[256];
        if (mFree && !mBlob.read(pad, static_cast<size_t>(mFree))) return false;
        ++mPairs;
    }
    return true;
}

int ZipmapReader::next(Element** out) {
    if (!finishEntry()) return -1;
    if (mBlob.remaining() == 0) return bad("no end mark");
    uint8_t first;
    if (!mBlob.read(&first, 1)) return -1;
    // When a value is due, 255 is not taken as the end but goes on to readLen(), which rejects it;
    // a key without a value thus fails.
    if (first == 255 && !mValueNext) {
        if (mBlob.remaining() != 0) return bad("bytes after the end mark");
        // A header byte of 254 or more gives no usable count and is not compared.
        if (mDeclared < 254 && mDeclared != mPairs) return bad("pair count differs from the header");
        return mBlob.close() ? 0 : -1;
    }
    uint64_t len;
    if (!readLen(first, &len)) return -1;
    // Only values carry a padding length; it stands between the length and the data, while the
    // padding itself follows the data and is skipped by finishEntry().
    if (mValueNext) {
        uint8_t freeLen;
        if (mBlob.remaining() < 1) return bad("value runs past the end");
        if (!mBlob.read(&freeLen, 1)) return -1;
        mFree = freeLen;
    }
    if (len > mBlob.remaining()) return bad("entry runs past the end");
    mEntry.setBytes(len);
    mValueNext = !mValueNext;
    mInEntry = true;
    *out = &mEntry;
    return 1;
}

}  // namespace dumpkit
