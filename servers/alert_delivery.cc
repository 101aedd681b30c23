/*
 * Keeps raised alerts in a map by code and brings the configuration store in line with it by
 * running Lua scripts over a blocking connection. raiseAlert puts a copy in the map before it
 * tries to send, and clearAlert removes it or marks its "off" as owed. What could not be sent, or
 * is not due yet, waits for sendDueAlerts, which must be called repeatedly for delays and retries
 * to work. The sent and clearOwed flags record what the store is known to show, and time comes
 * from one replaceable clock.
 */
#include "servers/alert_delivery.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "infra/clock/time.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "core/GlobalConfig.h"
#include "servers/alert_scripts.h"

namespace {

time_t realNow() { return (time_t)infra::clock::now_realtime().secs(); }
time_t (*g_now)() = realNow;

bool peerMode() { return GlobalCTX::st_config && GlobalCTX::st_config->peerReplication; }

// Without a configuration the delay is 0, which raiseAlert takes as sending at once.
uint32_t connectionAlarmDelay() {
    return GlobalCTX::st_config ? GlobalCTX::st_config->connection_alarm_timeout_seconds : 0;
}

}  // namespace

void alerts_set_clock(time_t (*now)()) { g_now = now ? now : realNow; }

std::string alertStoreType(const SyncerAlert& alert) {
    const alert_code_info_t* info = alert.mAlertCode < SYNCER_ALERT_CODES ? &alertCodeTable[alert.mAlertCode] : nullptr;
    std::string type = alert.name();
    // Only database-level codes get the prefix: outside peer replication an out-of-memory event
    // becomes "replica_src_syncer_oom_error", while a connection alert keeps its bare name. A code
    // without a table row is never prefixed.
    if (info && !info->childObject && alert.mIndicatePurpose)
        type = std::string(peerMode() ? "crdt_src" : "replica_src") + "_" + type;
    return type;
}

std::string alertStoreKey(const SyncerAlert& alert) {
    // The alert scripts build the key from the same arguments: object type, ":alert:", the type,
    // then ":" and the uid text when there is one.
    std::string key = std::string(alert.mObjType) + ":alert:" + alertStoreType(alert);
    // Example outside peer replication: a general alert for "bdb" with uid text "7" has the key
    // "bdb:alert:replica_src_syncer_general_error:7".
    if (alert.mUid.str_rep[0] != '\0')
        key += std::string(":") + alert.mUid.str_rep;
    return key;
}

int sendToCCS(const SyncerAlert* alert, redisContext* ccs, bool on) {
    const alert_code_info_t* info = alert->mAlertCode < SYNCER_ALERT_CODES ? &alertCodeTable[alert->mAlertCode] : nullptr;
    const bool child = info ? info->childObject : false;
    const char* script;
    const char* label;
    // The record's own flag chooses the script pair, not the table's column. For an event, `on`
    // has no effect.
    if (alert->mIsOnOFF) {
        script = on ? kLuaAlertOn : kLuaAlertOff;
        label = on ? kLuaAlertOnLabel : kLuaAlertOffLabel;
    } else {
        script = child ? kLuaAddBdbChildEvent : kLuaAddBdbEvent;
        label = child ? kLuaAddBdbChildEventLabel : kLuaAddBdbEventLabel;
    }
    if (!ccs) {
        // Without a store nothing is delivered: a failure, so the alert stays unsent and is
        // delivered once the connection is back.
        BLOG_ERROR("BUG_CHECK: %s:%u: ccsCTX != NULL failed.\n", log_basename(__FILE__), (unsigned)__LINE__);
        return 0;
    }

    char num[32];
    // The "0" tells EVAL that no keys follow, so the script sees everything after it as ARGV,
    // starting with time, severity and type. The scripts read these by position, so the order must
    // not change.
    std::vector<std::string> args{"EVAL", script, "0"};
    snprintf(num, sizeof(num), "%lu", (unsigned long)g_now());
    // The vector stores a std::string copy, so num can be reused for the next number.
    args.emplace_back(num);
    // Turning an alert off sends 20 whatever its code. Otherwise the table's severity is sent, or
    // 40 for a code without a row.
    const uint32_t severity = (alert->mIsOnOFF && !on) ? 20 : (info ? info->severity : 40);
    snprintf(num, sizeof(num), "%d", (int)severity);
    args.emplace_back(num);
    args.push_back(alertStoreType(*alert));
    if (alert->mIsOnOFF) {
        args.emplace_back(alert->mObjType);
        args.emplace_back(alert->mUid.str_rep);
        args.push_back(alert->mParams);
    } else if (child) {
        // A source-level event passes the uid as two separate numbers, part 0 before the object
        // type and part 1 after it, where the other forms pass the uid text whole.
        snprintf(num, sizeof(num), "%u", ccs_uid_get(&alert->mUid, 0));
        args.emplace_back(num);
        args.emplace_back(alert->mObjType);
        snprintf(num, sizeof(num), "%u", ccs_uid_get(&alert->mUid, 1));
        args.emplace_back(num);
        args.insert(args.end(), {"0", "system", "", alert->mParams});
    } else {
        args.emplace_back(alert->mUid.str_rep);
        args.insert(args.end(), {"0", "system", "", alert->mParams});
    }
    // The forms built above have 9, 13 or 11 arguments: on/off alert, source-level event,
    // database-level event.
    brontel_assert_op(args.size(), <=, 32);

    std::vector<const char*> argv;
    std::vector<size_t> lens;
    // argv points into the strings of args, so args must not change from here until the command
    // has been sent. Explicit lengths keep the arguments independent of terminators.
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    redisReply* reply = (redisReply*)redisCommandArgv(ccs, (int)argv.size(), argv.data(), lens.data());
    if (ccs->err) BLOG_ERROR("ccs lua script '%s' with error: %s\n", label, ccs->errstr);
    // hiredis returns null when the connection failed, and such a context cannot be used again
    // without reconnecting.
    if (!reply) {
        BLOG_ERROR("ccs lua script '%s' reply === NULL\n", label);
        return 0;
    }
    int result = 1;
    // An error reply means that the script was refused or failed; a reply of another type counts
    // as success, and its value is not read.
    if (reply->type == REDIS_REPLY_ERROR) {
        BLOG_ERROR("ccs lua script '%s' with reply: %d, %s\n", label, reply->type, reply->str ? reply->str : "NULL");
        result = 0;
    } else {
        BLOG_WARN("just called ccs lua script '%s' (replied OK)\n", label);
    }
    freeReplyObject(reply);
    return result;
}

