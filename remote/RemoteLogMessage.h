// "LogMessage": a text for the receiver's log. Nothing in this system sends one; a receiver logs it.
#pragma once

#include <string>

#include "remote/IRemoteMessage.h"

class RemoteLogMessage : public IRemoteMessage {
public:
    RemoteLogMessage() = default;
    explicit RemoteLogMessage(const std::string& message) : mMessage(message) {}

    const char* GetType() const override { return REMOTE_TYPE_LOG; }
    std::string GetComponentKey() const override { return REMOTE_NO_COMPONENT; }
    void WriteFields(Json::Value& out) const override;

    std::string mMessage;

protected:
    bool ReadFields(const Json::Value& in) override;
};
