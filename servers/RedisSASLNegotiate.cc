// SASL exchange inside AUTH "SASL:..." commands, blocking and asynchronous.
#include "servers/RedisSASLNegotiate.h"

#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "hiredis-wrapper/hiredis-utils.h"
#include "infra/log.h"
#include "servers/IAsyncRequestSender.h"
#include "servers/ReplyHolder.h"
#include "core/ServerAddrInfo.h"

namespace {

// DIGEST-MD5 hashes the service name into its response, so client and server have to agree on it.
const char kService[] = "brontel_sasl";
const char kDigestMd5[] = "DIGEST-MD5";
const char kCramMd5[] = "CRAM-MD5";
// Written out in the Redis protocol: two arguments, "AUTH" (4 bytes) and "SASL:mech_list" (5 + 9 =
// 14 bytes). Changing the text means changing its "$14" too.
const char kMechListReq[] = "*2\r\n$4\r\nAUTH\r\n$14\r\nSASL:mech_list\r\n";
constexpr size_t kMechListReqLen = sizeof(kMechListReq) - 1;
// Largest asynchronous response request (header, response bytes and the final CR LF).
constexpr size_t kAsyncReqMax = 8192;

// Erases a callback's signature to fit the one pointer type of sasl_callback_t. The library casts
// back according to the entry's id, so a function placed under the wrong id still compiles but is
// called with the wrong arguments.
template <typename F>
int (*as_sasl_proc(F* fn))(void) {
    // Cast through the generic function type so the compiler accepts the table's erased type.
    return reinterpret_cast<int (*)(void)>(reinterpret_cast<void (*)(void)>(fn));
}

// The process-wide callback table; each negotiator owns a copy whose contexts point at itself.
const sasl_callback_t kCallbacks[] = {
    {SASL_CB_LOG, as_sasl_proc(&RedisSASLNegotiate::print_log), nullptr},
    {SASL_CB_AUTHNAME, as_sasl_proc(&RedisSASLNegotiate::get_user), nullptr},
    {SASL_CB_USER, as_sasl_proc(&RedisSASLNegotiate::get_user), nullptr},
    {SASL_CB_PASS, as_sasl_proc(&RedisSASLNegotiate::get_psw), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};
// Counts the SASL_CB_LIST_END entry as well, so a copied table keeps its terminator.
constexpr size_t kCallbackCount = sizeof(kCallbacks) / sizeof(kCallbacks[0]);

// Gives null when memory runs out; the lock, unlock and free functions below accept that null.
void* sasl_mutex_alloc() {
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (m) pthread_mutex_init(m, nullptr);
    return m;
}
// The library expects 0 for success and -1 for failure, so positive pthread error codes are mapped
// to -1, and a null mutex counts as a failure.
int sasl_mutex_lock(void* m) { return m && pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)) == 0 ? 0 : -1; }
int sasl_mutex_unlock(void* m) {
    return m && pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)) == 0 ? 0 : -1;
}
void sasl_mutex_free(void* m) {
    if (!m) return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
    free(m);
}

std::once_flag g_saslInitOnce;

// Searches by length rather than as a C string, because reply data may hold zero bytes. A reply
// without text, such as an integer or nil, contains nothing.
bool reply_contains(const redisReply* r, const char* needle) {
    return r->str && memmem(r->str, r->len, needle, strlen(needle)) != nullptr;
}

// A refused mechanism list that says the server only talks TLS.
bool demands_encryption(const redisReply* r) {
    // Either phrase is enough, anywhere in the text and case-sensitive. The answer turns a general
    // SASL failure into CONNECT_ENCRYPTION_REQUIRED.
    return reply_contains(r, "replica_ssl") || reply_contains(r, "unencrypted connection is prohibited");
}

// "<numeric host>;<numeric port>" of one end of the socket; "unknown" parts when it cannot be read.
void endpoint_text(int fd, bool peer, char* out, size_t size) {
    // sockaddr_storage is large enough for IPv4 and IPv6 alike.
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    char host[NI_MAXHOST], port[NI_MAXSERV];
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The two calls report errors differently: the socket call through errno, getnameinfo through
    // its own code. Both end up as one text here.
    const char* why = nullptr;
    if (rc != 0) {
        why = strerror(errno);
    } else {
        rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), port, sizeof(port),
                         NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) why = gai_strerror(rc);
    }
    if (why) {
        BLOG_ERROR("getnameinfo: %s\n", why);
        snprintf(out, size, "unknown;unknown");
        return;
    }
    snprintf(out, size, "%s;%s", host, port);
}

}  // namespace

