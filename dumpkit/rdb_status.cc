// Sticky outcome of one conversion (see rdb_status.h). RDB thread only.
#include "dumpkit/rdb_status.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace dumpkit {

namespace {

// Own failure texts carry names from the snapshot (keys, groups, modules). Downstream, an error
// text that holds one of these words (any case) is taken for that condition of the destination
// (cross-slot, out of memory, invalid bulk length, bad data format), some of which end the
// process; so where one appears, its first letter is written as \xNN and the text stays a
// general error.
void defuse(std::string& text) {
    static const char* const words[] = {"crossslot", "oom", "invalid bulk length", "bad data format"};
    for (const char* w : words) {
        size_t n = strlen(w);
        for (size_t i = 0; i + n <= text.size();) {
            if (strncasecmp(text.data() + i, w, n) != 0) {
                ++i;
                continue;
            }
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", static_cast<unsigned char>(text[i]));
            text.replace(i, 1, esc);
            i += strlen(esc);
        }
    }
}

}  // namespace

bool ConvertStatus::fail(const char* fmt, ...) {
    if (mKind != Kind::Ok) return false;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    mKind = Kind::Failed;
    mText = buf;
    defuse(mText);
    return false;
}

bool ConvertStatus::destError(const char* text, size_t len) {
    if (mKind != Kind::Ok) return false;
    mKind = Kind::DestError;
    mText.assign(text, len);
    return false;
}

bool ConvertStatus::pollCancel() {
    if (mKind == Kind::Ok && mCancelled && mCancelled(mCtx)) mKind = Kind::Cancelled;
    return mKind == Kind::Ok;
}

bool ConvertStatus::hold() {
    if (mKind == Kind::Ok) mKind = Kind::Held;
    return false;
}

bool ConvertStatus::resume() {
    if (mKind != Kind::Held) return false;
    mKind = Kind::Ok;
    return true;
}

std::string printableKey(const std::string& key) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    size_t n = key.size() < 64 ? key.size() : 64;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (key.size() > n) out += "...";
    return out;
}

}  // namespace dumpkit
