/*
 * Turns the process parameters and one source address into a per-source configuration, and that
 * into a fresh SyncerConfig for each shard syncer. createSyncerConfig picks the peer or replica
 * class from the address; the constructors copy the values in, and toSyncerConfig copies them out
 * again. The peer class extends the base result in both toSyncerConfig and diff, while the replica
 * class uses the base behaviour unchanged. A parameter missing from either copying step does not
 * reach the shard syncers.
 */
#include "runtime/BaseSyncerConfig.h"

#include "runtime/SyncerConfig.h"

BaseSyncerConfig::BaseSyncerConfig(const SyncerParams& params, const ServerAddrInfo& src)
    : dstAddrInfo(params.dstAddrInfo),
      srcAddrInfo(src),
      n_rdbDstSockets(params.n_rdbDstSockets),
      bdb_uid(params.bdb_uid),
      ccsLog(params.ccsLog),
      unhide_dst_conn(params.unhide_dst_conn),
      try_rdb_restore(params.try_rdb_restore),
      numeric_as_counter(params.numeric_as_counter),
      perform_flushdb_on_full_sync(params.perform_flushdb_on_full_sync),
      remove_tag_from_hash_and_index_name(params.remove_tag_from_hash_and_index_name),
      gradul_full_sync_mode(params.gradul_full_sync_mode),
      gradual_src_mode(params.gradual_src_mode),
      gradual_sync_max_shards_per_source(params.gradual_sync_max_shards_per_source),
      gradual_src_max_sources(params.gradual_src_max_sources),
      last_req_delta_timeout(params.last_req_delta_timeout),
      isPeer(false),
      max_bulk_len(params.max_bulk_len) {}

BaseSyncerConfig::~BaseSyncerConfig() = default;

SyncerConfig* BaseSyncerConfig::toSyncerConfig() const {
    SyncerConfig* sc = new SyncerConfig();
    SyncerParams& m = sc->m;
    m.ccsLog = ccsLog;
    m.unhide_dst_conn = unhide_dst_conn;
    m.try_rdb_restore = try_rdb_restore;
    m.numeric_as_counter = numeric_as_counter;
    m.perform_flushdb_on_full_sync = perform_flushdb_on_full_sync;
    m.remove_tag_from_hash_and_index_name = remove_tag_from_hash_and_index_name;
    m.n_rdbDstSockets = n_rdbDstSockets;
    m.bdb_uid = bdb_uid;
    m.dstAddrInfo = dstAddrInfo;
    m.gradul_full_sync_mode = gradul_full_sync_mode;
    m.gradual_src_mode = gradual_src_mode;
    m.gradual_sync_max_shards_per_source = gradual_sync_max_shards_per_source;
    m.gradual_src_max_sources = gradual_src_max_sources;
    m.last_req_delta_timeout = last_req_delta_timeout;
    m.max_bulk_len = max_bulk_len;
    // No constructor here fills key_prefix, so unless a holder of the object sets it, this copies
    // an empty optional.
    m.key_prefix = key_prefix;
    // Replica values; the peer override calls this function first and then overwrites both fields,
    // so its assignments must stay after the base call.
    m.crdb_config_version = 0;
    m.peerReplication = false;
    sc->mSrcAddrInfo = srcAddrInfo;
    return sc;
}

uint32_t BaseSyncerConfig::diffBase(const BaseSyncerConfig& other) const {
    uint32_t bits = 0;
    if (try_rdb_restore != other.try_rdb_restore) bits |= CONFIG_DIFF_USE_RESTORE;
    if (numeric_as_counter != other.numeric_as_counter) bits |= CONFIG_DIFF_NUMERIC_AS_COUNTER;
    if (gradul_full_sync_mode != other.gradul_full_sync_mode) bits |= CONFIG_DIFF_GRADUAL_SYNC_MODE;
    if (gradual_src_mode != other.gradual_src_mode) bits |= CONFIG_DIFF_GRADUAL_SRC_MODE;
    // The address comparison is merged into the same mask, so its result has to use the
    // CONFIG_DIFF_SRC_* bits. For example, with equal addresses giving 0, a change of
    // try_rdb_restore and gradual_src_mode yields 32 | 0x200 = 544.
    return bits | (uint32_t)srcAddrInfo.compare(other.srcAddrInfo);
}

PeerSyncerConfig::PeerSyncerConfig(const SyncerParams& params, const ServerAddrInfo& src)
    : BaseSyncerConfig(params, src),
      crdb_config_version(params.crdb_config_version),
      crdt_causal_consistency(params.crdt_causal_consistency) {
    // Set in the body because a derived class cannot initialise base members in its initialiser
    // list; this replaces the false that the base constructor stored.
    isPeer = true;
    unboundedPsyncRetries = true;
}

PeerSyncerConfig::~PeerSyncerConfig() = default;

SyncerConfig* PeerSyncerConfig::toSyncerConfig() const {
    SyncerConfig* sc = BaseSyncerConfig::toSyncerConfig();
    sc->m.peerReplication = true;
    sc->m.crdb_config_version = crdb_config_version;
    sc->m.crdt_causal_consistency = crdt_causal_consistency;
    return sc;
}

uint32_t PeerSyncerConfig::diff(const PeerSyncerConfig& other) const {
    uint32_t bits = diffBase(other);
    // Adds to the base bits without replacing them: a changed version together with a changed
    // try_rdb_restore gives 32 | 128 = 160.
    if (crdb_config_version != other.crdb_config_version) bits |= CONFIG_DIFF_CRDB_CONFIG_VERSION;
    return bits;
}

ReplicaSyncerConfig::ReplicaSyncerConfig(const SyncerParams& params, const ServerAddrInfo& src)
    : BaseSyncerConfig(params, src) {}

ReplicaSyncerConfig::~ReplicaSyncerConfig() = default;

uint32_t ReplicaSyncerConfig::diff(const ReplicaSyncerConfig& other) const { return diffBase(other); }

BaseSyncerConfig* createSyncerConfig(const GlobalConfig& cfg, uint32_t srcUid) {
    auto it = cfg.sources.find(srcUid);
    // An entry that holds a null address counts as absent, so the dereference below is reached
    // only with a real address.
    if (it == cfg.sources.end() || !it->second) return nullptr;
    const ServerAddrInfo& src = *it->second;
    if (src.isPeer()) return new PeerSyncerConfig(cfg, src);
    return new ReplicaSyncerConfig(cfg, src);
}
