// Alert delivery into the configuration store: the alerts map every manager keeps (one held alert
// per code, its due time and whether the store accepted it) and the EVAL of the store scripts.
// Runs on the main thread with the managers' blocking store connection; no locking.
#pragma once

#include <hiredis/hiredis.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>

#include "servers/SyncerAlert.h"

struct alert_holder_t {
    std::unique_ptr<SyncerAlert> alert;  // owned copy (clone) of the raised record
    time_t due = 0;                      // seconds since the epoch from which it may be sent
    uint8_t sent = 0;                    // the store accepted the "on" script
};

// Alert code to held alert, in code order. Destroying the map deletes every held alert.
using alerts_map_t = std::map<uint32_t, std::unique_ptr<alert_holder_t>>;

// Runs the alert or event script of `alert` in the store: 1 when the store ran it without error,
// 0 otherwise (no connection included).
int sendToCCS(const SyncerAlert* alert, redisContext* ccs, bool on);

// 1: held (sent, delayed, or waiting for a connection); 0: an alert of that code is already held
// and nothing changes; -1: held, but the store refused it (sendDueAlerts resends it).
int raiseAlert(alerts_map_t& alerts, redisContext* ccs, const SyncerAlert& alert);
// 1: removed (and cleared in the store when it had been sent); 0: none held; -1: removed, but the
// "off" script failed. Clearing never retries.
int clearAlert(alerts_map_t& alerts, redisContext* ccs, uint32_t code);
// Sends every held, unsent alert whose due time has come, in code order.
void sendDueAlerts(alerts_map_t& alerts, redisContext* ccs);
// The held alert of `code` or null; the map keeps ownership.
const SyncerAlert* getAlert(const alerts_map_t& alerts, uint32_t code);

// The clock of due times (seconds since the epoch); replaceable for tests, null restores the
// real-time clock.
void alerts_set_clock(time_t (*now)());
