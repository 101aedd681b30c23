// The per-source configuration a source manager keeps: the process parameters its shard syncers
// need and the source's endpoint, by the source's mode a PeerSyncerConfig or a ReplicaSyncerConfig.
// It makes the SyncerConfig attachment of each new shard syncer and tells how two configurations
// of one source differ (the bits of the reload comparison). Owned by whoever asked
// createSyncerConfig; used on the main thread.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "core/GlobalConfig.h"
#include "core/ccs_uid.h"
#include "core/ServerAddrInfo.h"

class SyncerConfig;

// Difference bits of two configurations (shared with the reload comparison).
enum config_diff_t : uint32_t {
    CONFIG_DIFF_SRC_URL = 1,
    CONFIG_DIFF_SRC_COMPRESSION = 2,
    CONFIG_DIFF_SRC_SSL = 4,
    CONFIG_DIFF_SRC_ADDED = 8,
    CONFIG_DIFF_SRC_REMOVED = 16,
    CONFIG_DIFF_USE_RESTORE = 32,
    CONFIG_DIFF_GRADUAL_SYNC_MODE = 64,
    CONFIG_DIFF_CRDB_CONFIG_VERSION = 128,
    CONFIG_DIFF_NUMERIC_AS_COUNTER = 0x100,
    CONFIG_DIFF_GRADUAL_SRC_MODE = 0x200,
    CONFIG_DIFF_MAX_BULK_LEN = 0x400,
};

class BaseSyncerConfig {
public:
    BaseSyncerConfig(const SyncerParams& params, const ServerAddrInfo& src);
    BaseSyncerConfig(const BaseSyncerConfig&) = delete;
    BaseSyncerConfig& operator=(const BaseSyncerConfig&) = delete;

    // A new attachment for one shard syncer; the caller owns it.
    virtual SyncerConfig* toSyncerConfig() const;
    virtual ~BaseSyncerConfig();
    // Bits for the restore, numeric-as-counter and both gradual modes, plus the comparison of the
    // two source addresses (host or port, compression, TLS files). `max_bulk_len` is not compared.
    virtual uint32_t diffBase(const BaseSyncerConfig& other) const;

    ServerAddrInfo dstAddrInfo;
    ServerAddrInfo srcAddrInfo;
    uint32_t n_rdbDstSockets;
    ccs_uid_t bdb_uid;
    bool ccsLog;
    bool unhide_dst_conn;
    bool try_rdb_restore;
    bool numeric_as_counter;
    bool perform_flushdb_on_full_sync;
    bool remove_tag_from_hash_and_index_name;
    std::optional<std::string> key_prefix;  // never set here; shard syncers read st_config's
    uint32_t gradul_full_sync_mode;
    uint32_t gradual_src_mode;
    uint32_t gradual_sync_max_shards_per_source;
    uint32_t gradual_src_max_sources;
    uint32_t last_req_delta_timeout;
    bool isPeer;
    int64_t max_bulk_len;
    // A shard syncer that lost its source while the rest of the source stays in sync retries its
    // partial synchronisation for ever (peer sources) or gives up after a bounded number of
    // attempts (replica-of sources, whose tree then restarts).
    bool unboundedPsyncRetries = false;
};

class PeerSyncerConfig : public BaseSyncerConfig {
public:
    PeerSyncerConfig(const SyncerParams& params, const ServerAddrInfo& src);
    ~PeerSyncerConfig() override;
    // Sets peer replication, the CRDT configuration version and causal consistency as well.
    SyncerConfig* toSyncerConfig() const override;
    // diffBase plus 128 when the CRDT configuration versions differ.
    virtual uint32_t diff(const PeerSyncerConfig& other) const;

    uint32_t crdb_config_version;
    std::vector<uint32_t> mUnused;  // always empty
    bool crdt_causal_consistency;
};

class ReplicaSyncerConfig : public BaseSyncerConfig {
public:
    ReplicaSyncerConfig(const SyncerParams& params, const ServerAddrInfo& src);
    ~ReplicaSyncerConfig() override;
    // diffBase.
    virtual uint32_t diff(const ReplicaSyncerConfig& other) const;
};

// The configuration of source `srcUid` of `cfg`, owned by the caller: a PeerSyncerConfig for the
// scheme "peer", else a ReplicaSyncerConfig; null when no source has that uid.
BaseSyncerConfig* createSyncerConfig(const GlobalConfig& cfg, uint32_t srcUid);
