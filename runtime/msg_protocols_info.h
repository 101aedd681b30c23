// CRDT protocol attachment (type 1): the protocol versions the destination supports, the chosen
// protocol version and the featureset version. The peer main manager fills it after each connect
// to the destination and sends it with ACTION_connect; source managers pass it on to their shard
// syncers. A plain value: each send clones it.
#pragma once

#include <stdint.h>

#include <set>

#include "core/msg_addintional_info.h"

class MSG_protocolsInfo : public MSG_addintionalInfo {
public:
    // An empty set and both versions 0.
    MSG_protocolsInfo() = default;
    MSG_protocolsInfo(const std::set<uint32_t>& supported, uint32_t protocolVersion, uint32_t featuresetVersion)
        : mSupportedProtocolVersion(supported), mProtocolVersion(protocolVersion), mFeaturesetVersion(featuresetVersion) {}
    MSG_protocolsInfo* clone() const override;
    uint32_t getType() const override { return MSG_INFO_PROTOCOLS; }
    ~MSG_protocolsInfo() override;

    std::set<uint32_t> mSupportedProtocolVersion;
    uint32_t mProtocolVersion = 0;
    uint32_t mFeaturesetVersion = 0;

private:
    MSG_protocolsInfo(const MSG_protocolsInfo&) = default;
};
