// Connection keeping of the hub users. Runs on the thread of mEventBase.
#include "remote/RemoteAsyncUser.h"

#include <utility>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "remote/AsyncHubWrapper.h"
#include "servers/AsyncCcsWrapper.h"

namespace {

// The kind handed to every hub connection (users tell their wrappers apart by it).
constexpr uint32_t kHubWrapperKind = 0;

}  // namespace

RemoteAsyncUser::RemoteAsyncUser(event_base* base, std::string name, int32_t hubPort)
    : mEventBase(base), mName(std::move(name)), mHubPort(hubPort) {}

int32_t remote_configured_hub_port() {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    return cfg != nullptr ? cfg->syncer_hub_port : -1;
}

RemoteAsyncUser::~RemoteAsyncUser() = default;  // the wrapper's destructor frees its context

void RemoteAsyncUser::on_error(AsyncRedisWrapper* wrapper, connect_status_t) {
    // Without this a connection whose SETNAME or password step failed would stay in its
    // hand-shake state, which ConditionalConnect keeps as "connecting", for ever.
    if (wrapper->getState() != AW_AUTH_REFUSED)
        wrapper->deleteContext();
}

void RemoteAsyncUser::on_ready(AsyncRedisWrapper*) {}

void RemoteAsyncUser::on_disconnect(AsyncRedisWrapper*, int) {
    BLOG_ERROR("Disconnect %s\n", mName.c_str());
    mWrapper.reset();
}

void RemoteAsyncUser::ConditionalConnect() { connectAsync(); }

RemoteAsyncUser::ConnectStep RemoteAsyncUser::connectAsync() {
    if (mWrapper) {
        uint32_t state = mWrapper->getState();
        if (state != AW_DISCONNECTED && state != AW_AUTH_REFUSED)
            return ConnectStep::KEPT;
        BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR, "calls:%ld(%ld) wrapper is disconnected or erroneous, resetting\n");
        mWrapper.reset();
    }
    std::unique_ptr<AsyncRedisWrapper> w;
    if (mHubPort == -1)
        w = std::make_unique<AsyncCcsWrapper>(this, kHubWrapperKind, mName.c_str(), mEventBase);
    else
        w = std::make_unique<AsyncHubWrapper>(this, kHubWrapperKind, mName.c_str(), mEventBase, mHubPort);
    if (w->connect() != CONNECT_OK) {
        BLOG_RL(FAILURE_LOG_INTERVAL_SECS, LVL_ERROR, "calls:%ld(%ld) cannot connect to syncer hub");
        return ConnectStep::FAILED;
    }
    mWrapper = std::move(w);
    return ConnectStep::STARTED;
}
