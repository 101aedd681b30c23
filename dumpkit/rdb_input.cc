// Snapshot byte input through the reader table (see rdb_input.h). RDB thread only.
#include "dumpkit/rdb_input.h"

#include <stdlib.h>
#include <string.h>

#include "dumpkit/rdb_crc64.h"

namespace dumpkit {

namespace {
const uint64_t kProgressStep = 1 << 20;
}

RdbInput::RdbInput(const rdb_reader_table* reader, void* ctx, rdb_progress_fn progress, ConvertStatus& st)
    : mReader(reader), mCtx(ctx), mProgress(progress), mSt(st), mBuf(static_cast<uint8_t*>(malloc(kBufSize))) {}

RdbInput::~RdbInput() { free(mBuf); }

void RdbInput::consumed(const uint8_t*, size_t n) {
    mConsumed += n;
    mPos += n;
}

// Brings the checksum up to the consumed bytes (it runs behind, over whole ranges at once).
// After a rewind the checksum is ahead of mPos: bytes are checksummed once, when first consumed.
void RdbInput::updateCrc() {
    if (mCrcPos >= mPos) return;
    if (mChecksumOn) mCrc = crc64(mCrc, mBuf + mCrcPos, mPos - mCrcPos);
    mCrcPos = mPos;
}

uint64_t RdbInput::crc() {
    updateCrc();
    return mCrc;
}

void RdbInput::stopChecksum() {
    updateCrc();
    mChecksumOn = false;
}

void RdbInput::reportProgress() {
    if (mProgress) mProgress(mCtx, static_cast<int64_t>(mConsumed));
    mReported = mConsumed;
}

// Makes at least `need` (<= kBufSize) bytes available in mBuf at mPos.
bool RdbInput::refill(size_t need) {
    if (!mSt.ok()) return false;
    if (!mBuf) return mSt.fail("snapshot input: no buffer");
    size_t have = mLen - mPos;
    if (have >= need) return true;
    size_t want = need - have;
    size_t extra = mLookahead;
    if (extra > kBufSize - need) extra = kBufSize - need;
    want += extra;
    if (mLen + want > mCap) {  // compact only when the end of the buffer is reached
        updateCrc();
        size_t from = mMarked ? mMarkPos : mPos;  // a marked stretch is kept
        memmove(mBuf, mBuf + from, mLen - from);
        mPos -= from;
        mCrcPos -= from;
        mMarkPos = 0;
        mLen -= from;
        if (mLen + want > mCap && !grow(mLen + want)) return false;
        if (!mMarked && mCap > kBufSize && mLen + want <= kBufSize) {  // a marked stretch is over
            uint8_t* b = static_cast<uint8_t*>(realloc(mBuf, kBufSize));
            if (b) {
                mBuf = b;
                mCap = kBufSize;
            }
        }
    }
    if (!mSt.pollCancel()) return false;
    if (mReader->read(mCtx, mBuf + mLen, want) != 1) {
        if (!mSt.pollCancel()) return false;
        return mSt.fail("snapshot ended early: no %zu bytes at offset %llu", want,
                        static_cast<unsigned long long>(mConsumed + have));
    }
    mLen += want;
    uint64_t delivered = mConsumed + (mLen - mPos);
    if (delivered - mReported >= kProgressStep) {
        if (mProgress) mProgress(mCtx, static_cast<int64_t>(delivered));
        mReported = delivered;
    }
    return true;
}

// Room for `size` bytes, for a marked stretch within its limit (the stretch starts the buffer:
// refill compacts before it grows). The buffer doubles, but never past what the limit needs.
bool RdbInput::grow(size_t size) {
    size_t most = mMarkLimit + kBufSize;
    if (!mMarked || size - mMarkPos > most) return mSt.hold();
    size_t cap = mCap * 2 > size ? mCap * 2 : size;
    if (cap > most) cap = most;
    uint8_t* b = static_cast<uint8_t*>(realloc(mBuf, cap));
    if (!b) return mSt.fail("snapshot input: no memory for %zu bytes", cap);
    mBuf = b;
    mCap = cap;
    return true;
}

void RdbInput::mark(uint64_t limit) {
    mMarked = true;
    mMarkPos = mPos;
    mMarkLimit = limit;
}

const uint8_t* RdbInput::marked(size_t* n) const {
    *n = mPos - mMarkPos;
    return mBuf + mMarkPos;
}

void RdbInput::rewind() {
    updateCrc();
    mConsumed -= mPos - mMarkPos;
    mPos = mMarkPos;
    mMarked = false;
}

bool RdbInput::read(void* dst, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        size_t step = n < kBufSize ? n : kBufSize;
        if (!refill(step)) return false;
        memcpy(out, mBuf + mPos, step);
        consumed(mBuf + mPos, step);
        out += step;
        n -= step;
    }
    return true;
}

size_t RdbInput::chunk(const uint8_t** p, size_t max) {
    size_t have = mLen - mPos;
    if (have == 0) {
        size_t need = max < kBufSize ? max : kBufSize;
        if (!refill(need)) return 0;
        have = mLen - mPos;
    }
    size_t n = have < max ? have : max;
    *p = mBuf + mPos;
    consumed(mBuf + mPos, n);
    return n;
}

bool RdbInput::skip(uint64_t n) {
    while (n > 0) {
        const uint8_t* p;
        size_t got = chunk(&p, n < kBufSize ? static_cast<size_t>(n) : kBufSize);
        if (got == 0) return false;
        n -= got;
    }
    return true;
}

bool RdbInput::readLength(uint64_t* len, bool* encoded) {
    uint8_t b[8];
    if (!readByte(&b[0])) return false;
    if (encoded) *encoded = false;
    switch (b[0] >> 6) {
        case 0:
            *len = b[0] & 0x3f;
            return true;
        case 1: {
            uint8_t lo;
            if (!readByte(&lo)) return false;
            *len = (static_cast<uint64_t>(b[0] & 0x3f) << 8) | lo;
            return true;
        }
        case 3:
            if (!encoded) return mSt.fail("snapshot corrupt at offset %llu: encoded value where a length belongs",
                                          static_cast<unsigned long long>(mConsumed - 1));
            *encoded = true;
            *len = b[0] & 0x3f;
            return true;
        default:
            break;
    }
    int width = b[0] == 0x80 ? 4 : b[0] == 0x81 ? 8 : 0;
    if (width == 0)
        return mSt.fail("snapshot corrupt at offset %llu: unknown length form 0x%02x",
                        static_cast<unsigned long long>(mConsumed - 1), b[0]);
    if (!read(b, width)) return false;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b[i];  // big-endian
    *len = v;
    return true;
}

}  // namespace dumpkit
