// URL text helpers; see url_text.h.
#include "core/url_text.h"

#include <string.h>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int url_decode(const char* src, char* dst, size_t dst_size) {
    if (dst_size == 0)
        return -1;
    size_t out = 0;
    for (const char* p = src; *p != '\0';) {
        char c = *p;
        int hi = -1, lo = -1;
        if (c == '%' && (hi = hex_value(p[1])) >= 0 && (lo = hex_value(p[2])) >= 0) {
            c = (char)(hi * 16 + lo);
            p += 3;
        } else {
            p++;
        }
        if (out + 1 >= dst_size) {
            dst[0] = '\0';
            return -1;
        }
        dst[out++] = c;
    }
    dst[out] = '\0';
    return (int)out;
}

std::string url_mask_password(const char* text) {
    if (text == nullptr)
        return std::string();
    std::string s(text);
    size_t at = s.rfind('@');
    if (at == std::string::npos)
        return s;
    size_t scheme = s.find("://");
    size_t start = (scheme != std::string::npos && scheme < at) ? scheme + 3 : 0;
    size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at)
        start = colon + 1;
    return s.substr(0, start) + "****" + s.substr(at);
}