connect_status_t sasl_client_new_failure_status(int res, int err, const char* hostname) {
    // 63 characters pass and 64 do not. The null test has to come first, since strlen cannot take
    // null.
    if (!hostname || strlen(hostname) > SASL_MAX_HOSTNAME_LEN) {
        BLOG_CRIT("cannot create sasl client due to hostname being longer than %d chars. hostname: %s",
                  (int)SASL_MAX_HOSTNAME_LEN, hostname ? hostname : "");
        return CONNECT_HOSTNAME_TOO_LONG;
    }
    BLOG_CRIT("cannot create sasl_client. res: %d, errno: %d (%s)\n", res, err, strerror(err));
    return CONNECT_SASL_FAILED;
}

RedisSASLNegotiate::RedisSASLNegotiate(const ServerAddrInfo* addr) : mAddr(addr) {
    brontel_assert(addr);
    // A private copy is needed because the context differs per negotiator: get_user and get_psw
    // find their credentials through it, while the shared table stays constant and carries null
    // contexts.
    mCallbacks = new sasl_callback_t[kCallbackCount];
    for (size_t i = 0; i < kCallbackCount; ++i) {
        mCallbacks[i] = kCallbacks[i];
        if (mCallbacks[i].id != SASL_CB_LIST_END) mCallbacks[i].context = this;
    }
}

RedisSASLNegotiate::~RedisSASLNegotiate() {
    // The connection goes first: its mechanism may still point at the secret.
    dispose();
    freeSecret();
    // Deleted last, since a SASL connection refers to this table until it is disposed.
    delete[] mCallbacks;
}

int RedisSASLNegotiate::globalInit() {
    // Concurrent first callers wait here until the set-up has finished. A failed initialisation is
    // only logged and not repeated, as the once flag is then used up.
    std::call_once(g_saslInitOnce, [] {
        // The mutex functions must be in place before sasl_client_init, which may already create
        // mutexes through them.
        sasl_set_mutex(&sasl_mutex_alloc, &sasl_mutex_lock, &sasl_mutex_unlock, &sasl_mutex_free);
        int rc = sasl_client_init(kCallbacks);
        if (rc != SASL_OK) BLOG_ERROR("sasl_client_init failed: %s\n", sasl_errstring(rc, nullptr, nullptr));
    });
    return 1;
}

int RedisSASLNegotiate::print_log(void* context, int level, const char* message) {
    if (context) return SASL_FAIL;
    // Traces at the password level may carry the secret itself: they are never written.
    if (level >= SASL_LOG_PASS) return SASL_OK;
    // In the library's numbering, levels 1 to 3 (error, failure, warning) go to the error log; 0
    // and 4 to 6 go to the debug log.
    if (level >= SASL_LOG_ERR && level <= SASL_LOG_WARN)
        BLOG_ERROR("internal: SASL (severity %d): %s\n", level, message ? message : "");
    else
        BLOG_DEBUG("internal: SASL (severity %d): %s\n", level, message ? message : "");
    return SASL_OK;
}

// Serves both the authentication name and the authorization name, so the two are the same user.
// The result points into the address object, not at a copy, and stays usable only while that
// object and its user text do.
int RedisSASLNegotiate::get_user(void* context, int id, const char** result, unsigned* len) {
    (void)id;
    if (!context) {
        // No endpoint to take a name from: fail rather than answer a made-up user.
        BLOG_WARN("get_user context == NULL");
        return SASL_FAIL;
    }
    const ServerAddrInfo* addr = static_cast<RedisSASLNegotiate*>(context)->mAddr;
    *result = addr->user;
    if (len) *len = (unsigned)strlen(addr->user);
    BLOG_DEBUG("ASKED for user, res = : %.*s", (int)strlen(addr->user), addr->user);
    return SASL_OK;
}

