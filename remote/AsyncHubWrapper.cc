// Hub connection endpoint. Runs on the user's thread.
#include "remote/AsyncHubWrapper.h"

#include "infra/log.h"

// Opens the hub's TCP connection with non-blocking hiredis, leaving in mAsyncCTX a context whose
// connect may still be in progress.
AsyncHubWrapper::AsyncHubWrapper(AsyncRedisUser* user, uint32_t id, const char* name, event_base* base, int port)
    : AsyncCcsWrapper(user, id, name, base), mPort(port) {}

connect_status_t AsyncHubWrapper::internal_connect() {
    const int port = mPort;
    BLOG_INFO("Connecting %s to port %d", mName.c_str(), port);
    redisOptions options{};
    REDIS_OPTIONS_SET_TCP(&options, HUB_HOST, port);
    redisAsyncContext* ac = connectWithOptions(&options);
    if (ac == nullptr || ac->err != 0) {
        // hiredis can return a context that carries an error, so it is freed here before the
        // failure is reported.
        if (ac != nullptr)
            redisAsyncFree(ac);
        BLOG_ERROR("%s fail to create redis context for hub\n", mName.c_str());
        return CONNECT_FAILED;
    }
    mAsyncCTX = ac;
    return CONNECT_OK;
}
