// Endpoint address: name resolution with retries and the blocking and asynchronous connects.
// Runs on the thread that owns the address; resolution and the blocking connect block it.
#include <arpa/inet.h>
#include <errno.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "infra/log.h"
#include "core/ServerAddrInfo.h"
#include "core/source_tls.h"

namespace {

void sleep_nsecs_default(long nsecs) {
    timespec ts{nsecs / 1000000000L, nsecs % 1000000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

AddrResolverSeam g_resolver = {::getaddrinfo, ::freeaddrinfo, sleep_nsecs_default};

// Starts TLS on a freshly connected blocking context. The handshake runs on the blocking socket
// with the connect time-out as its limit for every read and write, so a server that accepts and
// stays silent cannot hold the thread; the socket's own time-outs are restored afterwards. On
// failure the TLS object is freed here (hiredis takes it over only on success) and the caller
// frees the connection.
bool start_tls_blocking(const ServerAddrInfo& addr, redisContext* c, SSL_CTX* sslCtx, int timeoutSecs, SSL** ssl) {
    SSL* obj = initSslObj(addr, sslCtx);
    if (obj == nullptr) {
        BLOG_CRIT("%s:%d Couldn't create new SSL instance", addr.ip_addr, addr.port);
        return false;
    }
    timeval savedRcv{0, 0}, savedSnd{0, 0};
    socklen_t rcvLen = sizeof(savedRcv), sndLen = sizeof(savedSnd);
    timeval limit{timeoutSecs, 0};
    if (getsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &savedRcv, &rcvLen) != 0 ||
        getsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &savedSnd, &sndLen) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
        char err[100];
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_ERROR("could not create secure connection to source. Error: %s", err);
        SSL_free(obj);
        return false;
    }
    errno = 0;
    int rc = redisInitiateSSL(c, obj);
    bool timedOut = rc != REDIS_OK && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &savedRcv, sizeof(savedRcv)) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &savedSnd, sizeof(savedSnd)) != 0) {
        BLOG_WARN("%s:%d could not restore the socket time-outs after the TLS handshake", addr.ip_addr, addr.port);
    }
    if (rc != REDIS_OK) {
        BLOG_ERROR("could not create secure connection to source. Error: %s",
                   timedOut ? "TLS handshake timed out" : c->errstr);
        SSL_free(obj);
        return false;
    }
    *ssl = obj;
    return true;
}

// Starts TLS on an asynchronous context before it is attached to a loop; the handshake completes
// on the loop with the connection. On failure the TLS object is freed here and the caller frees
// the context.
bool start_tls_async(const ServerAddrInfo& addr, redisAsyncContext* ac, SSL_CTX* sslCtx, SSL** ssl) {
    SSL* obj = initSslObj(addr, sslCtx);
    if (obj == nullptr) {
        BLOG_CRIT("%s:%d Couldn't create new SSL instance", addr.ip_addr, addr.port);
        return false;
    }
    if (redisInitiateSSL(&ac->c, obj) != REDIS_OK) {
        BLOG_ERROR("could not create secure connection to source. Error: %s", ac->c.errstr);
        SSL_free(obj);
        return false;
    }
    *ssl = obj;
    return true;
}

}  // namespace

AddrResolverSeam addr_resolver_seam_default() { return {::getaddrinfo, ::freeaddrinfo, sleep_nsecs_default}; }

AddrResolverSeam addr_resolver_seam_set(const AddrResolverSeam& seam) {
    AddrResolverSeam old = g_resolver;
    g_resolver = seam;
    return old;
}

void ServerAddrInfo::releaseResolveResult() {
    if (resolveResult != nullptr)
        g_resolver.freeaddrinfo_fn(resolveResult);
    resolveResult = nullptr;
    mCursor = nullptr;
}

bool ServerAddrInfo::isResolved() const {
    return mResolved && strncmp(mResolvedFor, domain, sizeof(domain)) == 0;
}

int ServerAddrInfo::resolveIfNeeded() { return isResolved() ? 1 : resolveDomain(); }

int ServerAddrInfo::resolveDomain() {
    int rc = lookUpDomain();
    mResolved = rc == 1;
    if (mResolved)
        memcpy(mResolvedFor, domain, sizeof(mResolvedFor));
    return rc;
}

