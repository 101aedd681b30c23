// TLS towards sources: process-wide OpenSSL set-up, the client context of one source (certificate,
// key, CA, peer verification) and the connection object of one connection (server name indication
// and the name the server's certificate must carry). Contexts are made on the main thread while the
// configuration is read; connection objects are made from them on any thread. The destination and
// the configuration store never use TLS.
#pragma once

#include <openssl/ossl_typ.h>
#include <openssl/x509.h>

#include "core/SslConfig.h"

class ServerAddrInfo;

// Exit code of the process when a TLS key, certificate or CA file cannot be loaded.
constexpr int EXIT_TLS_FILE = 2;

// Loads the SSL and crypto libraries with their error strings and opens the verification
// diagnostic stream on standard error. Start-up, before the configuration is read.
void initOpenSSL();

// A client context for the files of `files`: client certificate and key, `caFile` to verify the
// server, SSLv3 refused, peer verification through sslVerifyCallback. Null when no context can be
// made. A file that cannot be loaded (a key protected by a passphrase included: nothing prompts)
// ends the process with EXIT_TLS_FILE. The caller owns the result (SSL_CTX_free).
SSL_CTX* sslContextInit(const SslConfig& files);

// Loads the certificate (chain), the key and the CA of `files` into `ctx`, in that order, with
// passphrase prompts refused. Returns the name of the first file that failed ("cert_file",
// "keyfile", "caFile"; the OpenSSL errors stay queued) or null when all three loaded.
const char* sslLoadFiles(SSL_CTX* ctx, const SslConfig& files);

// OpenSSL's verification callback: returns the library's own verdict (nothing failed is let
// through) and writes diagnostics on the diagnostic stream. Any thread.
int sslVerifyCallback(int preverify_ok, X509_STORE_CTX* store);

// A connection object from `ctx` for a connection to `addr`: sends `replication_tls_sni` as the
// server name when it is set, and requires the server's certificate to name `replication_tls_sni`,
// or else the address's domain (an IP address through the certificate's IP entries). Null (logged)
// on failure. The caller owns the result until hiredis takes it over. Any thread.
SSL* initSslObj(const ServerAddrInfo& addr, SSL_CTX* ctx);
