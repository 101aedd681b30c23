// The main process's hub hooks. Main thread.
#include "remote/main_process_hub.h"

#include <string>

#include "managers/ShardSyncerFactory.h"
#include "managers/mngr_globals.h"
#include "remote/DelegateShardSyncer.h"
#include "remote/MainSyncerRemoteEventHandler.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteEventMessage.h"

namespace {

// The handler is created on the first call and never deleted; a later call would pass the same one
// again.
void joinHub(event_base* base) {
    // Lives as long as the communicator that calls it: for the life of the process.
    static MainSyncerRemoteEventHandler* handler = new MainSyncerRemoteEventHandler();
    RemoteCommunicator::Instance().Initialize(base, handler);
}

void publishHeartbeat() { RemoteCommunicator::Instance().PublishEvent(REMOTE_MAIN_HEARTBEAT_EVENT, -1, "", false); }

// Reads the same singleton that joinHub initialises, so the id reported is that of the
// communicator the main process joined with.
int64_t hubRunId() { return RemoteCommunicator::Instance().RunID(); }

// `config` is dereferenced unconditionally, so it must not be null. The caller receives a newly
// allocated syncer through the IShardSyncer interface.
IShardSyncer* makeDelegate(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                           bool isOnlySource, bool isFullSyncAllowedWhenPsync, bool useSslCtx, bool isPeerReplication,
                           const std::string& node) {
    return new DelegateShardSyncer(*config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync,
                                   useSslCtx, isPeerReplication, node);
}

}  // namespace

// Hands over function pointers and itself touches neither the communicator nor the handler; those
// come into play when a hook runs. Hence it must come before the code that calls the hooks.
void main_process_hub_install() {
    mngr_set_hub_hooks(joinHub, publishHeartbeat);
    mngr_set_run_id_source(hubRunId);
    ShardSyncerFactory::setPlacedElsewhere(makeDelegate);
}
