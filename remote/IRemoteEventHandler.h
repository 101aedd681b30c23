// Receiver of process events from the hub (a node's start, a delegated signal, an exit, the main
// process's heartbeat). Called on the communicator's thread (the main thread).
#pragma once

class RemoteEventMessage;

class IRemoteEventHandler {
public:
    virtual void HandleRemoteEvent(RemoteEventMessage& event) = 0;
    virtual ~IRemoteEventHandler() = default;
};
