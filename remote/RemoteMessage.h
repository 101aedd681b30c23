// "Message": an actor message forwarded between a delegate in the main process and its remote
// shard syncer, with the syncer's reflected state and detailed report when the node sends them.
// Owns its attachment.
#pragma once

#include <stdint.h>

#include <string>

#include "remote/IRemoteMessage.h"

class MSG_addintionalInfo;
class ReflectedState;

class RemoteMessage : public IRemoteMessage {
public:
    RemoteMessage() = default;
    // Keeps its own clone of `info` (may be null); writes the JSON form of `state` (may be null)
    // at once; copies `report`.
    RemoteMessage(const std::string& componentKey, const std::string& key, const MSG_addintionalInfo* info,
                  ReflectedState* state, const Json::Value& report);
    ~RemoteMessage() override;

    const char* GetType() const override { return REMOTE_TYPE_MESSAGE; }
    std::string GetComponentKey() const override { return ComponentKey; }
    void WriteFields(Json::Value& out) const override;

    // The actor message named by Key; MSG_NONE for a name that is none.
    uint32_t GetMsgType() const;

    std::string ComponentKey;
    std::string Key;  // a message name, "MSG_NONE" on a node's periodic state report
    MSG_addintionalInfo* mAdditional_info = nullptr;
    Json::Value mReflectedState;      // null or an object
    Json::Value mDetailedReportJSON;  // null or an object

protected:
    bool ReadFields(const Json::Value& in) override;
};