int ServerAddrInfo::lookUpDomain() {
    if (strnlen(domain, sizeof(domain)) > 49) {
        mDomainIsIP = false;
    } else if (mDomainIsIP) {
        bool numeric = true;
        for (const char* p = domain; *p != '\0'; p++) {
            if ((*p < '0' || *p > '9') && *p != '.') {
                numeric = false;
                break;
            }
        }
        if (numeric) {
            // At most 49 characters here; the field holds 48, and no IPv4 text is that long.
            size_t n = strnlen(domain, sizeof(ip_addr) - 1);
            memcpy(ip_addr, domain, n);
            ip_addr[n] = '\0';
            ai_family = AF_INET;
            return 1;
        }
        mDomainIsIP = false;
    }

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    bool resolved = false;
    for (int try_no = 1; try_no <= RESOLVE_TRIES; try_no++) {
        addrinfo* res = nullptr;
        int rc = g_resolver.getaddrinfo_fn(domain, nullptr, &hints, &res);
        if (rc == 0) {
            resolveResult = res;
            resolved = true;
            break;
        }
        char err[100];
        if (rc == EAI_SYSTEM)
            convert_errno_to_strerr(err, sizeof(err));
        else
            snprintf(err, sizeof(err), "%s", gai_strerror(rc));
        BLOG_ERROR("error in resolveDomain '%s', getaddrinfo: %s", domain, err);
        if (res != nullptr)
            g_resolver.freeaddrinfo_fn(res);
        if (rc != EAI_AGAIN && rc != EAI_SYSTEM) {
            BLOG_ERROR("we won't retry resolving the dns '%s' if the error is not EAI_AGAIN or EAI_SYSTEM.", domain);
            return 0;
        }
        BLOG_WARN("failed to resolve domain '%s' (try_no = %d out of %d)", domain, try_no, RESOLVE_TRIES);
        g_resolver.sleep_nsecs_fn(100000000L + random() % 400000000L);
    }
    if (!resolved) {
        BLOG_ERROR("failed to resolve domain '%s', give up after %d retries\n", domain, RESOLVE_TRIES);
        return 0;
    }

    for (mCursor = resolveResult; mCursor != nullptr; mCursor = mCursor->ai_next) {
        if (selectNextIP() == 1)
            return 1;
    }
    BLOG_WARN("problem resolving %s\n", domain);
    releaseResolveResult();
    return 0;
}

// Takes the entry at the cursor (resolveDomain walks it over the list): on a usable address the
// list is released and 1 returned; 0 leaves the list held for the next entry.
int ServerAddrInfo::selectNextIP() {
    if (resolveResult == nullptr || mCursor == nullptr)
        return 0;
    const addrinfo* ai = mCursor;
    const void* src = nullptr;
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr)
        src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr)
        src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (src == nullptr || inet_ntop(ai->ai_family, src, ip_addr, sizeof(ip_addr)) == nullptr) {
        snprintf(ip_addr, sizeof(ip_addr), "Unknown AF");
        BLOG_WARN("get_ip_str failed for %s\n", domain);
        return 0;
    }
    BLOG_DEBUG("in get_ip_str, s = %s", ip_addr);
    ai_family = ai->ai_family;
    if (inet_pton(ai_family, ip_addr, mNetAddr) == 1) {
        BLOG_DEBUG("inet_pton succeded for %s\n", ip_addr);
        releaseResolveResult();
        return 1;
    }
    BLOG_WARN("inet_pton failed for %s\n", ip_addr);
    return 0;
}

connect_status_t ServerAddrInfo::connectRedisCtx(int connectTimeoutSecs, int tries, SSL_CTX* sslCtx, SSL** ssl,
                                                 redisContext** ctx) {
    if (tries <= 0)
        return CONNECT_IO_ERROR;
    timeval tv{connectTimeoutSecs, 0};
    redisContext* c = nullptr;
    SSL* sslObj = nullptr;
    for (int try_no = 1; try_no <= tries; try_no++) {
        c = redisConnectWithTimeout(ip_addr, port, tv);
        // Nothing else touches the connection before its TCP connect is known to have succeeded.
        if (c != nullptr && c->err == 0 && (c->flags & REDIS_CONNECTED) != 0) {
            if (sslCtx == nullptr || start_tls_blocking(*this, c, sslCtx, connectTimeoutSecs, &sslObj))
                break;
        } else {
            BLOG_WARN("ServerAddrInfo::connectRedisCtx : failed to connect (non-final) %s:%d domain '%s'\n", ip_addr,
                      port, domain);
        }
        if (c != nullptr)
            redisFree(c);
        c = nullptr;
        BLOG_WARN("ServerAddrInfo::connectRedisCtx : failed to connect (try_no = %d out of %d) %s:%d domain = '%s'\n",
                  try_no, tries, ip_addr, port, domain);
        if (!mDomainIsIP && try_no < tries)
            resolveDomain();
    }
    if (c == nullptr) {
        forgetResolution();
        return CONNECT_FAILED;
    }
    BLOG_INFO("ServerAddrInfo::connectRedisCtx : connected to %s:%d domain '%s'\n", ip_addr, port, domain);
    if (redisEnableKeepAlive(c) != REDIS_OK)
        BLOG_ERROR("setting KeepAlive to context failed");
    *ctx = c;
    if (ssl != nullptr)
        *ssl = sslObj;
    return CONNECT_OK;
}

connect_status_t ServerAddrInfo::connectRedisAyncCtx(int connectTimeoutSecs, SSL_CTX* sslCtx, SSL** ssl,
                                                     redisAsyncContext** actx) {
    redisOptions options;
    memset(&options, 0, sizeof(options));
    REDIS_OPTIONS_SET_TCP(&options, ip_addr, port);
    timeval tv{connectTimeoutSecs, 0};
    options.connect_timeout = &tv;  // copied by hiredis
    redisAsyncContext* ac = redisAsyncConnectWithOptions(&options);
    if (ac == nullptr || ac->err != 0) {
        BLOG_ERROR("can not connect a new redis context to source %s:%d", domain, port);
        if (ac != nullptr)
            redisAsyncFree(ac);
        return CONNECT_FAILED;
    }
    SSL* sslObj = nullptr;
    if (sslCtx != nullptr && !start_tls_async(*this, ac, sslCtx, &sslObj)) {
        redisAsyncFree(ac);
        return CONNECT_ENCRYPTION_REQUIRED;
    }
    *actx = ac;
    if (ssl != nullptr)
        *ssl = sslObj;
    return CONNECT_OK;
}
