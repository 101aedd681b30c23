// One endpoint of a RESP server (the destination, a source or a source shard): filled from a URL,
// resolved to a numeric address, connected to (blocking or asynchronously) and remembering the
// server's version. An address is used by one thread at a time; copies are independent except for
// the TLS file record, which they share read-only. Text fields are fixed-size arrays whose widths
// include the terminator; longer input is refused, never cut into a neighbouring field.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ossl_typ.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "core/SslConfig.h"
#include "core/connect_status.h"

struct redisContext;
struct redisAsyncContext;

// Packs a version: ((major << 7) + minor) << 7, plus patch. A field of 128 or more is taken as 127
// so that packed versions keep their order.
uint32_t redis_version_make(uint32_t major, uint32_t minor, uint32_t patch);
// The packed version from the last three numbers of `text` (first `len` bytes, no terminator
// needed), read from its end: "redis_version:6.0.20" gives 98324. 0 when the text does not end in
// three numbers or the major number is 0.
uint32_t redis_vession_from_string(const char* text, size_t len);

class ServerAddrInfo {
public:
    static constexpr int RESOLVE_TRIES = 10;

    ServerAddrInfo();
    ServerAddrInfo(const ServerAddrInfo& other);
    ServerAddrInfo& operator=(const ServerAddrInfo& other);
    ~ServerAddrInfo();

    // Reads scheme, optional user and password, host (IPv6 literals in brackets) and port from a
    // URL such as "redis://user:pass@host:6379". 1 parsed, 0 not; on 0 only `psw` has changed
    // (cleared).
    int parseUrl(const char* url);

    // Fills `ip_addr` and `ai_family`: a numeric IPv4 domain directly, any other through the
    // system resolver with up to 10 tries while it answers "try again" or "system error". 1
    // resolved, 0 not. Sleeps between tries: call it only where blocking is allowed. The address
    // then counts as resolved for its current `domain` (0: unresolved).
    int resolveDomain();
    // Resolution for connects made from an event loop: 1 at once when the address is resolved for
    // its current `domain` (by whoever set it up, start-up or reload, or by an earlier connect),
    // else resolveDomain(). So the resolver, which may block for seconds, is asked once per
    // address, not at every reconnect.
    int resolveIfNeeded();
    // Called after a connect to `ip_addr` failed: the next resolveIfNeeded asks the resolver
    // again, in case the name now points elsewhere.
    void forgetResolution() { mResolved = false; }
    // True when `ip_addr` holds the resolution of the current `domain`.
    bool isResolved() const;
    // Moves `ip_addr` to the next entry of a held resolver list; 0 when none is held (resolveDomain
    // never keeps one).
    int selectNextIP();

    // Takes the version from a text ending in "major.minor.patch"; 1 when it holds one, else 0
    // and nothing changes.
    int setVersion(const char* text, size_t len);
    int setVersion(const char* text);

    // Difference bits against `other`: 1 domain or port, 2 compression level, 4 TLS files.
    int compare(const ServerAddrInfo& other) const;

    // Blocking TCP connection to ip_addr:port with a connect time-out, up to `tries` attempts (TLS
    // with `sslCtx` when given). On CONNECT_OK `*ctx` (and `*ssl` with TLS) belong to the caller;
    // CONNECT_FAILED when every try failed, CONNECT_IO_ERROR for zero tries.
    connect_status_t connectRedisCtx(int connectTimeoutSecs, int tries, SSL_CTX* sslCtx, SSL** ssl,
                                     redisContext** ctx);
    // Starts an asynchronous TCP connection; the caller attaches `*actx` to its event loop, where
    // the connection completes. CONNECT_FAILED when no context can be made,
    // CONNECT_ENCRYPTION_REQUIRED when TLS cannot be started.
    connect_status_t connectRedisAyncCtx(int connectTimeoutSecs, SSL_CTX* sslCtx, SSL** ssl,
                                         redisAsyncContext** actx);

    bool hasTls() const { return pems != nullptr; }
    bool isPeer() const;

    char domain[300];
    char service[50];
    char user[50];
    char ip_addr[49];
    uint32_t addr32bit = 0;
    char psw[100];
    int32_t port = -1;
    char hslot_str[512];
    uint32_t uid = 0;
    uint32_t compressionLevel = 0;
    uint32_t redis_version = 0;
    std::string redis_version_str;
    std::string redis_major_minor_version_str;
    int32_t ai_family = 0;
    uint64_t used_memory = 0;
    std::shared_ptr<const SslConfig> pems;  // TLS files of a source; null = no TLS
    char replication_tls_sni[300];
    unsigned char mNetAddr[16];  // ip_addr in network byte order
    bool mDomainIsIP = true;     // the domain may still be a numeric IPv4 text

private:
    void copyFrom(const ServerAddrInfo& other);
    // The resolution itself (resolveDomain without the state).
    int lookUpDomain();
    void releaseResolveResult();

    addrinfo* resolveResult = nullptr;  // held only inside resolveDomain
    addrinfo* mCursor = nullptr;
    // Resolution state: `ip_addr`, `ai_family` and mNetAddr hold the answer for the domain text
    // mResolvedFor. Copied with the address; not part of its JSON form.
    bool mResolved = false;
    char mResolvedFor[300];
};

// The process's resolver functions. Tests replace them so that no name ever reaches DNS; the
// program keeps the defaults (getaddrinfo, freeaddrinfo, nanosleep). Set before any thread
// resolves, not while one does.
struct AddrResolverSeam {
    int (*getaddrinfo_fn)(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
    void (*freeaddrinfo_fn)(addrinfo* res);
    void (*sleep_nsecs_fn)(long nsecs);
};
// Installs `seam` and returns the functions it replaces.
AddrResolverSeam addr_resolver_seam_set(const AddrResolverSeam& seam);
AddrResolverSeam addr_resolver_seam_default();
