// String objects of the snapshot as byte sources (see rdb_string.h). RDB thread only.
#include "dumpkit/rdb_string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace dumpkit {

namespace {
const size_t kHistory = 8192;       // farthest LZF back reference
const size_t kWinOut = 64 * 1024;   // decoded bytes handed out per window
// A window starts with up to 8192 bytes of history, and decoding stops once 65536 new bytes are
// there. The last instruction may begin one byte short of that and still add up to 264, which the
// extra 512 bytes absorb.
const size_t kWinSize = kHistory + kWinOut + 512;
const size_t kStageSize = 16 * 1024;
const size_t kMaxOp = 3 + 32;       // longest LZF instruction input: header and a literal run
const uint64_t kMaxBackRef = 264;   // longest LZF back-reference output
const size_t kHeldKeep = 1024 * 1024;  // a held string's buffer kept for the next one
}  // namespace

// Empties a reused buffer. Clearing keeps the capacity for the next string, while a buffer that
// grew past 1 MiB is swapped away so that one huge value does not pin its memory.
void startHeld(std::string* out) {
    if (out->capacity() > kHeldKeep) std::string().swap(*out);
    else out->clear();
}

// Reserves the full length only after 1 MiB has really arrived, so a declared length alone
// allocates nothing large. A 10 MiB string grows normally up to 1 MiB, then gets its 10 MiB in one
// step.
void roomHeld(std::string* out, uint64_t len) {
    if (out->size() >= kHeldKeep && out->capacity() < len) out->reserve(static_cast<size_t>(len));
}

StringSource::~StringSource() {
    free(mStage);
    free(mWin);
}

bool StringSource::corrupt(const char* what) {
    return mSt.fail("snapshot corrupt in the string at offset %llu: %s", static_cast<unsigned long long>(mStart), what);
}

bool StringSource::open() {
    // Taken before the length is read, so failure texts point at the string's header.
    mStart = mIn.offset();
    bool encoded = false;
    uint64_t len;
    if (!mIn.readLength(&len, &encoded)) return false;
    if (!encoded) {
        mMode = Mode::Raw;
        mSize = mLeft = len;
        return true;
    }
    if (len <= 2) {  // 8-, 16- or 32-bit little-endian integer
        uint8_t b[4];
        // Encodings 0, 1 and 2 give widths of 1, 2 and 4 bytes.
        size_t width = static_cast<size_t>(1) << len;
        if (!mIn.read(b, width)) return false;
        if (width == 1) mInt = static_cast<int8_t>(b[0]);
        else if (width == 2) mInt = static_cast<int16_t>(b[0] | (b[1] << 8));
        else mInt = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
        mMode = Mode::Int;
        int n = snprintf(mIntText, sizeof(mIntText), "%lld", static_cast<long long>(mInt));
        // The size is that of the decimal text, not of the stored bytes: the byte 0xFE is -2 and
        // reads as a string of 2 characters.
        mSize = mLeft = static_cast<uint64_t>(n);
        mIntPos = 0;
        return true;
    }
    if (len != 3) return corrupt("unknown string encoding");
    uint64_t clen, dlen;
    if (!mIn.readLength(&clen) || !mIn.readLength(&dlen)) return false;
    if (clen == 0 || dlen == 0) return corrupt("empty compressed string");
    // Both buffers are made for the first compressed string and reused until the destructor frees
    // them.
    if (!mStage) mStage = static_cast<uint8_t*>(malloc(kStageSize));
    if (!mWin) mWin = static_cast<uint8_t*>(malloc(kWinSize));
    if (!mStage || !mWin) return mSt.fail("string decoder: no buffer");
    mMode = Mode::Lzf;
    mSize = mLeft = dlen;
    mCompLeft = clen;
    mStagePos = mStageLen = 0;
    mWinLen = mWinPos = 0;
    // mUndecoded counts bytes not yet decoded, mLeft bytes not yet handed out; between calls they
    // differ by what waits in the window, mWinLen - mWinPos.
    mUndecoded = dlen;
    return true;
}

// Stages at least `need` compressed bytes, or all that are left.
bool StringSource::lzfInput(size_t need) {
    size_t have = mStageLen - mStagePos;
    // Fewer than `need` bytes can remain staged at the end of the input and still return true, so
    // the decoder checks the length at each step.
    if (have >= need || mCompLeft == 0) return true;
    memmove(mStage, mStage + mStagePos, have);
    mStagePos = 0;
    mStageLen = have;
    size_t room = kStageSize - have;
    size_t take = mCompLeft < room ? static_cast<size_t>(mCompLeft) : room;
    if (!mIn.read(mStage + mStageLen, take)) return false;
    mStageLen += take;
    mCompLeft -= take;
    return true;
}