int raiseAlert(alerts_map_t& alerts, redisContext* ccs, const SyncerAlert& alert) {
    auto owed = alerts.find(alert.mAlertCode);
    if (owed != alerts.end()) {
        // Held and not being cleared: the first record stays, with its parameters and due time,
        // and the new one is ignored.
        if (!owed->second->clearOwed) return 0;
        // The store still shows the alert on, which is its state again: nothing to send.
        owed->second->alert.reset(alert.clone());
        owed->second->clearOwed = 0;
        return 1;
    }
    time_t now = g_now();
    const uint32_t delay = connectionAlarmDelay();
    // Only connection alerts wait. With a delay of 30 and a raise at 1000, due is 1030; if the
    // alert is cleared at 1020, the store never hears of it.
    const bool delayed = alert.mAlertCode == SYNCER_ALERT_CONNECTION && delay > 0;
    auto holder = std::make_unique<alert_holder_t>();
    holder->alert.reset(alert.clone());
    holder->due = delayed ? now + (time_t)delay : now;
    // The pointer stays valid after the move below: the map takes over the same holder object.
    alert_holder_t* held = holder.get();
    alerts.emplace(alert.mAlertCode, std::move(holder));
    if (delayed) return 1;
    // Without a connection the alert stays unsent; sendDueAlerts delivers it once there is one.
    if (!ccs) return 1;
    // On a refusal the holder is already in the map with sent 0 and a due time that has come, so
    // the next sendDueAlerts tries again.
    if (sendToCCS(held->alert.get(), ccs, true) != 1) return -1;
    held->sent = 1;
    return 1;
}

int clearAlert(alerts_map_t& alerts, redisContext* ccs, uint32_t code) {
    auto it = alerts.find(code);
    if (it == alerts.end() || it->second->clearOwed) return 0;
    alert_holder_t& h = *it->second;
    // The store can show the alert on only once it accepted the "on" script.
    if (h.sent && (!ccs || sendToCCS(h.alert.get(), ccs, false) != 1)) {
        // The holder is kept because it has the object type, uid and parameters that the "off"
        // script needs.
        h.clearOwed = 1;
        return -1;
    }
    alerts.erase(it);
    return 1;
}

void sendDueAlerts(alerts_map_t& alerts, redisContext* ccs) {
    if (!ccs) return;
    // One reading of the clock serves the whole pass, so all alerts are judged against the same
    // moment.
    const time_t now = g_now();
    // The loop header has no increment: erase returns the next holder, and the other paths step
    // forward at the end of the body. A failed send changes no flag, so that holder is tried again
    // on the next call.
    for (auto it = alerts.begin(); it != alerts.end();) {
        alert_holder_t& h = *it->second;
        if (h.clearOwed) {
            if (sendToCCS(h.alert.get(), ccs, false) == 1) {
                it = alerts.erase(it);
                continue;
            }
        } else if (!h.sent && h.due <= now && sendToCCS(h.alert.get(), ccs, true) == 1) {
            h.sent = 1;
        }
        ++it;
    }
}

const SyncerAlert* getAlert(const alerts_map_t& alerts, uint32_t code) {
    auto it = alerts.find(code);
    // The pointer is valid only until the alert is cleared or raised again after a clear, since
    // both can delete the record.
    return it == alerts.end() || it->second->clearOwed ? nullptr : it->second->alert.get();
}
