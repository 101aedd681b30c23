// "Notification": the life cycle of a remote shard syncer, sent by its delegate in the main process
// to the node that hosts it. Owns its configuration.
#pragma once

#include <stdint.h>

#include <string>

#include "remote/IRemoteMessage.h"

class SyncerConfig;

// Notification keys.
constexpr const char* REMOTE_COMPONENT_CREATED = "COMPONENT_CREATED";
constexpr const char* REMOTE_COMPONENT_DESTRUCTED = "COMPONENT_DESTRUCTED";
constexpr const char* REMOTE_SET_PSYNC_INFO = "SET_PSYNC_INFO";

class RemoteNotification : public IRemoteMessage {
public:
    RemoteNotification() = default;
    RemoteNotification(const std::string& componentKey, const std::string& key)
        : ComponentKey(componentKey), Key(key) {}
    ~RemoteNotification() override;

    const char* GetType() const override { return REMOTE_TYPE_NOTIFICATION; }
    std::string GetComponentKey() const override { return ComponentKey; }
    void WriteFields(Json::Value& out) const override;
    virtual std::string GetKey() const { return Key; }

    std::string ComponentKey;
    std::string Key;
    SyncerConfig* Config = nullptr;  // COMPONENT_CREATED: the shard syncer's configuration (owned)
    uint32_t Uid = 0;                // the shard index
    bool IsOnlySource = false;
    bool IsFullSyncAllowedWhenPsync = false;
    bool UseSSLCtx = false;
    bool IsPeerReplication = false;
    std::string mPsync_run_id;
    uint64_t mDst_repl_offset = 0;

protected:
    bool ReadFields(const Json::Value& in) override;
};
