// Element helpers (see rdb_element.h). RDB thread only.
#include "dumpkit/rdb_element.h"

#include <string.h>

namespace dumpkit {

// Drains an element of whatever kind into one string through its chunk calls, refusing a length
// over the cap before reading a byte; integers are served as slices of their decimal text.
bool Element::readAll(std::string* out, uint64_t cap, ConvertStatus& st) {
    startHeld(out);
    uint64_t len = length();
    if (len > cap)
        return st.fail("an element of %llu bytes exceeds the %llu bytes that may be held",
                       static_cast<unsigned long long>(len), static_cast<unsigned long long>(cap));
    while (out->size() < len) {
        const uint8_t* p;
        size_t got = chunk(&p, static_cast<size_t>(len - out->size()));
        // With the status still ok, the source fell short of its stated length; otherwise the
        // failure already recorded stands.
        if (got == 0) return st.ok() ? st.fail("an element ended early") : false;
        roomHeld(out, len);
        out->append(reinterpret_cast<const char*>(p), got);
    }
    return true;
}

size_t IntegerElement::chunk(const uint8_t** p, size_t max) {
    size_t n = mLen - mPos;
    if (n > max) n = max;
    *p = reinterpret_cast<const uint8_t*>(mText) + mPos;
    mPos += n;
    return n;
}

}  // namespace dumpkit
