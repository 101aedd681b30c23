// The process's configuration record: `SyncerParams` (the part every per-source configuration
// carries) and `GlobalConfig` (the whole record behind GlobalCTX::st_config), with the operations
// both configuration readers share. Built once on the main thread at start-up; afterwards only the
// main manager writes into it (the destination address it resolves), everyone else only reads.
#pragma once

#include <openssl/ossl_typ.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ccs_uid.h"
#include "core/ServerAddrInfo.h"

constexpr const char* DEFAULT_CONFIG_PATH = "/etc/opt/norvane";
constexpr const char* DEFAULT_CCS_UNIX_SOCK_PATH = "/tmp/vantrel-ccs.sock";
constexpr const char* DEFAULT_BRN_UNIX_SOCK_PREFIX = "/tmp/vantrel-brontel-";
constexpr uint32_t DEFAULT_LOCAL_PROXY_PORT = 3333;
constexpr uint32_t TESTING_LOCAL_PROXY_PORT = 3334;
// Longest accepted configuration directory path.
constexpr size_t CONFIG_PATH_MAX = 3841;

enum gradual_mode_t : uint32_t {
    GRADUAL_DISABLED = 0,
    GRADUAL_ENABLED = 1,
    GRADUAL_AUTO = 2,
};

struct SyncerParams {
    ServerAddrInfo dstAddrInfo;
    uint32_t n_rdbDstSockets = 2;
    ccs_uid_t bdb_uid;
    uint32_t crdb_config_version = 0;
    bool ccsLog = false;
    bool peerReplication = false;
    bool unhide_dst_conn = false;
    bool try_rdb_restore = false;
    bool numeric_as_counter = false;
    int64_t max_bulk_len = 0;
    bool perform_flushdb_on_full_sync = true;
    bool remove_tag_from_hash_and_index_name = false;
    bool crdt_syncer_auto_oom_unlatch = true;
    uint32_t gradul_full_sync_mode = GRADUAL_AUTO;
    uint32_t gradual_sync_max_shards_per_source = 1;
    uint32_t gradual_src_mode = 0;
    uint32_t gradual_src_max_sources = 1;
    uint32_t last_req_delta_timeout = 60;  // seconds
    bool crdt_causal_consistency = false;
    bool support_oss_cluster = false;
    bool generate_text_monitor = false;
    bool distribution = false;
    bool testing = false;
    uint32_t n_local_port = DEFAULT_LOCAL_PROXY_PORT;
    std::string node;
    int32_t syncer_hub_port = -1;
    int32_t placement_port = -1;
    uint32_t connection_alarm_timeout_seconds = 0;
    uint32_t main_heartbeat_limit = 180;  // seconds; 0 = no check
    std::optional<std::string> key_prefix;  // unset = no prefix

    // The key prefix for C interfaces: null when none is set.
    const char* keyPrefixOrNull() const { return key_prefix ? key_prefix->c_str() : nullptr; }
};

struct GlobalConfig : public SyncerParams {
    GlobalConfig() = default;
    ~GlobalConfig();  // frees the TLS contexts of sslContexts
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    // Stores `url` as dst_url and parses it into dstAddrInfo; 1 parsed, 0 not.
    int setDestination(const char* url);

    std::string log_file;
    std::string dst_url;
    std::string ccs_unix_sock_path;
    std::string brn_unix_sock_prefix;
    std::string config_path = DEFAULT_CONFIG_PATH;
    std::string stat_report_sha;
    std::vector<uint32_t> crdt_ghost_replica_ids;
    std::map<uint32_t, std::unique_ptr<ServerAddrInfo>> sources;  // by source uid, ascending
    std::map<uint32_t, SSL_CTX*> sslContexts;  // by source uid; owned, live as long as the record
    uint16_t dogstatsd_port = 0;               // 0 = no metrics
};

// Adds a source: 1 added (the record now owns `src`); -1 when its uid is already present or its
// TLS context cannot be made (the caller still owns `src`). A "peer" scheme sets peer mode.
int addSrc(GlobalConfig* cfg, ServerAddrInfo* src);

// Final consistency checks of a record; the first failing message, or null when consistent.
const char* validateConfig(const GlobalConfig* cfg);
