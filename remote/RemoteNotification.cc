// "Notification" members; see RemoteNotification.h. Runs on the hub's thread.
#include "remote/RemoteNotification.h"

#include "remote/RemoteSyncerJson.h"
#include "runtime/SyncerConfig.h"

// Carries a syncer's configuration and flags to JSON and back, and frees the configuration it
// owns. ReadFields fills the plain members directly, then parses the configuration aside and swaps
// it in, so a refused text leaves the old Config in place.
RemoteNotification::~RemoteNotification() { delete Config; }

void RemoteNotification::WriteFields(Json::Value& out) const {
    out["ComponentKey"] = ComponentKey;
    out["Key"] = Key;
    Json::Value& config = out["Config"];
    // ToJson leaves the value alone for a null Config; the null set here is what FromJson reads
    // back as no configuration.
    config = Json::Value();
    RemoteSyncerJson::ToJson(Config, config);
    out["Uid"] = Json::Value((Json::UInt)Uid);
    out["IsOnlySource"] = IsOnlySource;
    out["IsFullSyncAllowedWhenPsync"] = IsFullSyncAllowedWhenPsync;
    out["UseSSLCtx"] = UseSSLCtx;
    out["IsPeerReplication"] = IsPeerReplication;
    out["mPsync_run_id"] = mPsync_run_id;
    out["mDst_repl_offset"] = Json::Value((Json::UInt64)mDst_repl_offset);
}

bool RemoteNotification::ReadFields(const Json::Value& in) {
    using J = RemoteSyncerJson;
    // The chain stops at the first member that fails, when those before it may already hold new
    // values.
    if (!J::ReadMember(in, "ComponentKey", ComponentKey) || !J::ReadMember(in, "Key", Key) ||
        !J::ReadMember(in, "Uid", Uid) || !J::ReadMember(in, "IsOnlySource", IsOnlySource) ||
        !J::ReadMember(in, "IsFullSyncAllowedWhenPsync", IsFullSyncAllowedWhenPsync) ||
        !J::ReadMember(in, "UseSSLCtx", UseSSLCtx) || !J::ReadMember(in, "IsPeerReplication", IsPeerReplication) ||
        !J::ReadMember(in, "mPsync_run_id", mPsync_run_id) || !J::ReadMember(in, "mDst_repl_offset", mDst_repl_offset))
        return false;
    SyncerConfig* config = nullptr;
    if (!J::FromJson(&config, J::Member(in, "Config"))) return false;
    delete Config;
    Config = config;
    return true;
}
