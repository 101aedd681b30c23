// "LogMessage" member; see RemoteLogMessage.h. Runs on the hub's thread.
#include "remote/RemoteLogMessage.h"

#include "remote/RemoteSyncerJson.h"

void RemoteLogMessage::WriteFields(Json::Value& out) const { out["mMessage"] = mMessage; }

bool RemoteLogMessage::ReadFields(const Json::Value& in) { return RemoteSyncerJson::ReadMember(in, "mMessage", mMessage); }
