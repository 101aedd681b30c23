// "Message" members; see RemoteMessage.h. Runs on the hub's thread.
#include "remote/RemoteMessage.h"

#include "core/msg_addintional_info.h"
#include "remote/RemoteSyncerJson.h"
#include "runtime/msg_types.h"

// Converts an actor message to JSON and back. The constructor turns the syncer's state into JSON
// at once, so WriteFields later only copies it, while the attachment stays an owned object until
// it is written. ReadFields runs the other way and replaces attachment, state and report only
// after all members have been accepted.
RemoteMessage::RemoteMessage(const std::string& componentKey, const std::string& key,
                             const MSG_addintionalInfo* info, ReflectedState* state, const Json::Value& report)
    : ComponentKey(componentKey), Key(key), mDetailedReportJSON(report) {
    if (info != nullptr) mAdditional_info = info->clone();
    if (state != nullptr) {
        mReflectedState = Json::Value(Json::objectValue);
        RemoteSyncerJson::ToJson(*state, mReflectedState);
    }
}

RemoteMessage::~RemoteMessage() { delete mAdditional_info; }

uint32_t RemoteMessage::GetMsgType() const { return msg_type_from_name(Key.c_str()); }

void RemoteMessage::WriteFields(Json::Value& out) const {
    out["ComponentKey"] = ComponentKey;
    out["Key"] = Key;
    Json::Value& info = out["mAdditional_info"];
    // ToJson writes nothing for a null attachment, so this reset leaves an explicit null and drops
    // what a reused `out` held.
    info = Json::Value();
    RemoteSyncerJson::ToJson(mAdditional_info, info);
    out["mReflectedState"] = mReflectedState;
    out["mDetailedReportJSON"] = mDetailedReportJSON;
}

bool RemoteMessage::ReadFields(const Json::Value& in) {
    if (!RemoteSyncerJson::ReadMember(in, "ComponentKey", ComponentKey) || !RemoteSyncerJson::ReadMember(in, "Key", Key))
        return false;
    const Json::Value& state = RemoteSyncerJson::Member(in, "mReflectedState");
    const Json::Value& report = RemoteSyncerJson::Member(in, "mDetailedReportJSON");
    // Member gives null for an absent member, so both may be left out; an array or a text refuses
    // the message.
    if (!(state.isNull() || state.isObject()) || !(report.isNull() || report.isObject())) return false;
    MSG_addintionalInfo* info = nullptr;
    if (!RemoteSyncerJson::FromJson(&info, RemoteSyncerJson::Member(in, "mAdditional_info"))) return false;
    delete mAdditional_info;
    mAdditional_info = info;
    mReflectedState = state;
    mDetailedReportJSON = report;
    return true;
}
