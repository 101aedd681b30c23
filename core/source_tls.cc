// TLS towards sources: OpenSSL set-up, source client contexts, the verification callback and its
// diagnostics, and per-connection objects. Contexts are built on the main thread; the callback and
// initSslObj run on whichever thread makes or drives a connection.
#include "core/source_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "infra/log.h"
#include "core/ServerAddrInfo.h"

namespace {

// Verification diagnostics go here: standard error, never closed with the stream. Made once on the
// main thread before any connection exists; read by verification callbacks on any thread.
std::atomic<BIO*> g_diagnostics{nullptr};

void ensure_diagnostic_stream() {
    if (g_diagnostics.load() != nullptr)
        return;
    BIO* bio = BIO_new_fp(stderr, BIO_NOCLOSE);
    BIO* expected = nullptr;
    if (bio != nullptr && !g_diagnostics.compare_exchange_strong(expected, bio))
        BIO_free(bio);
}

// Key files are read without a terminal: a key protected by a passphrase gets none and fails to
// load instead of prompting.
int refuse_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// Every queued OpenSSL error of this thread, oldest first, joined by "; "; the queue is emptied.
void take_tls_errors(char* buf, size_t size) {
    size_t used = 0;
    buf[0] = '\0';
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char one[256];
        ERR_error_string_n(e, one, sizeof(one));
        int n = snprintf(buf + used, size - used, "%s%s", used == 0 ? "" : "; ", one);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            used = size - 1;
            continue;  // keep draining the queue
        }
        used += static_cast<size_t>(n);
    }
    if (used == 0)
        snprintf(buf, size, "unknown error");
}

[[noreturn]] void fail_loading(SSL_CTX* ctx, const char* what) {
    char err[512];
    take_tls_errors(err, sizeof(err));
    fprintf(stderr, "error loading %s : %s\n", what, err);
    SSL_CTX_free(ctx);
    exit(EXIT_TLS_FILE);
}

void print_policy_nodes(BIO* bio, const char* name, const STACK_OF(X509_POLICY_NODE) * nodes) {
    BIO_printf(bio, "%s Policies:", name);
    if (nodes == nullptr) {
        BIO_puts(bio, " <empty>\n");
        return;
    }
    BIO_puts(bio, "\n");
    for (int i = 0; i < sk_X509_POLICY_NODE_num(nodes); i++)
        X509_POLICY_NODE_print(bio, sk_X509_POLICY_NODE_value(nodes, i), 2);
}

void print_policies(BIO* bio, X509_STORE_CTX* store) {
    const X509_POLICY_TREE* tree = X509_STORE_CTX_get0_policy_tree(store);
    BIO_printf(bio, "Require explicit Policy: %s\n", X509_STORE_CTX_get_explicit_policy(store) ? "True" : "False");
    print_policy_nodes(bio, "Authority", X509_policy_tree_get0_policies(tree));
    print_policy_nodes(bio, "User", X509_policy_tree_get0_user_policies(tree));
}

bool is_ip_literal(const char* name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

}  // namespace

void initOpenSSL() {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ensure_diagnostic_stream();
}

const char* sslLoadFiles(SSL_CTX* ctx, const SslConfig& files) {
    SSL_CTX_set_default_passwd_cb(ctx, refuse_passphrase);
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1)
        return "cert_file";
    // Also refuses a key that does not belong to the certificate.
    if (SSL_CTX_use_PrivateKey_file(ctx, files.keyfile.c_str(), SSL_FILETYPE_PEM) != 1)
        return "keyfile";
    if (SSL_CTX_load_verify_locations(ctx, files.caFile.c_str(), nullptr) != 1)
        return "caFile";
    return nullptr;
}

SSL_CTX* sslContextInit(const SslConfig& files) {
    fprintf(stderr, "sslContextInit with keyfile=%s, cert_file = %s, caFile = %s\n", files.keyfile.c_str(),
            files.cert_file.c_str(), files.caFile.c_str());
    ensure_diagnostic_stream();

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        int saved = errno;
        char err[256];
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_CRIT("cannot create ssl context. errno: %d (%s)\n", saved, err);
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    if (const char* failed = sslLoadFiles(ctx, files))
        fail_loading(ctx, failed);

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, sslVerifyCallback);
    return ctx;
}

int sslVerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
    BIO* bio = g_diagnostics.load();
    if (bio == nullptr)
        return preverify_ok;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int err = X509_STORE_CTX_get_error(store);

    if (err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && cert != nullptr) {
        BIO_puts(bio, "issuer= ");
        X509_NAME_print_ex(bio, X509_get_issuer_name(cert), 0, XN_FLAG_ONELINE);
        BIO_puts(bio, "\n");
    }
    if (err == X509_V_ERR_NO_EXPLICIT_POLICY || (err == X509_V_OK && preverify_ok == 2))
        print_policies(bio, store);
    if (preverify_ok > 0)
        BIO_printf(bio, "verify return:%d\n", preverify_ok);
    return preverify_ok;
}

SSL* initSslObj(const ServerAddrInfo& addr, SSL_CTX* ctx) {
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        BLOG_CRIT("could not create new SSL instance");
        ERR_clear_error();
        return nullptr;
    }
    const char* sni = addr.replication_tls_sni;
    if (sni[0] != '\0' && SSL_set_tlsext_host_name(ssl, sni) != 1) {
        BLOG_ERROR("could not set server name indication (sni: %s)", sni);
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }

    // The certificate must name the server this connection meant to reach; a certificate from the
    // right CA for another name is refused.
    const char* expected = sni[0] != '\0' ? sni : addr.domain;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = 0;
    if (expected[0] != '\0')
        ok = is_ip_literal(expected) ? X509_VERIFY_PARAM_set1_ip_asc(param, expected)
                                     : X509_VERIFY_PARAM_set1_host(param, expected, 0);
    if (ok != 1) {
        BLOG_ERROR("could not set the server name to verify (name: '%s')", expected);
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}
