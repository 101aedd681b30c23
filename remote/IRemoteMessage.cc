// Envelope and factory of hub messages; see IRemoteMessage.h. Runs on the hub's thread.
#include "remote/IRemoteMessage.h"

#include "infra/log.h"
#include "remote/RemoteAcknowledge.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteLogMessage.h"
#include "remote/RemoteMessage.h"
#include "remote/RemoteNotification.h"
#include "remote/RemoteSyncerJson.h"

namespace {

IRemoteMessage* makeByTag(const std::string& tag) {
    if (tag == REMOTE_TYPE_MESSAGE) return new RemoteMessage();
    if (tag == REMOTE_TYPE_NOTIFICATION) return new RemoteNotification();
    if (tag == REMOTE_TYPE_EVENT) return new RemoteEventMessage();
    if (tag == REMOTE_TYPE_LOG) return new RemoteLogMessage();
    if (tag == REMOTE_TYPE_ACKNOWLEDGE) return new RemoteAcknowledge();
    return nullptr;
}

// The envelope member `name` exists and is a signed 32-bit number.
bool readInt32(const Json::Value& in, const char* name, int32_t& out) {
    const Json::Value& v = RemoteSyncerJson::Member(in, name);
    if (!v.isInt()) return false;
    out = v.asInt();
    return true;
}

}  // namespace

IRemoteMessage::~IRemoteMessage() = default;

void IRemoteMessage::ToJson(Json::Value& out) const {
    if (!out.isObject()) out = Json::Value(Json::objectValue);
    out["Channel"] = Channel;
    out["Serial"] = Serial;
    out["RunID"] = RunID;
    out["Type"] = GetType();
    WriteFields(out);
}

IRemoteMessage* IRemoteMessage::InstructionFromJson(const Json::Value& in) {
    const Json::Value& type = RemoteSyncerJson::Member(in, "Type");
    std::string tag = type.isString() ? type.asString() : std::string();
    IRemoteMessage* msg = makeByTag(tag);
    if (msg == nullptr) {
        BLOG_ERROR("Error - received unknown %s instruction type\n", tag.c_str());
        return nullptr;
    }
    // The envelope is required: serial 0 with run id 0 would reset the receiving channel, so an
    // object that only lacks these members must not read as that.
    const Json::Value& channel = RemoteSyncerJson::Member(in, "Channel");
    bool ok = channel.isString() && readInt32(in, "Serial", msg->Serial) && readInt32(in, "RunID", msg->RunID);
    if (ok) msg->Channel = channel.asString();
    if (!ok || !msg->ReadFields(in)) {
        BLOG_ERROR("Error - received %s instruction with a member of the wrong type or range\n", tag.c_str());
        delete msg;
        return nullptr;
    }
    return msg;
}
