// Source connection hand-shake. Runs on the user's thread.
#include "servers/AsyncSrcRedisWrapper.h"

#include <openssl/ssl.h>
#include <string.h>

#include <string>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "servers/RedisSASLNegotiate.h"
#include "core/ServerAddrInfo.h"

// Connects to the source, optionally over TLS, and takes the connection through authentication,
// naming and, for an address with hslot_str set, shard binding. The password and user fields of
// the address choose between no authentication, AUTH and a SASL exchange that may span several
// replies. onReply advances the steps by mState. The address is used through the caller's pointer,
// not copied, so it must outlive the wrapper, and a resolution dropped here after a failed connect
// is dropped for its other users too.
AsyncSrcRedisWrapper::AsyncSrcRedisWrapper(AsyncRedisUser* user, uint32_t id, const char* name,
                                           ServerAddrInfo* addr, event_base* base, SSL_CTX* sslCtx)
    : AsyncRedisWrapper(user, id, name, base), mAddr(addr), mSslCtx(sslCtx) {
    brontel_assert(addr != nullptr);
}

AsyncSrcRedisWrapper::~AsyncSrcRedisWrapper() {
    disposeSasl();
    deleteContext();
}

// Resetting the pointer makes a repeated call harmless, such as the destructor's after a finished
// negotiation.
void AsyncSrcRedisWrapper::disposeSasl() {
    delete mSasl;
    mSasl = nullptr;
}

connect_status_t AsyncSrcRedisWrapper::internal_connect() {
    // Runs on the user's loop: the address resolved at set-up (or at an earlier connect) is
    // reused, and resolved again only after a connect to it failed.
    if (mAddr->resolveIfNeeded() != 1) {
        BLOG_ERROR("%s, cannot resolve src domain: '%s'", mName.c_str(), mAddr->domain);
        return CONNECT_RESOLVE_FAILED;
    }
    SSL* ssl = nullptr;
    connect_status_t st = mAddr->connectRedisAyncCtx(CONNECT_TIMEOUT_SECS, mSslCtx, &ssl, &mAsyncCTX);
    if (st != CONNECT_OK) {
        // Clears whatever the failed call left there, so the destructor does not take it for a
        // held context.
        mAsyncCTX = nullptr;
        // Other failures keep the resolved address; only a failed connect suggests that the
        // address itself has gone stale.
        if (st == CONNECT_FAILED)
            mAddr->forgetResolution();
        BLOG_ERROR("%s: could not create secure connection to source", mName.c_str());
        return st;
    }
    // Kept only so that onDisconnect can ask how far the TLS hand-shake got; it is not freed by
    // the wrapper.
    mSsl = ssl;
    return CONNECT_OK;
}

// Separates a TLS hand-shake that never finished from the loss of a working connection. The first
// goes to on_error as CONNECT_ENCRYPTION_REQUIRED; a plain connection, a finished hand-shake or a
// clean close goes to on_disconnect through the base.
void AsyncSrcRedisWrapper::onDisconnect(int status) {
    SSL* ssl = mSsl;
    mSsl = nullptr;
    // The context (and its TLS object) is released by hiredis only after this callback.
    if (ssl != nullptr && status != REDIS_OK && SSL_is_init_finished(ssl) == 0) {
        long verify = SSL_get_verify_result(ssl);
        // A failed certificate check gives the more precise text, so it is preferred to hiredis's
        // own error. This must run before detach(), which drops the context holding errstr.
        BLOG_ERROR("%s: could not create secure connection to source. Error: %s", mName.c_str(),
                   verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                       : (mAsyncCTX != nullptr ? mAsyncCTX->errstr : ""));
        mState = AW_DISCONNECTED;
        detach();
        mUser->on_error(this, CONNECT_ENCRYPTION_REQUIRED);
        return;
    }
    AsyncRedisWrapper::onDisconnect(status);
}

bool AsyncSrcRedisWrapper::sendBindToShard() {
    mState = AW_BIND;
    // The whole of hslot_str is sent as one argument of replconf; a 12-byte string is announced as
    // $12.
    size_t n = strnlen(mAddr->hslot_str, sizeof(mAddr->hslot_str));
    std::string req = "*2\r\n$8\r\nreplconf\r\n$";
    req += std::to_string(n);
    req += "\r\n";
    req.append(mAddr->hslot_str, n);
    req += "\r\n";
    return stepSent("specific shard binding", sendFormatted(req.data(), req.size(), nullptr));
}

// Handles the outcome of one negotiation round: waiting leaves mState at AW_SASL for the next
// reply, done moves on to CLIENT SETNAME, and any other value is handed to the user unchanged as a
// connect status.
bool AsyncSrcRedisWrapper::onSaslResult(int result) {
    if (result == RedisSASLNegotiate::ASYNC_WAITING)
        return true;
    if (result == RedisSASLNegotiate::ASYNC_DONE) {
        disposeSasl();
        return sendClientSetName(AW_SETNAME);
    }
    mUser->on_error(this, static_cast<connect_status_t>(result));
    return false;
}

bool AsyncSrcRedisWrapper::onConnect(int status) {
    // Before the base reports the failure: the user may delete the wrapper there.
    if (status != REDIS_OK)
        mAddr->forgetResolution();
    if (!AsyncRedisWrapper::onConnect(status))
        return false;
    // The password decides first: without one, nothing is authenticated even if a user is set. A
    // password alone means AUTH, and both together mean SASL.
    if (mAddr->psw[0] == '\0')
        return sendClientSetName(AW_SETNAME);
    if (mAddr->user[0] == '\0')
        return sendAuth(mAddr->psw);
    mState = AW_SASL;
    mSasl = new RedisSASLNegotiate(mAddr);
    if (GlobalCTX::st_config != nullptr && GlobalCTX::st_config->testing) {
        disposeSasl();
        return sendClientSetName(AW_SETNAME);
    }
    // The null reply starts the exchange; later rounds pass the server's answer from onReply.
    return onSaslResult(mSasl->authenticateAsync(this, nullptr));
}

void AsyncSrcRedisWrapper::onReply(redisReply* reply, void* priv) {
    BLOG_DEBUG("temp AsyncRedisWrapper::onReply (%s) mState = %d", mName.c_str(), mState);
    if (ignoreNullReply(reply, LVL_WARN))
        return;
    switch (mState) {
    case AW_READY:
        mUser->on_reply(this, reply, priv);
        return;
    case AW_AUTH:
        onAuthReply(reply);
        return;
    case AW_SASL:
        if (mSasl != nullptr)
            onSaslResult(mSasl->authenticateAsync(this, reply));
        return;
    // With hslot_str empty the connection is ready now. Otherwise binding follows, then a second
    // CLIENT SETNAME under AW_SETNAME_SHARD, whose reply leads to ready and not back to binding.
    case AW_SETNAME:
        if (reply->type != REDIS_REPLY_STATUS)
            failStep("client setname", reply);
        else if (mAddr->hslot_str[0] != '\0')
            sendBindToShard();
        else
            becomeReady();
        return;
    case AW_BIND:
        if (reply->type != REDIS_REPLY_STATUS)
            failStep("specific shard binding", reply);
        else
            sendClientSetName(AW_SETNAME_SHARD);
        return;
    case AW_SETNAME_SHARD:
        if (reply->type != REDIS_REPLY_STATUS)
            failStep("client setname (shard)", reply);
        else
            becomeReady();
        return;
    default:
        return;  // not part of this hand-shake
    }
}