// Builds the secret the library asks for during the exchange. The negotiator keeps ownership in
// mSecret, because the library goes on using the pointer after this call returns.
int RedisSASLNegotiate::get_psw(sasl_conn_t* conn, void* context, int id, sasl_secret_t** psecret) {
    (void)conn;
    (void)id;
    if (!context || !psecret) return SASL_BADPARAM;
    RedisSASLNegotiate* self = static_cast<RedisSASLNegotiate*>(context);
    size_t len = strlen(self->mAddr->psw);
    // The struct already ends in a one-byte data array, so adding `len` leaves room for the
    // terminating zero: an 8-character password uses data[0] to data[8].
    sasl_secret_t* secret = static_cast<sasl_secret_t*>(malloc(sizeof(sasl_secret_t) + len));
    if (!secret) return SASL_NOMEM;
    secret->len = len;
    memcpy(secret->data, self->mAddr->psw, len);
    secret->data[len] = '\0';
    // The previous secret is released only once the new one is complete, so a failed allocation
    // leaves the old one in place.
    self->freeSecret();
    self->mSecret = secret;
    *psecret = secret;
    return SASL_OK;
}

void RedisSASLNegotiate::freeSecret() {
    if (!mSecret) return;
    // explicit_bzero is used because a plain memset just before free may be optimised away,
    // leaving the password in the heap.
    explicit_bzero(mSecret->data, mSecret->len);
    free(mSecret);
    mSecret = nullptr;
}

// Can be called repeatedly, with or without a connection. The secret is left alone: it goes when
// get_psw replaces it or the negotiator is destroyed.
void RedisSASLNegotiate::dispose() {
    if (mConn) sasl_dispose(&mConn);
    mConn = nullptr;
}

connect_status_t RedisSASLNegotiate::createConnection(int fd) {
    // Any connection left from an earlier exchange is dropped first; otherwise sasl_client_new
    // would overwrite its only pointer.
    dispose();
    char local[NI_MAXHOST + NI_MAXSERV + 2], remote[NI_MAXHOST + NI_MAXSERV + 2];
    endpoint_text(fd, false, local, sizeof(local));
    endpoint_text(fd, true, remote, sizeof(remote));
    // The callbacks passed here are this negotiator's copy, so the library's requests for user and
    // password come back to this object.
    int rc = sasl_client_new(kService, mAddr->ip_addr, local, remote, mCallbacks, 0, &mConn);
    if (rc == SASL_OK) return CONNECT_OK;
    // Saved at once, because gethostname below may change errno before it is logged.
    int err = errno;
    mConn = nullptr;
    // Room for 64 characters and a zero. A 64-character name is thus read whole and rejected by
    // length, while a longer one either makes gethostname fail or fills the last byte, and is
    // passed on as null.
    char hostname[SASL_MAX_HOSTNAME_LEN + 2];
    memset(hostname, 0, sizeof(hostname));
    bool named = gethostname(hostname, sizeof(hostname)) == 0 && hostname[sizeof(hostname) - 1] == '\0';
    return sasl_client_new_failure_status(rc, err, named ? hostname : nullptr);
}

// The SASL connection is needed for the exchange alone, so it is disposed on success and failure
// alike. Commands sent afterwards use `ctx` directly.
connect_status_t RedisSASLNegotiate::authenticate(redisContext* ctx, bool testing) {
    globalInit();
    connect_status_t st = blockingExchange(ctx, testing);
    if (st != CONNECT_OK) BLOG_ERROR("SASL negotiation failed\n");
    dispose();
    return st;
}

