// Sticky outcome of one conversion (see rdb_status.h). RDB thread only.
#include "dumpkit/rdb_status.h"

#include <stdio.h>

namespace dumpkit {

bool ConvertStatus::fail(const char* fmt, ...) {
    if (mKind != Kind::Ok) return false;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    mKind = Kind::Failed;
    mText = buf;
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
