// Configuration record operations shared by the command-line and file readers; main thread,
// start-up only.
#include "runtime/GlobalConfig.h"

#include "infra/log.h"

namespace {

// The TLS client context of a source with TLS files. Source TLS is not part of this build yet, so
// no context can be made and such a source is refused (never connected in clear).
SSL_CTX* create_source_ssl_context(const ServerAddrInfo& src) {
    BLOG_CRIT("Source %u: TLS connections to sources are not available in this build", src.uid);
    return nullptr;
}

}  // namespace

int GlobalConfig::setDestination(const char* url) {
    dst_url = url != nullptr ? url : "";
    return dstAddrInfo.parseUrl(url);
}

int addSrc(GlobalConfig* cfg, ServerAddrInfo* src) {
    brontel_assert(cfg != nullptr && src != nullptr);
    if (cfg->sources.count(src->uid) != 0)
        return -1;
    if (src->pems != nullptr) {
        SSL_CTX* ctx = create_source_ssl_context(*src);
        if (ctx == nullptr) {
            BLOG_CRIT("Source %u: Cannot create SSL CTX", src->uid);
            return -1;
        }
        cfg->sslContexts[src->uid] = ctx;
    }
    bool peer = src->isPeer();
    cfg->sources[src->uid].reset(src);
    if (peer)
        cfg->peerReplication = true;
    return 1;
}

const char* validateConfig(const GlobalConfig* cfg) {
    brontel_assert(cfg != nullptr);
    const char* mixed = "Mixed master/slave and multi-master endpoints specified";
    if (cfg->dst_url.empty())
        return "Destination not specified";
    if (cfg->sources.empty())
        return "One or more sources not specified";
    if (cfg->bdb_uid.id0 == 0)
        return "BDB uid not specified";
    if (cfg->config_path.empty())
        return "config path is empty!";
    bool dstPeer = cfg->dstAddrInfo.isPeer();
    if (dstPeer != cfg->peerReplication)
        return mixed;
    if (cfg->peerReplication && cfg->crdb_config_version == 0)
        return "crdb_config_version should be specified (value > 0), for peer replication";
    for (const auto& entry : cfg->sources) {
        if (entry.second->isPeer() != dstPeer)
            return mixed;
    }
    return nullptr;
}
