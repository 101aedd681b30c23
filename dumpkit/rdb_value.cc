// Shared parts of the value decoders (see rdb_value.h). RDB thread only.
#include "dumpkit/rdb_value.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>

namespace dumpkit {

// The offset is where the input stands now, which can lie past the faulty bytes; recordStart gives
// the record's beginning.
bool ValueContext::corrupt(const char* what) const {
    return st.fail("snapshot corrupt at offset %llu (record at %llu, key '%s'): %s",
                   static_cast<unsigned long long>(in.offset()), static_cast<unsigned long long>(recordStart),
                   printableKey(out.key()).c_str(), what);
}

bool ValueContext::cannot(const char* what) const {
    const ConvertOptions& o = out.options();
    return st.fail("key '%s' holds %s, which destination version %u.%u cannot hold", printableKey(out.key()).c_str(),
                   what, o.major, o.minor);
}

// Call right after zsetMember(): zsetScore() sends the score with the member the writer still
// holds.
bool zsetScoreEntry(ValueContext& v, Element& e, std::string& scratch) {
    int64_t iv;
    if (e.storedInteger(&iv)) return v.out.zsetScore(static_cast<double>(iv));
    if (!e.readAll(&scratch, 64, v.st)) return false;
    char* end;
    double d = strtod(scratch.c_str(), &end);
    // strtod stops early on "1.5x" or at an embedded NUL, so end misses the text's end. It skips
    // leading blanks and accepts "nan", hence the separate tests; infinities pass.
    if (scratch.empty() || end != scratch.c_str() + scratch.size() || isspace(static_cast<unsigned char>(scratch[0])) ||
        isnan(d))
        return v.corrupt("a sorted set score is not a number");
    // The stored text is sent, not d, so no digits change.
    return v.out.zsetScore(scratch.data(), scratch.size());
}

}  // namespace dumpkit
