// The elements of collections as the command writer consumes them: a length, then the bytes in
// pieces. An element lives in a string object of the snapshot, inside a listpack, or is an
// integer written as decimal text. RDB thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "dumpkit/rdb_string.h"

namespace dumpkit {

class Element {
public:
    virtual ~Element() = default;
    virtual uint64_t length() const = 0;
    // Up to max of the next bytes in place (>= 1 while bytes are left and all is well, else 0).
    virtual size_t chunk(const uint8_t** p, size_t max) = 0;
    // The integer the element holds when it was stored as one (listpack or intset integers,
    // integer-encoded strings); false for text.
    virtual bool storedInteger(int64_t* v) const = 0;

    // The whole element into *out (which is cleared first); false past `cap` bytes or on failure.
    bool readAll(std::string* out, uint64_t cap, ConvertStatus& st);
};

// An integer as its decimal text.
class IntegerElement : public Element {
public:
    explicit IntegerElement(int64_t v) : mValue(v) {
        mLen = static_cast<size_t>(snprintf(mText, sizeof(mText), "%lld", static_cast<long long>(v)));
    }
    uint64_t length() const override { return mLen; }
    size_t chunk(const uint8_t** p, size_t max) override;
    bool storedInteger(int64_t* v) const override {
        *v = mValue;
        return true;
    }

private:
    int64_t mValue;
    char mText[24];
    size_t mLen;
    size_t mPos = 0;
};

// A whole string object of the snapshot, opened by the caller; the caller closes it.
class StringElement : public Element {
public:
    explicit StringElement(StringSource& src) : mSrc(src) {}
    uint64_t length() const override { return mSrc.size(); }
    size_t chunk(const uint8_t** p, size_t max) override { return mSrc.chunk(p, max); }
    bool storedInteger(int64_t* v) const override {
        if (!mSrc.isInteger()) return false;
        *v = mSrc.integer();
        return true;
    }

private:
    StringSource& mSrc;
};

// Bytes already in memory (a held value), not owned.
class MemoryElement : public Element {
public:
    MemoryElement(const char* p, size_t n) : mP(p), mLen(n) {}
    uint64_t length() const override { return mLen; }
    size_t chunk(const uint8_t** p, size_t max) override {
        size_t n = mLen - mPos < max ? mLen - mPos : max;
        *p = reinterpret_cast<const uint8_t*>(mP) + mPos;
        mPos += n;
        return n;
    }
    bool storedInteger(int64_t*) const override { return false; }

private:
    const char* mP;
    size_t mLen;
    size_t mPos = 0;
};

}  // namespace dumpkit
