// Endpoint address record: URL grammar, versions, copies and comparison. Resolution and
// connections are in ServerAddrInfo_connect.cc.
#include "core/ServerAddrInfo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "infra/log.h"
#include "core/url_text.h"

namespace {

constexpr uint32_t VERSION_FIELD_MAX = 127;

// Port text of a URL: digits only, 1 to 65535.
bool port_from_text(const char* text, int32_t* port) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 65535)
        return false;
    *port = (int32_t)v;
    return true;
}

// Fields of one URL pattern, filled by sscanf; committed to the record only when all matched.
struct UrlFields {
    char service[50] = {};
    char user[50] = {};
    char password[300] = {};
    char domain[300] = {};
    char port[11] = {};
};

// Tries the plain-host form, then the bracketed-host form of one credentials layout. `plain`
// and `bracketed` take the fields in the order (service, [user], [password], domain, port).
bool match_pattern(const char* url, const char* plain, const char* bracketed, int withUser, int withPassword,
                   UrlFields* f) {
    const int want = 3 + withUser + withPassword;
    for (const char* fmt : {plain, bracketed}) {
        *f = UrlFields{};
        int got;
        if (withUser)
            got = sscanf(url, fmt, f->service, f->user, f->password, f->domain, f->port);
        else if (withPassword)
            got = sscanf(url, fmt, f->service, f->password, f->domain, f->port);
        else
            got = sscanf(url, fmt, f->service, f->domain, f->port);
        if (got == want)
            return true;
    }
    return false;
}

}  // namespace

uint32_t redis_version_make(uint32_t major, uint32_t minor, uint32_t patch) {
    if (major > VERSION_FIELD_MAX)
        major = VERSION_FIELD_MAX;
    if (minor > VERSION_FIELD_MAX)
        minor = VERSION_FIELD_MAX;
    if (patch > VERSION_FIELD_MAX)
        patch = VERSION_FIELD_MAX;
    return (((major << 7) + minor) << 7) + patch;
}

uint32_t redis_vession_from_string(const char* text, size_t len) {
    if (text == nullptr)
        return 0;
    const char* p = text + len;  // one past the next character to read
    uint32_t vals[3] = {0, 0, 0};
    int k = 0;
    while (k < 3) {
        if (p == text || p[-1] < '0' || p[-1] > '9') {
            BLOG_ERROR("version.. NOT SET val = %d, k = %d\n *lastChar = %c\n", 0, k, p == text ? 'X' : p[-1]);
            return 0;
        }
        uint64_t val = 0, mul = 1;
        while (p != text && p[-1] >= '0' && p[-1] <= '9') {
            p--;
            if (mul <= 1000000000ULL) {
                val += (uint64_t)(*p - '0') * mul;
                mul *= 10;
            } else if (*p != '0') {
                val = VERSION_FIELD_MAX + 1;  // more digits than any field can hold
            }
            BLOG_DEBUG("version.. val = %d, k = %d\n", (int)(val > VERSION_FIELD_MAX ? VERSION_FIELD_MAX : val), k);
        }
        vals[k++] = val > VERSION_FIELD_MAX ? VERSION_FIELD_MAX : (uint32_t)val;
        BLOG_DEBUG("version.. SET val = %d, k = %d\n *lastChar = %c\n", (int)vals[k - 1], k, p == text ? 'X' : p[-1]);
        if (k < 3) {
            if (p == text) {
                BLOG_ERROR("version.. NOT SET val = %d, k = %d\n *lastChar = %c\n", 0, k, 'X');
                return 0;
            }
            p--;  // the separator
        }
    }
    uint32_t v = redis_version_make(vals[2], vals[1], vals[0]);
    return v > 16383 ? v : 0;
}

ServerAddrInfo::ServerAddrInfo() {
    memset(domain, 0, sizeof(domain));
    memset(service, 0, sizeof(service));
    memset(user, 0, sizeof(user));
    memset(ip_addr, 0, sizeof(ip_addr));
    memset(psw, 0, sizeof(psw));
    memset(hslot_str, 0, sizeof(hslot_str));
    memset(replication_tls_sni, 0, sizeof(replication_tls_sni));
    memset(mNetAddr, 0, sizeof(mNetAddr));
    memset(mResolvedFor, 0, sizeof(mResolvedFor));
}

ServerAddrInfo::ServerAddrInfo(const ServerAddrInfo& other) : ServerAddrInfo() { copyFrom(other); }

ServerAddrInfo& ServerAddrInfo::operator=(const ServerAddrInfo& other) {
    if (this != &other) {
        releaseResolveResult();
        copyFrom(other);
    }
    return *this;
}

