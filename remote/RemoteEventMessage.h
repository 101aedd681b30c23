// "EventMessage": a process event (a node's start, a delegated signal, an exit, the main process's
// heartbeat), sent by either side and handed to the receiving process's event handler.
#pragma once

#include <stdint.h>

#include <string>

#include "remote/IRemoteMessage.h"

// Event keys.
constexpr const char* REMOTE_STARTED_EVENT = "REMOTE_STARTED_EVENT";
constexpr const char* REMOTE_SIGNAL_EVENT = "REMOTE_SIGNAL_EVENT";
constexpr const char* REMOTE_EXIT_EVENT = "REMOTE_EXIT_EVENT";
constexpr const char* REMOTE_MAIN_HEARTBEAT_EVENT = "REMOTE_MAIN_HEARTBEAT_EVENT";

class RemoteEventMessage : public IRemoteMessage {
public:
    RemoteEventMessage() = default;
    RemoteEventMessage(const std::string& eventKey, int32_t code, const std::string& data)
        : mEventKey(eventKey), mCode(code), mData(data) {}

    const char* GetType() const override { return REMOTE_TYPE_EVENT; }
    std::string GetComponentKey() const override { return REMOTE_NO_COMPONENT; }
    void WriteFields(Json::Value& out) const override;

    std::string mEventKey;
    int32_t mCode = 0;
    std::string mData;

protected:
    bool ReadFields(const Json::Value& in) override;
};
