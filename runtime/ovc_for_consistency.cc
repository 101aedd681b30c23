/*
 * Wraps get_peer_ovc so that a caller gets either a filled clock or null, with the allocation and
 * the error logging kept in one place.
 */
#include "runtime/ovc_for_consistency.h"

#include "infra/log.h"
#include "servers/crdt_queries.h"

vc_t* getOVCForConsistency(const char* name, redisContext* ctx, int* replica_id, int cmd, uint32_t protocol_version,
                           uint32_t featureset_version, int whole_db, const char* slot_range) {
    vc_t* ovc = ovc_alloc();
    if (!ovc) {
        BLOG_ERROR("%s getOVCForConsistency : cannot allocate a clock\n", name);
        return nullptr;
    }
    connect_status_t ret = get_peer_ovc(ctx, ovc, replica_id, OVC_MERGE_MAX, cmd, protocol_version,
                                        featureset_version, whole_db, slot_range);
    if (ret != CONNECT_OK) {
        BLOG_ERROR("%s getOVCForConsistency : get_peer_ovc failed, ret=%d\n", name, ret);
        // The caller sees only null on this path, so the clock must be released here or it would
        // leak.
        ovc_release(ovc);
        return nullptr;
    }
    return ovc;
}
