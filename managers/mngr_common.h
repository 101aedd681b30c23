// Steps the main manager and the source managers take alike: a logged state change, the teardown
// orders to every child, the delivery of an alert carried by a message, the clearing of the
// general and connection alerts once the tree is synchronised, and the pieces of their detailed
// reports. Main thread.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "runtime/syncer_errors.h"

class MSG_msg_t;
class MSGRecipient;
class RecipientsMngr;
class SyncerAlert;
struct redisReply;
namespace Json {
class Value;
}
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

// The group sets of a detailed report: an array with {"name": name, "count": the number of
// members} for every set that is not empty, in the given order.
struct mngr_named_set_t {
    const RecipientSet* set;
    const char* name;
};
Json::Value mngr_sets_to_json(std::initializer_list<mngr_named_set_t> sets);
// An error entry as the reports show it: "mPriority", "mErrorCode", "mExternalMSG", "mInternalMSG".
Json::Value mngr_error_to_json(const SyncerErrors::Entry& entry);
// An error history as the reports show it: one such object per entry, oldest first.
Json::Value mngr_errors_to_json(const std::vector<SyncerErrors::Entry>& list);

// A stored decimal number (a text reply of at most 20 digits, nothing else, no overflow) into
// `out`; false, `out` unchanged, for anything else.
bool mngr_parse_decimal_reply(const redisReply* r, uint64_t& out);
