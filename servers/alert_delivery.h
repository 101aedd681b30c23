// Alert delivery into the configuration store: the alerts map every manager keeps (one held alert
// per code, its due time and whether the store accepted it) and the EVAL of the store scripts.
// Runs on the main thread with the managers' blocking store connection; no locking.
#pragma once

#include <hiredis/hiredis.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>

#include "servers/SyncerAlert.h"

struct alert_holder_t {
    std::unique_ptr<SyncerAlert> alert;  // owned copy (clone) of the raised record
    time_t due = 0;                      // seconds since the epoch from which it may be sent
    uint8_t sent = 0;                    // the store accepted the "on" script
    // Cleared by its manager while the store shows it on, but the "off" script has not been
    // accepted yet (no connection, or refused): the holder stays only to send that "off", and the
    // alert no longer counts as held.
    uint8_t clearOwed = 0;
};

// Alert code to held alert, in code order. Destroying the map deletes every held alert.
using alerts_map_t = std::map<uint32_t, std::unique_ptr<alert_holder_t>>;

// Runs the alert or event script of `alert` in the store: 1 when the store ran it without error,
// 0 otherwise (no connection included).
int sendToCCS(const SyncerAlert* alert, redisContext* ccs, bool on);

// 1: held (sent, delayed, or waiting for a connection); 0: an alert of that code is already held
// and nothing changes; -1: held, but the store refused it (sendDueAlerts resends it). Raised again
// while its "off" is still owed, the alert is held again as one the store shows (no script).
int raiseAlert(alerts_map_t& alerts, redisContext* ccs, const SyncerAlert& alert);
// 1: removed (and cleared in the store when it had been sent; one that never reached the store is
// removed without a script); 0: none held; -1: the store shows it on but the "off" script could not
// be delivered (no connection, or refused): the "off" is kept and sendDueAlerts sends it, as it
// resends an unsent raise, so the store never keeps an alert active that the manager cleared.
int clearAlert(alerts_map_t& alerts, redisContext* ccs, uint32_t code);
// In code order: sends every owed "off" (the holder goes once the store accepted it), and every
// held, unsent alert whose due time has come.
void sendDueAlerts(alerts_map_t& alerts, redisContext* ccs);
// The held alert of `code`, or null (none held, or only its "off" still owed); the map keeps
// ownership.
const SyncerAlert* getAlert(const alerts_map_t& alerts, uint32_t code);

// The type an alert's record carries in the store: the code's name, with "crdt_src_" or
// "replica_src_" in front for a database-level alert that names its purpose.
std::string alertStoreType(const SyncerAlert& alert);
// The hash in which the alert scripts keep the state of an on/off alert:
// "<object type>:alert:<type>", then ":<uid>" when the uid is not empty.
std::string alertStoreKey(const SyncerAlert& alert);

// The clock of due times (seconds since the epoch); replaceable for tests, null restores the
// real-time clock.
void alerts_set_clock(time_t (*now)());