connect_status_t RedisSASLNegotiate::blockingExchange(redisContext* ctx, bool testing) {
    // -1 means the mechanism list is still unanswered, also when the negotiator has run before.
    mStep = -1;
    connect_status_t st = createConnection(ctx->fd);
    if (st != CONNECT_OK) return st;

    if (!send_req(ctx, kMechListReq, kMechListReqLen, 0)) {
        BLOG_ERROR("RedisSASLNegotiate err while writing to socket\n");
        return CONNECT_SASL_FAILED;
    }
    BLOG_DEBUG("mech_list read response\n");
    ReplyHolder reply;
    void* r = nullptr;
    if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
        // The reply object belongs to the caller of redisGetReply, so it is freed on this path;
        // further down the holder takes it over.
        if (r) freeReplyObject(r);
        BLOG_ERROR("mech_list failed\n");
        return CONNECT_SASL_FAILED;
    }
    reply.reset(static_cast<redisReply*>(r));
    BLOG_DEBUG("OK mech_list\n");
    // The list is expected as a bulk string. Error and status replies carry text as well, and that
    // text decides whether missing encryption is reported.
    if (reply->type != REDIS_REPLY_STRING) {
        if (reply->str) {
            BLOG_ERROR("mech_list_request failed not a bulk '%.*s'\n", (int)reply->len, reply->str);
            return demands_encryption(reply.get()) ? CONNECT_ENCRYPTION_REQUIRED : CONNECT_SASL_FAILED;
        }
        BLOG_ERROR("mech_list_request failed not a bulk\n");
        return CONNECT_SASL_FAILED;
    }
    // The mechanism search would reject an empty list too; this check gives it a message of its
    // own.
    if (reply->len == 0) {
        BLOG_ERROR("mech_list_request returned an empty string \n");
        return CONNECT_SASL_FAILED;
    }

    // DIGEST-MD5 wins whenever it is offered, even in testing mode. CRAM-MD5 is looked for only
    // when `testing` is set and DIGEST-MD5 is absent.
    const char* mech = nullptr;
    if (reply_contains(reply.get(), kDigestMd5)) {
        mech = kDigestMd5;
    } else if (!testing) {
        BLOG_ERROR("server doesn't offer mandatory mech '%s'\n", kDigestMd5);
        return CONNECT_SASL_FAILED;
    } else if (reply_contains(reply.get(), kCramMd5)) {
        mech = kCramMd5;
    } else {
        BLOG_ERROR("server doesn't offer mandatory mechs '%s' or '%s'\n", kDigestMd5, kCramMd5);
        return CONNECT_SASL_FAILED;
    }

    const char* out = nullptr;
    unsigned outlen = 0;
    const char* chosen = nullptr;
    // Both SASL_OK and SASL_CONTINUE let the exchange go on: the client side may consider itself
    // finished while the server has yet to answer.
    int rc = sasl_client_start(mConn, mech, nullptr, &out, &outlen, &chosen);
    if (rc != SASL_OK && rc != SASL_CONTINUE) {
        BLOG_ERROR("failed in sasl_client_start\n");
        return CONNECT_SASL_FAILED;
    }
    // The mechanism list is answered: challenges are counted from here.
    mStep = 0;
    BLOG_DEBUG("chosenmech = %s\n", chosen);
    BLOG_DEBUG("sasl_client_start data len = %d\n", (int)outlen);

    char req[512];
    // The declared length covers the 5 bytes of "SASL:" plus the name: "DIGEST-MD5" has 10, giving
    // "$15". A wrong count would put the server's parser out of step.
    int n = snprintf(req, sizeof(req), "*2\r\n$4\r\nAUTH\r\n$%ld\r\nSASL:%s\r\n", (long)(strlen(chosen) + 5), chosen);
    brontel_assert(n > 0 && (size_t)n < sizeof(req));
    if (!send_req(ctx, req, (size_t)n, 0)) {
        BLOG_ERROR("ERROR in RedisSASLNegotiate while writing to socket\n");
        return CONNECT_SASL_FAILED;
    }
    r = nullptr;
    if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
        if (r) freeReplyObject(r);
        reply.clear();
        BLOG_ERROR("SASL authenticate failed\n");
        return CONNECT_IO_ERROR;
    }
    reply.reset(static_cast<redisReply*>(r));
    if (reply->type != REDIS_REPLY_STRING) {
        if (reply->str)
            BLOG_ERROR("mech_list_request failed not a bulk '%.*s'\n", (int)reply->len, reply->str);
        else
            BLOG_ERROR("SASL authenticate failed, not a bulk\n");
        return CONNECT_SASL_FAILED;
    }

    // Each bulk reply is a challenge: it is fed to the library, the response goes out, and the
    // next reply is read. The first reply of another type ends the loop and is judged below.
    while (reply->type == REDIS_REPLY_STRING) {
        ++mStep;
        BLOG_DEBUG("step = %d, bulk to process len = %d content = %.*s", mStep, (int)reply->len, (int)reply->len,
                   reply->str);
        // `out` points into memory of the SASL connection, so the response has to be sent before
        // the next library call or dispose.
        rc = sasl_client_step(mConn, reply->str, (unsigned)reply->len, nullptr, &out, &outlen);
        if (rc != SASL_OK && rc != SASL_CONTINUE) {
            BLOG_ERROR("error in sasl_client_step\n");
            return CONNECT_SASL_FAILED;
        }
        // Only the header goes through `req`. The response follows separately, so it may exceed
        // 512 bytes and contain zero bytes. With 200 response bytes the header declares 205.
        n = snprintf(req, sizeof(req), "*2\r\n$4\r\nAUTH\r\n$%d\r\nSASL:", (int)outlen + 5);
        brontel_assert(n > 0 && (size_t)n < sizeof(req));
        BLOG_DEBUG("sending request part 1 of length %d...\n", n);
        if (!send_req(ctx, req, (size_t)n, 0)) {
            BLOG_ERROR("in RedisSASLNegotiate while writing to socket\n");
            return CONNECT_IO_ERROR;
        }
        BLOG_DEBUG("sending request part 2 of length %d...\n", (int)outlen);
        // An empty response may come with a null pointer; the request then carries just the
        // "SASL:" prefix.
        if (!send_req(ctx, out ? out : "", outlen, 0)) {
            BLOG_ERROR("in RedisSASLNegotiate while writing to socket\n");
            return CONNECT_SASL_FAILED;
        }
        BLOG_DEBUG("sending request part 3 (cr nl)...\n");
        if (!send_req(ctx, "\r\n", 2, 0)) {
            BLOG_ERROR("ERROR in RedisSASLNegotiate while writing to socket\n");
            return CONNECT_SASL_FAILED;
        }
        // The challenge can be freed now that the library has consumed it. It also leaves the
        // holder empty should the next read fail.
        reply.clear();
        r = nullptr;
        if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
            if (r) freeReplyObject(r);
            BLOG_ERROR("SASL authenticate failed\n");
            return CONNECT_SASL_FAILED;
        }
        reply.reset(static_cast<redisReply*>(r));
    }

    if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    if (reply->type == REDIS_REPLY_ERROR) {
        if (reply->str)
            BLOG_ERROR("SASL negotiation failed '%.*s'\n", (int)reply->len, reply->str);
        else
            BLOG_ERROR("SASL negotiation failed\n");
        return CONNECT_SASL_FAILED;
    }
    // Only a status reply completes the exchange; anything else is not an acceptance.
    BLOG_ERROR("SASL negotiation unexpected reply type %d", reply->type);
    return CONNECT_SASL_FAILED;
}

