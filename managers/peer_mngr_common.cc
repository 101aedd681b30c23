// Replica masks and the garbage-collection test of the peer managers. Main thread.
#include "managers/peer_mngr_common.h"

#include "core/GlobalCTX.h"
#include "servers/SyncerAlert.h"

uint64_t peer_replica_bit(uint32_t uid) {
    // The cut to 16 bits comes first, then the wrap at 32: uids 1, 33 and 65537 share bit 0, and
    // uid 0 wraps round to bit 31.
    const uint32_t u = (uint16_t)uid;
    return 1ull << ((u - 1u) % 32u);
}

uint64_t peer_expected_mask(const GlobalConfig& cfg, uint32_t srcUid) {
    uint64_t mask = peer_replica_bit(srcUid);
    if (!cfg.crdt_causal_consistency)
        return mask;
    // For source 2 with sources 2 and 3, ghost 5 and another destination uid, bits 1, 2 and 4 give
    // 0x16.
    for (const auto& entry : cfg.sources)
        if (entry.first != cfg.dstAddrInfo.uid)
            mask |= peer_replica_bit(entry.first);
    for (uint32_t ghost : cfg.crdt_ghost_replica_ids)
        mask |= peer_replica_bit(ghost);
    return mask;
}

bool peer_gc_mode_can_handle(const SyncerAlert* alert, uint32_t featuresetVersion) {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    return cfg != nullptr && cfg->crdt_syncer_auto_oom_unlatch && featuresetVersion >= 3 && alert != nullptr &&
           alert->mAlertCode == SYNCER_ALERT_OOM;
}
