// SASL authentication of a source endpoint whose URL carries a user name, carried inside AUTH
// commands whose one argument begins "SASL:" (client side of Cyrus SASL, service
// "brontel_sasl", mechanism DIGEST-MD5; CRAM-MD5 only in testing mode and only blocking).
// One negotiator serves one exchange on one connection and is used by one thread: the blocking
// form runs on a `redisContext` in one call, the asynchronous form is driven by the connection's
// event loop one reply at a time. The library's process-wide state is set up once (`globalInit`)
// with mutex functions, so several threads may authenticate at the same time.
#pragma once

#include <hiredis/hiredis.h>
#include <sasl/sasl.h>
#include <stddef.h>
#include <stdint.h>

#include "core/connect_status.h"

class IAsyncRequestSender;
class ServerAddrInfo;

// Longest local host name the SASL library can work with.
constexpr size_t SASL_MAX_HOSTNAME_LEN = 63;

// Status of a failed `sasl_client_new`: CONNECT_HOSTNAME_TOO_LONG when the local host name could
// not be read (`hostname` null) or does not fit in 63 characters, else CONNECT_SASL_FAILED. Writes
// the matching crit line with the library result `res` and the system error `err`.
connect_status_t sasl_client_new_failure_status(int res, int err, const char* hostname);

class RedisSASLNegotiate {
public:
    // Results of `authenticateAsync` besides the connect_status_t failures it gives.
    enum { ASYNC_WAITING = 0, ASYNC_DONE = 1 };

    // `addr` (not owned) gives the credentials and the server name; it must outlive the negotiator.
    explicit RedisSASLNegotiate(const ServerAddrInfo* addr);
    ~RedisSASLNegotiate();
    RedisSASLNegotiate(const RedisSASLNegotiate&) = delete;
    RedisSASLNegotiate& operator=(const RedisSASLNegotiate&) = delete;

    // Registers the mutex functions and initialises the library's client side, once per process
    // (thread-safe). Returns 1.
    static int globalInit();

    // The whole exchange on a blocking context. CRAM-MD5 is accepted only when `testing` is set.
    connect_status_t authenticate(redisContext* ctx, bool testing);

    // One step of the exchange on an asynchronous connection: called with no reply right after the
    // connection is made, then with each reply. Returns ASYNC_WAITING (a request was sent),
    // ASYNC_DONE (authenticated), or CONNECT_SASL_FAILED, CONNECT_ENCRYPTION_REQUIRED,
    // CONNECT_HOSTNAME_TOO_LONG. The reply stays the caller's.
    int authenticateAsync(IAsyncRequestSender* conn, redisReply* reply);

    int step() const { return mStep; }

    // Library callbacks; the context is the negotiator (null in the process-wide registration).
    static int print_log(void* context, int level, const char* message);
    static int get_user(void* context, int id, const char** result, unsigned* len);
    static int get_psw(sasl_conn_t* conn, void* context, int id, sasl_secret_t** psecret);

private:
    // Makes mConn for the socket `fd`: CONNECT_OK or the creation failure's status.
    connect_status_t createConnection(int fd);
    void dispose();
    void freeSecret();
    connect_status_t blockingExchange(redisContext* ctx, bool testing);
    int asyncExchange(IAsyncRequestSender* conn, redisReply* reply);
    int asyncStart(IAsyncRequestSender* conn);
    int asyncMechList(IAsyncRequestSender* conn, redisReply* reply);
    int asyncChallenge(IAsyncRequestSender* conn, redisReply* reply);

    const ServerAddrInfo* mAddr;
    sasl_secret_t* mSecret = nullptr;
    sasl_callback_t* mCallbacks = nullptr;
    sasl_conn_t* mConn = nullptr;
    int32_t mStep = -1;
};
