/*
 * Gives both kinds of manager the same handling of child reports, teardown, alerts and report
 * fragments. Teardown runs in two steps: mngr_begin_destruct claims it by changing the state, and
 * the caller, on true, can have mngr_destruct_children order the children down. The group sets
 * hold raw child pointers, so a sender is checked against mChildren before it enters one. Alert
 * delivery and clearing use whichever store connection is published at the time of the call. The
 * Json helpers build values for the detailed report and change nothing in the manager.
 */
#include "managers/mngr_common.h"

#include <errno.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <stdlib.h>

#include "infra/log.h"
#include "managers/detail_report.h"
#include "managers/mngr_globals.h"
#include "runtime/RecipientsMngr.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"

void mngr_set_state(MSGRecipient* actor, uint32_t state) {
    // Setting the same state again returns here, so the log shows real transitions only.
    if (actor->mState == state)
        return;
    BLOG_INFO("*** %s: %s=>%s", actor->mName, syncer_state_to_name(actor->mState), syncer_state_to_name(state));
    actor->mState = state;
}

void mngr_move_sender(RecipientsMngr* mngr, MSGRecipient* sender, RecipientSet* set) {
    if (sender == nullptr)
        return;
    // Senders are compared by address, and the function returns right after the move.
    for (MSGRecipient* c : mngr->mChildren) {
        if (c == sender) {
            RecipientsMngr::moveToSet(sender, set);
            return;
        }
    }
    BLOG_WARN("%s: a report from %s, which is not a child, moves nothing\n", mngr->mName, sender->mName);
}

bool mngr_begin_destruct(RecipientsMngr* mngr, const MSG_msg_t& msg) {
    BLOG_INFO("%s asked to process msg %s from %s while state is state = %s\n", mngr->mName,
              msg_type_to_name(msg.msg), msg.senderName(), syncer_state_to_name(mngr->mState));
    if (mngr->mState == st_destructing)
        return false;
    // The state changes before the caller does any work, so a second ACTION_destruct gets false
    // above and cannot start the teardown twice.
    mngr_set_state(mngr, st_destructing);
    return true;
}

void mngr_destruct_children(RecipientsMngr* mngr) {
    for (MSGRecipient* c : mngr->mChildren) {
        // The move comes before the post, so each child is already in mInDestruction when its
        // order goes out.
        RecipientsMngr::moveToSet(c, &mngr->mInDestruction);
        BLOG_INFO("%s just sending ACTION_destruct to %s\n", mngr->mName, c->mName);
        MSGRecipient::postMsg(c, ACTION_destruct, mngr, nullptr);
    }
}

void mngr_deliver_alert(RecipientsMngr* mngr, const SyncerAlert* alert) {
    redisContext* ccs = mngr_ccs_connection();
    // An on/off alert goes through mAlerts even when the connection is null; any other alert is an
    // event, which is dropped without a log line when there is no connection.
    if (alert->mIsOnOFF) {
        if (raiseAlert(mngr->mAlerts, ccs, *alert) < 0)
            BLOG_WARN("%s, error while sending on alert: %s\n", mngr->mName, alert->name());
    } else if (ccs != nullptr && sendToCCS(alert, ccs, true) != 1) {
        BLOG_WARN("%s, error while logging event: %s\n", mngr->mName, alert->name());
    }
}

void mngr_clear_synced_alerts(RecipientsMngr* mngr) {
    mngr->trimErrorHistory();
    redisContext* ccs = mngr_ccs_connection();
    clearAlert(mngr->mAlerts, ccs, SYNCER_ALERT_GENERAL);
    auto held = mngr->mAlerts.find(SYNCER_ALERT_CONNECTION);
    if (held == mngr->mAlerts.end())
        return;  // mFullResync stays as it was
    // The parameter must be added while the entry is still held, before clearAlert is called for
    // it.
    held->second->alert->appendParam(mngr->mFullResync ? "\"resync_type\":\"full\"" : "\"resync_type\":\"partial\"");
    clearAlert(mngr->mAlerts, ccs, SYNCER_ALERT_CONNECTION);
    mngr->mFullResync = false;
}

Json::Value mngr_sets_to_json(std::initializer_list<mngr_named_set_t> sets) {
    Json::Value out(Json::arrayValue);
    for (const mngr_named_set_t& s : sets)
        AppendNameCount(*s.set, s.name, out);
    return out;
}

Json::Value mngr_error_to_json(const SyncerErrors::Entry& entry) {
    Json::Value v(Json::objectValue);
    v["mPriority"] = Json::UInt(entry.mPriority);
    v["mErrorCode"] = Json::Int(entry.mErrorCode);
    v["mExternalMSG"] = entry.mExternalMSG;
    v["mInternalMSG"] = entry.mInternalMSG;
    return v;
}

Json::Value mngr_errors_to_json(const std::vector<SyncerErrors::Entry>& list) {
    Json::Value out(Json::arrayValue);
    for (const SyncerErrors::Entry& e : list)
        out.append(mngr_error_to_json(e));
    return out;
}

bool mngr_parse_decimal_reply(const redisReply* r, uint64_t& out) {
    // The largest uint64_t, 18446744073709551615, has 20 digits, so a longer text is refused at
    // once.
    if (r == nullptr || r->type != REDIS_REPLY_STRING || r->len == 0 || r->len > 20)
        return false;
    // strtoull would accept leading blanks and a sign, and would stop quietly at a trailing
    // letter; this loop refuses all three.
    for (size_t i = 0; i < r->len; ++i)
        if (r->str[i] < '0' || r->str[i] > '9')
            return false;
    // strtoull reports overflow through errno alone, so it is zeroed first: "18446744073709551616"
    // passes the length check but sets ERANGE and is refused.
    errno = 0;
    const unsigned long long v = strtoull(r->str, nullptr, 10);
    if (errno != 0)
        return false;
    out = v;
    return true;
}