// Failure codes share the return value with ASYNC_WAITING (0) and ASYNC_DONE (1), so they have to
// differ from both. The SASL connection outlives this call only while waiting: failures dispose it
// here, success in asyncChallenge.
int RedisSASLNegotiate::authenticateAsync(IAsyncRequestSender* conn, redisReply* reply) {
    globalInit();
    BLOG_DEBUG("RedisSASLNegotiate::authenticateAsync inReply = %p, mStep = %d", (void*)reply, mStep);
    int rc = asyncExchange(conn, reply);
    if (rc != ASYNC_WAITING && rc != ASYNC_DONE) {
        BLOG_ERROR("SASL negotiation failed\n");
        dispose();
    }
    return rc;
}

// The state is the reply plus mStep. No reply starts afresh and leaves mStep at -1; the mechanism
// list moves it to 0; the first challenge makes it 1, the second 2, until a status or an error
// ends the exchange.
int RedisSASLNegotiate::asyncExchange(IAsyncRequestSender* conn, redisReply* reply) {
    if (!reply) return asyncStart(conn);
    if (mStep < 0) return asyncMechList(conn, reply);
    return asyncChallenge(conn, reply);
}

// Sends the list request without waiting; its answer arrives in a later authenticateAsync call.
int RedisSASLNegotiate::asyncStart(IAsyncRequestSender* conn) {
    mStep = -1;
    connect_status_t st = createConnection(conn->getFd());
    if (st != CONNECT_OK) return st;
    if (conn->sendFormatted(kMechListReq, kMechListReqLen, nullptr) != REDIS_OK) {
        BLOG_ERROR("RedisSASLNegotiate err while writing to socket\n");
        return CONNECT_SASL_FAILED;
    }
    return ASYNC_WAITING;
}

