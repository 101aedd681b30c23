// Listpack and intset readers (see rdb_listpack.h). RDB thread only.
#include "dumpkit/rdb_listpack.h"

namespace dumpkit {

namespace {

// Decodes listpack and intset blobs front to back as they stream, checking sizes on the way. After
// open, each call of the listpack's next first settles the previous entry through finishEntry,
// because entries sit back to back in one blob. A string entry draws its bytes straight from that
// blob, so nothing else may read the blob in between. The listpack ends at its end mark, where the
// blob is closed; the intset has no mark and ends by count.
uint32_t le32(const uint8_t* b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Bytes of the back length that follows an entry of `size` bytes (header and data).
uint64_t backlenBytes(uint64_t size) {
    if (size <= 127) return 1;
    // The limits must match those of the writer, or the next entry is read from the wrong place: a
    // size of 16382 takes two bytes, 16383 three.
    if (size < 16383) return 2;
    if (size < 2097151) return 3;
    if (size < 268435455) return 4;
    return 5;
}

}  // namespace

bool ListpackReader::corrupt(const char* what) {
    return mSt.fail("snapshot corrupt in the listpack at offset %llu (entry %llu): %s",
                    static_cast<unsigned long long>(mBlob.startOffset()), static_cast<unsigned long long>(mCount), what);
}

int ListpackReader::badEntry(const char* what) {
    corrupt(what);
    // next returns an int, in which a plain false would read as 0, the regular end.
    return -1;
}

bool ListpackReader::open() {
    uint8_t h[6];
    // Six header bytes and the end mark are the least a listpack can have.
    if (mBlob.size() < 7) return corrupt("shorter than its header");
    if (!mBlob.read(h, 6)) return false;
    if (le32(h) != mBlob.size()) return corrupt("total size differs from the string's length");
    mDeclared = h[4] | (h[5] << 8);
    mCount = 0;
    mInEntry = false;
    return true;
}

size_t ListpackReader::Entry::chunk(const uint8_t** p, size_t max) {
    if (mIsInt) return mInt.chunk(p, max);
    // Once the data is used up, the blob's next bytes are the back length, which must not be
    // handed out as data.
    if (mLeft == 0 || max == 0) return 0;
    if (max > mLeft) max = static_cast<size_t>(mLeft);
    size_t n = mR.mBlob.chunk(p, max);
    mLeft -= n;
    return n;
}

bool ListpackReader::finishEntry() {
    if (!mInEntry) return true;
    mInEntry = false;
    // Skips what the caller left unread; an integer's bytes were all taken with its header.
    while (!mEntry.mIsInt && mEntry.mLeft > 0) {
        const uint8_t* p;
        if (mEntry.chunk(&p, 64 * 1024) == 0) return false;
    }
    uint8_t back[5];
    uint64_t nb = backlenBytes(mEntrySize);
    if (nb > mBlob.remaining()) return corrupt("entry runs past the end");
    if (!mBlob.read(back, static_cast<size_t>(nb))) return false;
    // The back length is written most significant group first; every byte but the first carries
    // the continuation bit.
    uint64_t v = back[0] & 127;
    // An entry of 300 bytes has the back length 0x02 0xac: 2 << 7 is 256, plus 44 gives 300.
    for (uint64_t i = 1; i < nb; ++i) {
        if (!(back[i] & 128)) return corrupt("malformed back length");
        v = (v << 7) | (back[i] & 127);
    }
    if (v != mEntrySize) return corrupt("back length differs from the entry's size");
    ++mCount;
    return true;
}

int ListpackReader::next(Element** out) {
    if (!finishEntry()) return -1;
    if (mBlob.remaining() == 0) return badEntry("no end mark");
    uint8_t b[9];
    if (!mBlob.read(b, 1)) return -1;
    uint8_t e = b[0];
    if (e == 0xff) {
        if (mBlob.remaining() != 0) return badEntry("bytes after the end mark");
        // 65535 means the count was not recorded, so there is nothing to compare.
        if (mDeclared != 65535 && mDeclared != mCount) return badEntry("entry count differs from the header");
        return mBlob.close() ? 0 : -1;
    }
    Entry& en = mEntry;
    en.mIsInt = false;
    en.mLen = en.mLeft = 0;
    size_t extra = 0;  // header bytes after the first
    uint64_t len = 0;
    int64_t value = 0;
    bool isInt = true;
    if ((e & 0x80) == 0) {
        value = e & 0x7f;
    } else if ((e & 0xc0) == 0x80) {
        isInt = false;
        len = e & 0x3f;
    } else if ((e & 0xe0) == 0xc0) {
        extra = 1;
    } else if ((e & 0xf0) == 0xe0) {
        isInt = false;
        extra = 1;
    } else if (e == 0xf0) {
        isInt = false;
        extra = 4;
    } else if (e >= 0xf1 && e <= 0xf4) {
        static const size_t widths[] = {2, 3, 4, 8};
        extra = widths[e - 0xf1];
    } else {
        return badEntry("unknown entry encoding");
    }
    if (extra > mBlob.remaining()) return badEntry("entry runs past the end");
    if (extra && !mBlob.read(b + 1, extra)) return -1;
    if ((e & 0xe0) == 0xc0) {
        value = ((e & 0x1f) << 8) | b[1];
        // 0xdf 0xff gives 8191, and 8191 - 8192 is -1.
        if (value >= 1 << 12) value -= 1 << 13;  // 13-bit two's complement
    } else if ((e & 0xf0) == 0xe0) {
        len = ((e & 0x0f) << 8) | b[1];
    } else if (e == 0xf0) {
        len = le32(b + 1);
    } else if (e >= 0xf1) {
        uint64_t u = 0;
        for (size_t i = 0; i < extra; ++i) u |= static_cast<uint64_t>(b[1 + i]) << (8 * i);
        unsigned bits = static_cast<unsigned>(extra * 8);
        // The bytes 0xfe 0xff give 65534 with the top bit of 16 set, which becomes -2. Eight-byte
        // values are left out, as a shift by 64 is undefined.
        if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~0ULL << bits;  // sign-extend
        value = static_cast<int64_t>(u);
    }
    // A five-byte text with a one-byte header gives 6, the value its back length must hold.
    mEntrySize = 1 + extra + len;
    if (!isInt && len > mBlob.remaining()) return badEntry("entry runs past the end");
    en.mIsInt = isInt;
    if (isInt) {
        en.mValue = value;
        // A fresh object also resets the read position left by the previous integer.
        en.mInt = IntegerElement(value);
    } else {
        en.mLen = en.mLeft = len;
    }
    // Set only after every check has passed, so finishEntry never works on a half-decoded entry.
    mInEntry = true;
    *out = &en;
    return 1;
}

bool IntsetReader::open() {
    uint8_t h[8];
    if (mBlob.size() < 8) return mSt.fail("snapshot corrupt in the intset at offset %llu: shorter than its header",
                                          static_cast<unsigned long long>(mBlob.startOffset()));
    if (!mBlob.read(h, 8)) return false;
    mWidth = le32(h);
    mCount = le32(h + 4);
    // Only these widths fit the eight-byte buffer in next. The product is taken in 64 bits so that
    // a huge count cannot wrap into a match; three members of width 2 need 14 bytes.
    if ((mWidth != 2 && mWidth != 4 && mWidth != 8) ||
        static_cast<uint64_t>(mCount) * mWidth + 8 != mBlob.size())
        return mSt.fail("snapshot corrupt in the intset at offset %llu: header does not match its size",
                        static_cast<unsigned long long>(mBlob.startOffset()));
    return true;
}

bool IntsetReader::next(int64_t* v) {
    uint8_t b[8];
    // The count is not checked here; the caller must stop after count() members.
    if (!mBlob.read(b, mWidth)) return false;
    uint64_t u = 0;
    for (uint32_t i = 0; i < mWidth; ++i) u |= static_cast<uint64_t>(b[i]) << (8 * i);
    if (mWidth < 8 && (u >> (mWidth * 8 - 1)) & 1) u |= ~0ULL << (mWidth * 8);
    *v = static_cast<int64_t>(u);
    return true;
}

}  // namespace dumpkit
