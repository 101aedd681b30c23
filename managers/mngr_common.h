// Steps the main manager and the source managers take alike: a logged state change, the teardown
// orders to every child, the delivery of an alert carried by a message, and the clearing of the
// general and connection alerts once the tree is synchronised. Main thread.
#pragma once

#include <stdint.h>

#include <set>

class MSG_msg_t;
class MSGRecipient;
class RecipientsMngr;
class SyncerAlert;
using RecipientSet = std::set<MSGRecipient*>;

// Sets `actor`'s state, logging "*** name: old=>new" when it changes.
void mngr_set_state(MSGRecipient* actor, uint32_t state);
// Moves the sender of a report into `set` (the group-set move). A message without sender, or from
// an actor that is not one of the children, moves nothing: a stranger in a group set would count
// in the barriers and outlive its pointer.
void mngr_move_sender(RecipientsMngr* mngr, MSGRecipient* sender, RecipientSet* set);
// The common start of ACTION_destruct: logs the order; false in st_destructing (a teardown is
// under way), otherwise the state becomes st_destructing and the caller goes on.
bool mngr_begin_destruct(RecipientsMngr* mngr, const MSG_msg_t& msg);
// Moves every child, in creation order, into mInDestruction and posts it ACTION_destruct.
void mngr_destruct_children(RecipientsMngr* mngr);
// Raises `alert` in the manager's alerts map, or sends it as an event, on the process-wide store
// connection; a failure is logged.
void mngr_deliver_alert(RecipientsMngr* mngr, const SyncerAlert* alert);
// Trims the error history, clears the general alert and the connection alert, the latter with
// "resync_type" ("full" when mFullResync is set, which it then clears).
void mngr_clear_synced_alerts(RecipientsMngr* mngr);