// Decodes the next window of bytes; called when everything decoded so far was handed out.
bool StringSource::lzfProduce() {
    // The tail of the old window moves to the front because references may reach back into it.
    // Handing out resumes after it, at mWinPos = keep, so history is not delivered twice.
    size_t keep = mWinLen < kHistory ? mWinLen : kHistory;
    memmove(mWin, mWin + mWinLen - keep, keep);
    mWinLen = mWinPos = keep;
    while (mUndecoded > 0 && mWinLen < keep + kWinOut) {
        if (!lzfInput(kMaxOp)) return false;
        if (mStagePos == mStageLen) return corrupt("compressed data ends before its declared length");
        unsigned ctrl = mStage[mStagePos++];
        if (ctrl < 32) {  // literal run of ctrl + 1 bytes
            size_t run = ctrl + 1;
            if (mStageLen - mStagePos < run) return corrupt("compressed literal run cut short");
            if (run > mUndecoded) return corrupt("compressed data longer than declared");
            memcpy(mWin + mWinLen, mStage + mStagePos, run);
            mStagePos += run;
            mWinLen += run;
            mUndecoded -= run;
            continue;
        }
        size_t len = ctrl >> 5;
        if (len == 7) {
            if (mStagePos == mStageLen) return corrupt("compressed reference cut short");
            len += mStage[mStagePos++];
        }
        // The shortest reference is 3 bytes (ctrl 0x20: 1 + 2), the longest 7 + 255 + 2 = 264.
        len += 2;
        if (mStagePos == mStageLen) return corrupt("compressed reference cut short");
        // For ctrl 0x21 followed by 0x04 the distance is 256 + 4 + 1 = 261; the largest is 31 *
        // 256 + 255 + 1 = 8192, exactly the history kept.
        size_t dist = ((ctrl & 0x1f) << 8) + mStage[mStagePos++] + 1;
        if (dist > mWinLen) return corrupt("compressed reference before the start");
        if (len > mUndecoded) return corrupt("compressed data longer than declared");
        uint8_t* dst = mWin + mWinLen;
        const uint8_t* src = dst - dist;
        // With distance 1 and length 5 the last byte is written five times, which needs this
        // forward byte-by-byte order; memcpy does not allow overlap.
        for (size_t i = 0; i < len; ++i) dst[i] = src[i];  // overlapping copies repeat bytes
        mWinLen += len;
        mUndecoded -= len;
    }
    static_assert(kWinSize >= kHistory + kWinOut + kMaxBackRef, "window must hold one more instruction");
    return true;
}

// May give fewer than `max` bytes, and 0 means either the end or a failure, so callers look at
// mLeft or the status. A pointer into the window holds only until the next refill shifts it.
size_t StringSource::chunk(const uint8_t** p, size_t max) {
    if (!mSt.ok() || mLeft == 0 || max == 0) return 0;
    if (max > mLeft) max = static_cast<size_t>(mLeft);
    size_t n = 0;
    switch (mMode) {
        case Mode::Raw:
            n = mIn.chunk(p, max);
            break;
        case Mode::Int:
            *p = reinterpret_cast<const uint8_t*>(mIntText) + mIntPos;
            n = max;
            mIntPos += n;
            break;
        case Mode::Lzf:
            // Refilled only when empty, since lzfProduce would pass over bytes not yet handed out.
            if (mWinPos == mWinLen && !lzfProduce()) return 0;
            n = mWinLen - mWinPos;
            if (n > max) n = max;
            *p = mWin + mWinPos;
            mWinPos += n;
            break;
    }
    mLeft -= n;
    return n;
}

bool StringSource::read(void* dst, size_t n) {
    if (n > mLeft) return corrupt("a field runs past the end of its string");
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        const uint8_t* p;
        size_t got = chunk(&p, n);
        if (got == 0) return false;
        memcpy(out, p, got);
        out += got;
        n -= got;
    }
    return true;
}

bool StringSource::skipRest() {
    if (mMode == Mode::Raw) {
        uint64_t n = mLeft;
        mLeft = 0;
        return mIn.skip(n);
    }
    if (mMode == Mode::Lzf && mWinPos == mWinLen) {  // nothing decoded is pending: skip the input
        // Staged bytes have already left mIn, so they are dropped here and only mCompLeft is
        // skipped there. Zeroing the counters lets close() succeed afterwards.
        mStagePos = mStageLen;
        uint64_t rest = mCompLeft;
        mCompLeft = 0;
        mLeft = mUndecoded = 0;
        return mIn.skip(rest);
    }
    // Integer text, and compressed strings with decoded bytes still waiting, are drained through
    // chunk().
    while (mLeft > 0) {
        const uint8_t* p;
        if (chunk(&p, static_cast<size_t>(mLeft < kWinOut ? mLeft : kWinOut)) == 0) return false;
    }
    return true;
}

bool StringSource::readAll(std::string* out, uint64_t cap) {
    startHeld(out);
    // Checked before anything is appended; a string of exactly `cap` bytes passes.
    if (mLeft > cap) return mSt.fail("a string of %llu bytes at offset %llu exceeds the %llu bytes that may be held",
                                     static_cast<unsigned long long>(mLeft), static_cast<unsigned long long>(mStart),
                                     static_cast<unsigned long long>(cap));
    while (mLeft > 0) {
        const uint8_t* p;
        size_t got = chunk(&p, kWinOut);
        if (got == 0) return false;
        roomHeld(out, mSize);
        out->append(reinterpret_cast<const char*>(p), got);
    }
    return close();
}

bool StringSource::close() {
    if (!mSt.ok()) return false;
    if (mLeft != 0) return corrupt("string not consumed to its end");
    // Input left over once the declared length has been decoded means the two lengths in the
    // header disagree.
    if (mMode == Mode::Lzf && (mUndecoded != 0 || mCompLeft != 0 || mStagePos != mStageLen))
        return corrupt("compressed data longer than declared");
    return true;
}

}  // namespace dumpkit
