// BaseMainMngr: the placement connection of distributed mode and the placement text read over it
// at every (re)initialisation and on every tick. The connection has a 2-second connect and a
// 5-second command time-out, so a placement server that accepts and never answers costs the main
// thread at most one command time-out: the failed read loads the empty text (every new shard goes
// to "Main") and closes the connection until the next (re)initialisation. Main thread; each read
// blocks it while it waits.
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <string>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/Placer.h"
#include "servers/conn_setup_commands.h"

namespace {

constexpr const char* PLACEMENT_CLIENT_NAME = "placement_client";
// The placement server of a node runs beside it; the address is never resolved.
constexpr const char* PLACEMENT_HOST = "127.0.0.1";
constexpr int PLACEMENT_CONNECT_TIMEOUT_SECS = 2;
constexpr int PLACEMENT_COMMAND_TIMEOUT_SECS = 5;

}  // namespace

void BaseMainMngr::closePlacementConnection() {
    if (mPlacementCtx != nullptr) {
        redisFree(mPlacementCtx);
        mPlacementCtx = nullptr;
    }
}

void BaseMainMngr::connectToPlacementServer() {
    closePlacementConnection();
    const int32_t port = GlobalCTX::st_config->placement_port;
    if (port == -1) {
        // Reached like the destination (directly or through the proxy's local port).
        if (!connectToDst(PLACEMENT_CLIENT_NAME, &mPlacementCtx, PLACEMENT_COMMAND_TIMEOUT_SECS))
            Placer::Instance().Load("");
        return;
    }
    const timeval connectTimeout = {PLACEMENT_CONNECT_TIMEOUT_SECS, 0};
    mPlacementCtx = redisConnectWithTimeout(PLACEMENT_HOST, port, connectTimeout);
    if (mPlacementCtx == nullptr || mPlacementCtx->err != 0) {
        BLOG_ERROR("Connect to placement with error: %s. Disabling distribution",
                   mPlacementCtx != nullptr ? mPlacementCtx->errstr : "cannot allocate the connection");
        closePlacementConnection();
        // No placement text without a placement server: a restart must not place shards by the
        // text of a server that is gone.
        Placer::Instance().Load("");
        return;
    }
    const timeval commandTimeout = {PLACEMENT_COMMAND_TIMEOUT_SECS, 0};
    redisSetTimeout(mPlacementCtx, commandTimeout);
}

void BaseMainMngr::refreshPlacement() {
    if (!GlobalCTX::st_config->distribution || mPlacementCtx == nullptr)
        return;
    std::string text;
    if (get_proxy_nodes(mPlacementCtx, text) != CONNECT_OK) {
        text.clear();
        if (mPlacementCtx->err != 0) {
            // A time-out or a lost connection leaves the context unusable.
            BLOG_ERROR("%s placement connection failed: %s. Closed until the next initialisation", mName,
                       mPlacementCtx->errstr);
            closePlacementConnection();
        }
    }
    Placer::Instance().Load(text);
}
