// Configuration record operations shared by the command-line and file readers; main thread,
// start-up only.
#include "core/GlobalConfig.h"

#include <openssl/ssl.h>

#include "infra/log.h"
#include "core/source_tls.h"

namespace {

// The TLS client context of a source with TLS files; a file that cannot be loaded ends the process.
SSL_CTX* create_source_ssl_context(const ServerAddrInfo& src) { return sslContextInit(*src.pems); }

}  // namespace

// A record's contexts are its own: only the record that made them hands them to connections (a
// record read again for comparison never does). Connection objects made from a context keep it
// alive on their own.
GlobalConfig::~GlobalConfig() {
    for (auto& entry : sslContexts)
        SSL_CTX_free(entry.second);
}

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
