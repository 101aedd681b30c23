// Base of every hub message: the envelope (sending node, run id, serial) and the JSON form shared by
// the five message types. A message is a value owned by one thread at a time (the hub runs on the
// main thread); the transport sets the envelope when it publishes.
//
// Wire form: one JSON object holding "Channel", "Serial", "RunID", "Type" and the type's own
// members side by side. `InstructionFromJson` refuses a whole object when any member has the wrong
// JSON type or is out of range, when the envelope is incomplete, or when the type is unknown, with
// one error line naming the type tag: hub texts come from peers.
#pragma once

#include <stdint.h>

#include <string>

#include <json/json.h>

// Type tags.
constexpr const char* REMOTE_TYPE_MESSAGE = "Message";
constexpr const char* REMOTE_TYPE_NOTIFICATION = "Notification";
constexpr const char* REMOTE_TYPE_EVENT = "EventMessage";
constexpr const char* REMOTE_TYPE_LOG = "LogMessage";
constexpr const char* REMOTE_TYPE_ACKNOWLEDGE = "Acknowledge";
// Component key of the types that concern no component.
constexpr const char* REMOTE_NO_COMPONENT = "N/A";

class IRemoteMessage {
public:
    IRemoteMessage() = default;
    IRemoteMessage(const IRemoteMessage&) = delete;
    IRemoteMessage& operator=(const IRemoteMessage&) = delete;
    virtual ~IRemoteMessage();

    virtual const char* GetType() const = 0;
    // The key of the component the message is for or from; REMOTE_NO_COMPONENT when none.
    virtual std::string GetComponentKey() const = 0;
    // Adds the type's own members to `out`.
    virtual void WriteFields(Json::Value& out) const = 0;

    // The envelope, then the type's members.
    void ToJson(Json::Value& out) const;
    // A new message that the caller owns, or null (logged) when `in` is refused.
    static IRemoteMessage* InstructionFromJson(const Json::Value& in);

    std::string Channel;  // the sending node; empty until published
    int32_t RunID = 0;    // the sender's run id; -1 on an acknowledgement
    int32_t Serial = 0;   // the channel's number of the message, or the serial acknowledged

protected:
    // Reads the type's own members from `in`; false refuses the object.
    virtual bool ReadFields(const Json::Value& in) = 0;
};