ServerAddrInfo::~ServerAddrInfo() { brontel_assert(!resolveResult); }

void ServerAddrInfo::copyFrom(const ServerAddrInfo& other) {
    memcpy(domain, other.domain, sizeof(domain));
    memcpy(service, other.service, sizeof(service));
    memcpy(user, other.user, sizeof(user));
    memcpy(ip_addr, other.ip_addr, sizeof(ip_addr));
    memcpy(psw, other.psw, sizeof(psw));
    port = other.port;
    memcpy(hslot_str, other.hslot_str, sizeof(hslot_str));
    uid = other.uid;
    compressionLevel = other.compressionLevel;
    ai_family = other.ai_family;
    pems = other.pems;
    memcpy(replication_tls_sni, other.replication_tls_sni, sizeof(replication_tls_sni));
    mDomainIsIP = other.mDomainIsIP;
    // A copy of a resolved address connects without asking the resolver again.
    mResolved = other.mResolved;
    memcpy(mResolvedFor, other.mResolvedFor, sizeof(mResolvedFor));
    memcpy(mNetAddr, other.mNetAddr, sizeof(mNetAddr));
    redis_version = 0;
    if (other.redis_version == 0 || setVersion(other.redis_version_str.c_str()) == 0) {
        redis_version_str.clear();
        redis_major_minor_version_str.clear();
    }
    resolveResult = nullptr;
    mCursor = nullptr;
}

bool ServerAddrInfo::isPeer() const { return strcmp(service, "peer") == 0; }

int ServerAddrInfo::parseUrl(const char* url) {
    if (url == nullptr)
        return 0;
    psw[0] = '\0';
    UrlFields f;
    bool ok;
    bool withUser = false, withPassword = false;
    if (strchr(url, '@') == nullptr) {
        ok = match_pattern(url, "%49[^:]://%299[^:]:%10[0-9]", "%49[^:]://[%299[^]]]:%10[0-9]", 0, 0, &f);
    } else if (strstr(url, "://:@") != nullptr) {
        withPassword = true;
        ok = match_pattern(url, "%49[^:]://:@%299[^:]:%10[0-9]", "%49[^:]://:@[%299[^]]]:%10[0-9]", 0, 0, &f);
    } else if (strstr(url, "://:") != nullptr) {
        withPassword = true;
        ok = match_pattern(url, "%49[^:]://:%299[^@]@%299[^:]:%10[0-9]", "%49[^:]://:%299[^@]@[%299[^]]]:%10[0-9]", 0,
                           1, &f);
    } else {
        withPassword = withUser = true;
        ok = match_pattern(url, "%49[^:]://%49[^:]:%299[^@]@%299[^:]:%10[0-9]",
                           "%49[^:]://%49[^:]:%299[^@]@[%299[^]]]:%10[0-9]", 1, 1, &f);
    }
    int32_t parsedPort = -1;
    if (!ok || !port_from_text(f.port, &parsedPort))
        return 0;
    char decoded[sizeof(psw)];
    decoded[0] = '\0';
    if (withPassword && url_decode(f.password, decoded, sizeof(decoded)) < 0)
        return 0;
    memcpy(service, f.service, sizeof(service));
    memcpy(domain, f.domain, sizeof(domain));
    if (withUser)
        memcpy(user, f.user, sizeof(user));
    memcpy(psw, decoded, sizeof(psw));
    port = parsedPort;
    return 1;
}

int ServerAddrInfo::setVersion(const char* text, size_t len) {
    uint32_t v = redis_vession_from_string(text, len);
    if (v == 0)
        return 0;
    char buf[64];
    snprintf(buf, sizeof(buf), "%u.%u", v >> 14, (v >> 7) & 127);
    redis_major_minor_version_str = buf;
    snprintf(buf, sizeof(buf), "%u.%u.%u", v >> 14, (v >> 7) & 127, v & 127);
    redis_version_str = buf;
    redis_version = v;
    return 1;
}

int ServerAddrInfo::setVersion(const char* text) {
    if (text == nullptr)
        return 0;
    return setVersion(text, strlen(text));
}

int ServerAddrInfo::compare(const ServerAddrInfo& other) const {
    int res = 0;
    BLOG_INFO("comparing: compareServerAddressInfo\n");
    if (strcmp(domain, other.domain) == 0 && port == other.port)
        BLOG_INFO("TEMP: same ? %s == %s\n", domain, other.domain);
    else
        res |= 1;
    if (compressionLevel != other.compressionLevel)
        res |= 2;
    if (pems.get() != other.pems.get())
        res |= 4;
    return res;
}
