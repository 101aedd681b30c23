// The clock read a manager makes before it decides on causal consistency: a peer's or the
// destination's operation vector clock with the per-shard maximum. A free function for now, which
// the managers' actor base calls with its own name; blocking, on the caller's thread.
#pragma once

#include <hiredis/hiredis.h>
#include <stdint.h>

#include "vclock/tallyclock.h"

// get_peer_ovc with OVC_MERGE_MAX on `ctx` into a new clock, which the caller owns (ovc_release).
// Null on failure, after "<name> getOVCForConsistency : get_peer_ovc failed, ret=<status>".
vc_t* getOVCForConsistency(const char* name, redisContext* ctx, int* replica_id, int cmd, uint32_t protocol_version,
                           uint32_t featureset_version, int whole_db, const char* slot_range);
