// "Acknowledge": the transport's acknowledgement of a numbered message; its Serial is the serial
// acknowledged and its RunID -1. Only the envelope.
#pragma once

#include "remote/IRemoteMessage.h"

class RemoteAcknowledge : public IRemoteMessage {
public:
    RemoteAcknowledge() = default;

    const char* GetType() const override { return REMOTE_TYPE_ACKNOWLEDGE; }
    std::string GetComponentKey() const override { return REMOTE_NO_COMPONENT; }
    void WriteFields(Json::Value&) const override {}

protected:
    bool ReadFields(const Json::Value&) override { return true; }
};
