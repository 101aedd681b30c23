// One string object of the snapshot (a key, a value, an element, a listpack or intset blob) as a
// bounded byte source: plain bytes, an integer written as its decimal text, or LZF-compressed
// bytes decoded as they are consumed (an 8 KiB history window, so a compressed value of any size
// never sits in memory whole). RDB thread only.
//
// Use: open() at the string's header, consume exactly size() bytes with read()/chunk() (or
// skipRest()), then close(), which checks that the encoding ended where it declared. One source
// is reused for every string; a string that contains others (a listpack) is read through the
// same source while its parser walks it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "dumpkit/rdb_input.h"
#include "dumpkit/rdb_status.h"

namespace dumpkit {

// Reading a string whole into a std::string (a key, a sorted-set member, a hash field: up to
// hundreds of megabytes). startHeld empties `out` and lets go of a buffer a long earlier string
// left in it, so that it is not kept beside the next one; roomHeld, called before each piece is
// appended, reserves the declared length at once when a megabyte of the string has really
// arrived, so that a long string is never copied into a larger buffer as it grows (the reserved
// pages are touched only as bytes arrive; a declared length alone costs nothing).
void startHeld(std::string* out);
void roomHeld(std::string* out, uint64_t len);

class StringSource {
public:
    StringSource(RdbInput& in, ConvertStatus& st) : mIn(in), mSt(st) {}
    ~StringSource();
    StringSource(const StringSource&) = delete;
    StringSource& operator=(const StringSource&) = delete;

    // Reads the string header at the input's position.
    bool open();
    // Decoded length of the string, and what of it is still to be consumed.
    uint64_t size() const { return mSize; }
    uint64_t remaining() const { return mLeft; }
    // True when the string was stored as an integer (its text is what the bytes give).
    bool isInteger() const { return mMode == Mode::Int; }
    int64_t integer() const { return mInt; }

    // Exactly n bytes (n <= remaining()).
    bool read(void* dst, size_t n);
    // Up to max of the next bytes in place; >= 1 while remaining() > 0 and all is well, else 0.
    size_t chunk(const uint8_t** p, size_t max);
    bool skipRest();
    // The whole rest into *out; fails when it is longer than `cap`. Memory grows with the bytes
    // actually read, never with the declared length alone.
    bool readAll(std::string* out, uint64_t cap);
    // Checks the end of the encoding; call once remaining() is 0.
    bool close();

    // Offset in the snapshot where the string began (for failure texts).
    uint64_t startOffset() const { return mStart; }

private:
    enum class Mode { Raw, Int, Lzf };
    bool lzfProduce();
    bool lzfInput(size_t need);
    bool corrupt(const char* what);

    RdbInput& mIn;
    ConvertStatus& mSt;
    Mode mMode = Mode::Raw;
    uint64_t mStart = 0;
    uint64_t mSize = 0;
    uint64_t mLeft = 0;
    int64_t mInt = 0;
    char mIntText[24];
    size_t mIntPos = 0;

    // LZF decoding: compressed bytes staged in mIn*, decoded bytes in mWin, whose first bytes
    // are the history that back references may reach.
    uint8_t* mStage = nullptr;
    size_t mStagePos = 0, mStageLen = 0;
    uint64_t mCompLeft = 0;  // compressed bytes not yet staged
    uint8_t* mWin = nullptr;
    size_t mWinLen = 0;      // decoded bytes in the window
    size_t mWinPos = 0;      // next decoded byte to hand out
    uint64_t mUndecoded = 0;  // decoded length still to produce
};

}  // namespace dumpkit
