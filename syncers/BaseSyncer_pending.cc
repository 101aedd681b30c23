// Shard syncer core: operations whose behaviour is not part of this build yet. Each one ends the
// process with an assertion naming it, so a message or callback that reaches one is never lost
// silently. Runs on the syncer's thread.
#include "infra/log.h"
#include "syncers/BaseSyncer.h"

#define SYNCER_NOT_BUILT(what) brontel_assert_msg(false, "%s: %s is not available in this build", mName, what)

void BaseSyncer::processActionConnect(MSG_msg_t&) { SYNCER_NOT_BUILT("ACTION_connect"); }
void BaseSyncer::processActionTryPSync(MSG_msg_t&) { SYNCER_NOT_BUILT("ACTION_try_psync"); }
void BaseSyncer::processActionTryPsyncRecover(MSG_msg_t&) { SYNCER_NOT_BUILT("ACTION_try_psync_recover"); }
void BaseSyncer::processActionTryFullSync(MSG_msg_t&) { SYNCER_NOT_BUILT("ACTION_try_full_sync"); }
void BaseSyncer::processActionFeed(MSG_msg_t&) { SYNCER_NOT_BUILT("ACTION_feed"); }
int BaseSyncer::readFromSrc(io_conn*) { SYNCER_NOT_BUILT("the source stream"); }
