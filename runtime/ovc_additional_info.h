// Clock attachment (type 4) of ACTION_verify_stale_replica: the replica id the destination reported
// with its operation vector clock, and a copy of that clock. Exchanged only between the peer main
// manager and its source managers on the main thread, never over the hub. Owns its clock.
#pragma once

#include <stdint.h>

#include "core/msg_addintional_info.h"
#include "vclock/tallyclock.h"

class OvcAdditionalInfo : public MSG_addintionalInfo {
public:
    // Takes ownership of `ovc` (may be null); the destructor releases it.
    OvcAdditionalInfo(uint32_t replicaId, vc_t* ovc) : mReplicaId(replicaId), mOvc(ovc) {}
    // A new record with the same id and its own copy of the clock (null when the clock is null or
    // no copy can be made).
    OvcAdditionalInfo* clone() const override;
    uint32_t getType() const override { return MSG_INFO_OVC; }
    ~OvcAdditionalInfo() override;

    OvcAdditionalInfo(const OvcAdditionalInfo&) = delete;
    OvcAdditionalInfo& operator=(const OvcAdditionalInfo&) = delete;

    uint32_t mReplicaId;
    vc_t* mOvc;
};
