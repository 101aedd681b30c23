// Per-source configuration as a message attachment (type 3): the process parameters every shard
// syncer needs plus its source's endpoint. Made by a source's BaseSyncerConfig for each shard
// syncer it creates; every copy (each send clones it) is independent and owned by its holder, the
// copies sharing only the source's read-only TLS file record.
#pragma once

#include "core/GlobalConfig.h"
#include "core/msg_addintional_info.h"
#include "core/ServerAddrInfo.h"

class SyncerConfig : public MSG_addintionalInfo {
public:
    // Both addresses empty, every flag false and every number 0, except the proxy's local port
    // (3333), the hub and placement ports (-1, not set) and the heartbeat limit (180); no node
    // name, no key prefix. Fields that BaseSyncerConfig::toSyncerConfig does not set keep these
    // values; their users read them from the process configuration.
    SyncerConfig();
    SyncerConfig* clone() const override;
    uint32_t getType() const override { return MSG_INFO_SYNCER_CONFIG; }
    ~SyncerConfig() override;

    SyncerParams m;
    ServerAddrInfo mSrcAddrInfo;

private:
    SyncerConfig(const SyncerConfig&) = default;
};
