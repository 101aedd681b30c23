// The snapshot's bytes as the converter consumes them: pulled through the caller's reader table
// in exact counts, never past the end of the snapshot, checksummed as they are consumed and
// reported to the progress callback. RDB thread only.
//
// The reader may block, and it cannot be asked for bytes the snapshot does not have (the bytes
// after a snapshot belong to the command stream). So a refill asks only for what the parser
// needs, plus `lookahead` bytes that the parser has declared certain to follow (the end opcode
// and checksum follow every record).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dumpkit/rdb_status.h"
#include "dumpkit/rdb_to_cmds.h"

namespace dumpkit {

class RdbInput {
public:
    RdbInput(const rdb_reader_table* reader, void* ctx, rdb_progress_fn progress, ConvertStatus& st);
    ~RdbInput();
    RdbInput(const RdbInput&) = delete;
    RdbInput& operator=(const RdbInput&) = delete;

    // Exactly n bytes into dst; false (status set) when they cannot be had.
    bool read(void* dst, size_t n);
    // Up to `max` (> 0) of the next bytes, in place: at least 1 on success, 0 on failure. The
    // pointer is valid until the next call.
    size_t chunk(const uint8_t** p, size_t max);
    // Consumes n bytes without looking at them.
    bool skip(uint64_t n);
    bool readByte(uint8_t* b) { return read(b, 1); }

    // A length field: *encoded tells the special string encodings (the value is then their code).
    bool readLength(uint64_t* len, bool* encoded = nullptr);

    // Bytes consumed so far: the offset of the next byte in the snapshot.
    uint64_t offset() const { return mConsumed; }
    // Bytes certain to follow whatever is asked for next (see the header comment).
    void setLookahead(size_t n) { mLookahead = n; }
    // Checksum of the bytes consumed so far.
    uint64_t crc();
    // Turns checksumming off for what follows (the stored checksum itself).
    void stopChecksum();
    // Reports the consumed total to the progress callback now.
    void reportProgress();

    // A marked stretch: from mark() on, consumed bytes stay in the buffer (it grows for them)
    // so that they can be sent as they stand (marked()) or consumed again (rewind()). Keeping
    // more than `limit` bytes records a hold in the status instead (ConvertStatus::hold), and
    // the caller unwinds, resumes and rewinds. One mark at a time.
    void mark(uint64_t limit);
    // The bytes consumed since the mark.
    const uint8_t* marked(size_t* n) const;
    // Back to the mark: the marked bytes are consumed again (they are checksummed once), and
    // the mark ends.
    void rewind();
    void releaseMark() { mMarked = false; }

private:
    bool refill(size_t need);
    bool grow(size_t size);
    void consumed(const uint8_t* p, size_t n);
    void updateCrc();

    const rdb_reader_table* mReader;
    void* mCtx;
    rdb_progress_fn mProgress;
    ConvertStatus& mSt;
    static const size_t kBufSize = 256 * 1024;
    uint8_t* mBuf;
    size_t mPos = 0;  // next unconsumed byte in mBuf
    size_t mLen = 0;  // bytes held in mBuf
    size_t mCrcPos = 0;  // bytes of mBuf the checksum covers
    size_t mLookahead = 0;
    uint64_t mConsumed = 0;
    uint64_t mReported = 0;
    uint64_t mCrc = 0;
    bool mChecksumOn = true;
    size_t mCap = kBufSize;  // size of mBuf; above kBufSize only for a marked stretch
    bool mMarked = false;
    size_t mMarkPos = 0;
    uint64_t mMarkLimit = 0;

};

}  // namespace dumpkit
