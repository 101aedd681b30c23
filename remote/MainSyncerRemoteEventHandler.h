// The main process's receiver of process events from the hub: a node's exit event ends this
// process with the node's code (through syncer_exit, so every other node hears of it), a node's
// delegated SIGHUP, SIGUSR1 or SIGTERM is handled as this process's own, and anything else is only
// logged as ignored. A signal event with any other code is dropped: a node delegates no other
// signal. Called on the hub's thread (the main thread).
#pragma once

#include "remote/IRemoteEventHandler.h"

class MainSyncerRemoteEventHandler : public IRemoteEventHandler {
public:
    void HandleRemoteEvent(RemoteEventMessage& event) override;
    ~MainSyncerRemoteEventHandler() override = default;
};
