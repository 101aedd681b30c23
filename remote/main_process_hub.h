// The hub wiring of the main process of a distributed system, installed by the program before the
// main manager is built: the main manager's construction joins the hub (the process's
// RemoteCommunicator initialised on the main thread's event base with a MainSyncerRemoteEventHandler),
// every tick publishes the heartbeat the nodes watch, the detailed report shows the communicator's
// run id, and each shard that placement puts on another node gets a DelegateShardSyncer. Main thread.
#pragma once

void main_process_hub_install();