int RedisSASLNegotiate::asyncMechList(IAsyncRequestSender* conn, redisReply* reply) {
    BLOG_DEBUG("mech_list read response\n");
    if (reply->type != REDIS_REPLY_STRING) {
        if (reply->str) {
            BLOG_ERROR("mech_list_request failed not a bulk '%.*s'\n", (int)reply->len, reply->str);
            return demands_encryption(reply) ? CONNECT_ENCRYPTION_REQUIRED : CONNECT_SASL_FAILED;
        }
        BLOG_ERROR("mech_list_request failed not a bulk\n");
        return CONNECT_SASL_FAILED;
    }
    // There is no CRAM-MD5 fallback in this form. An empty list also ends here, as it contains no
    // name.
    if (!reply_contains(reply, kDigestMd5)) {
        BLOG_ERROR("server doesn't offer mandatory mech '%s'\n", kDigestMd5);
        return CONNECT_SASL_FAILED;
    }
    const char* out = nullptr;
    unsigned outlen = 0;
    const char* chosen = nullptr;
    // Without a connection, for instance when a reply arrives after a failed step has disposed it,
    // this becomes an ordinary SASL failure instead of a null passed to the library.
    int rc = mConn ? sasl_client_start(mConn, kDigestMd5, nullptr, &out, &outlen, &chosen) : SASL_BADPARAM;
    if (rc != SASL_OK && rc != SASL_CONTINUE) {
        BLOG_ERROR("failed in sasl_client_start\n");
        return CONNECT_SASL_FAILED;
    }
    // From now on asyncExchange sends replies to asyncChallenge.
    mStep = 0;
    char req[64];
    int n = snprintf(req, sizeof(req), "*2\r\n$4\r\nAUTH\r\n$%ld\r\nSASL:%s\r\n", (long)(strlen(chosen) + 5), chosen);
    // The DIGEST-MD5 request takes 36 bytes, well within the 64.
    brontel_assert(n > 0 && (size_t)n < sizeof(req));
    if (conn->sendFormatted(req, (size_t)n, nullptr) != REDIS_OK) {
        BLOG_ERROR("RedisSASLNegotiate err while writing to socket\n");
        return CONNECT_SASL_FAILED;
    }
    return ASYNC_WAITING;
}

int RedisSASLNegotiate::asyncChallenge(IAsyncRequestSender* conn, redisReply* reply) {
    if (reply->type == REDIS_REPLY_STATUS) {
        // The library is finished with once the server accepts; step() keeps the last count.
        dispose();
        return ASYNC_DONE;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        BLOG_ERROR("SASL negotiation failed '%.*s'\n", (int)reply->len, reply->str ? reply->str : "");
        return CONNECT_SASL_FAILED;
    }
    if (reply->type != REDIS_REPLY_STRING) {
        BLOG_ERROR("SASL negotiation unexpected reply type %d", reply->type);
        return CONNECT_SASL_FAILED;
    }
    ++mStep;
    BLOG_DEBUG("step = %d, bulk to process len = %d content = %.*s", mStep, (int)reply->len, (int)reply->len,
               reply->str);
    const char* out = nullptr;
    unsigned outlen = 0;
    int rc = mConn ? sasl_client_step(mConn, reply->str, (unsigned)reply->len, nullptr, &out, &outlen)
                   : SASL_BADPARAM;
    if (rc != SASL_OK && rc != SASL_CONTINUE) {
        BLOG_ERROR("error in sasl_client_step\n");
        return CONNECT_SASL_FAILED;
    }
    // The request is assembled whole, since one sendFormatted call stands for one command with one
    // reply. Sending it in parts, as the blocking form does, would upset the matching of replies.
    char req[kAsyncReqMax];
    int n = snprintf(req, sizeof(req), "*2\r\n$4\r\nAUTH\r\n$%d\r\nSASL:", (int)outlen + 5);
    // Checked before copying, with 2 bytes counted for the final CR LF. A 200-byte response needs
    // 25 + 200 + 2 = 227 bytes; the largest that fits is 8164, with a 26-byte header.
    if (n < 0 || (size_t)n + outlen + 2 > sizeof(req)) {
        BLOG_ERROR("SASL response of %u bytes does not fit the request\n", outlen);
        return CONNECT_SASL_FAILED;
    }
    // `out` may be null when there is nothing to send, so the copy is skipped. The command then
    // ends in "$5", "SASL:" and CR LF.
    if (outlen) memcpy(req + n, out, outlen);
    memcpy(req + n + outlen, "\r\n", 2);
    if (conn->sendFormatted(req, (size_t)n + outlen + 2, nullptr) != REDIS_OK) {
        BLOG_ERROR("RedisSASLNegotiate err while writing to socket\n");
        return CONNECT_SASL_FAILED;
    }
    return ASYNC_WAITING;
}
