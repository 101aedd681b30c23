/*
 * Builds and copies the configuration attachment for shard syncers. The constructor replaces the
 * process defaults that come with SyncerParams by neutral values, so a field nobody sets
 * afterwards cannot pass for a configured one; clone then copies the fields as they stand.
 */
#include "runtime/SyncerConfig.h"

SyncerConfig::SyncerConfig() {
    // SyncerParams carries the process defaults; an attachment starts from zeros instead.
    m.n_rdbDstSockets = 0;
    m.crdb_config_version = 0;
    m.ccsLog = false;
    m.peerReplication = false;
    m.unhide_dst_conn = false;
    m.try_rdb_restore = false;
    m.numeric_as_counter = false;
    m.max_bulk_len = 0;
    m.perform_flushdb_on_full_sync = false;
    m.remove_tag_from_hash_and_index_name = false;
    m.crdt_syncer_auto_oom_unlatch = false;
    m.gradul_full_sync_mode = 0;
    m.gradual_sync_max_shards_per_source = 0;
    m.gradual_src_mode = 0;
    m.gradual_src_max_sources = 0;
    m.last_req_delta_timeout = 0;
    m.crdt_causal_consistency = false;
    m.support_oss_cluster = false;
    m.generate_text_monitor = false;
    m.distribution = false;
    m.testing = false;
    m.n_local_port = DEFAULT_LOCAL_PROXY_PORT;
    m.node.clear();
    m.syncer_hub_port = -1;
    m.placement_port = -1;
    m.connection_alarm_timeout_seconds = 0;
    m.main_heartbeat_limit = 180;
    m.key_prefix.reset();
}

// The copy constructor is private, so code outside the class copies through here; the caller owns
// the new object.
SyncerConfig* SyncerConfig::clone() const { return new SyncerConfig(*this); }

SyncerConfig::~SyncerConfig() = default;
