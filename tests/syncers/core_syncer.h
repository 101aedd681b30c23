// A shard syncer over the bare core for the core's tests: the protocol operations that Syncer and
// PeerSyncer supply do nothing here, the protected core operations the tests drive are public, and
// its clock may be set (0: the real one).
// Also the configuration and process record the core's tests share.
#pragma once

#include <hiredis/hiredis.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/GlobalCTX.h"
#include "runtime/SyncerConfig.h"
#include "syncers/BaseSyncer.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/net.h"

namespace testsyncers {

class CoreSyncer : public BaseSyncer {
public:
    CoreSyncer(const SyncerConfig* cfg, uint32_t shard, SyncerThread* thread, MSGRecipient* parent,
               bool rdbViaThread = true)
        : BaseSyncer(cfg, shard, thread, parent, true, true, rdbViaThread, nullptr) {}

    int64_t nowSecs() const override {
        int64_t t = clock.load();
        return t != 0 ? t : BaseSyncer::nowSecs();
    }
    void detailedReport(const char* reason, int level) override {
        lastReportReason = reason;
        lastReportLevel = level;
    }
    bool sendPsyncRequest() override { return false; }
    psync_response_t readPsyncResponse() override { return PSYNC_RESPONSE_ERROR; }
    void sendShardInfoRequest() override {}
    void parseShardInfoReply(redisReply*) override {}
    uint64_t getRDBSizeAfterSyncRequest(const char*, size_t) override { return 0; }
    bool isDrainRefused() override { return !(mState == st_feed_ready || mState == st_in_sync); }
    void processActionRDBFeed(MSG_msg_t&) override {}
    void processMsgRDBSyncPerformed(MSG_msg_t&) override {}
    void processMsgRDBSyncError(MSG_msg_t&) override {}

    using BaseSyncer::addError;
    using BaseSyncer::initDstConn;
    using BaseSyncer::kind;
    using BaseSyncer::newDstRedisCtx;
    using BaseSyncer::refreshConnFigures;
    using BaseSyncer::setState;

    std::string lastReportReason;
    std::atomic<int> lastReportLevel{-1};
    std::atomic<int64_t> clock{0};
};

// The process record the core reads (proxy socket prefix, statistics SHA, node), published while
// the object lives and restored after.
class ProcessConfig {
public:
    ProcessConfig() {
        mSaved = GlobalCTX::st_config;
        cfg.brn_unix_sock_prefix = "/tmp/ferrowd-test-proxy-";
        GlobalCTX::st_config = &cfg;
    }
    ~ProcessConfig() { GlobalCTX::st_config = mSaved; }
    ProcessConfig(const ProcessConfig&) = delete;
    ProcessConfig& operator=(const ProcessConfig&) = delete;

    GlobalConfig cfg;

private:
    GlobalConfig* mSaved = nullptr;
};

// The id `server` gave the syncer's destination command connection (matched by its local port), 0
// when that connection is not open there. H: a harness with run() and syncer().
template <class H>
int dstConnectionOn(H& h, const testsupport::FakeRespServer& server) {
    int port = 0;
    h.run([&] {
        if (h.syncer().dstCtx != nullptr)
            port = testsupport::localPort(h.syncer().dstCtx->fd);
    });
    return port != 0 ? server.connectionFrom(port) : 0;
}

// Database 7, source 3 at 127.0.0.1:`srcPort`, destination 127.0.0.1:`dstPort` with `dstPassword`.
inline std::unique_ptr<SyncerConfig> makeConfig(int dstPort, const std::string& dstPassword = "", int srcPort = 1) {
    auto cfg = std::make_unique<SyncerConfig>();
    ServerAddrInfo& dst = cfg->m.dstAddrInfo;
    snprintf(dst.domain, sizeof(dst.domain), "127.0.0.1");
    snprintf(dst.ip_addr, sizeof(dst.ip_addr), "127.0.0.1");
    snprintf(dst.psw, sizeof(dst.psw), "%s", dstPassword.c_str());
    dst.port = dstPort;
    ccs_uid_init(&cfg->m.bdb_uid, 7);
    ServerAddrInfo& src = cfg->mSrcAddrInfo;
    snprintf(src.domain, sizeof(src.domain), "127.0.0.1");
    snprintf(src.ip_addr, sizeof(src.ip_addr), "127.0.0.1");
    snprintf(src.hslot_str, sizeof(src.hslot_str), "0-8191");
    src.port = srcPort;
    src.uid = 3;
    return cfg;
}

}  // namespace testsyncers
