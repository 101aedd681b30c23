// "EventMessage" members; see RemoteEventMessage.h. Runs on the hub's thread (an exit event also
// on the exiting thread).
#include "remote/RemoteEventMessage.h"

#include "remote/RemoteSyncerJson.h"

void RemoteEventMessage::WriteFields(Json::Value& out) const {
    out["mEventKey"] = mEventKey;
    out["mCode"] = mCode;
    out["mData"] = mData;
}

bool RemoteEventMessage::ReadFields(const Json::Value& in) {
    return RemoteSyncerJson::ReadMember(in, "mEventKey", mEventKey) &&
           RemoteSyncerJson::ReadMember(in, "mCode", mCode) && RemoteSyncerJson::ReadMember(in, "mData", mData);
}
