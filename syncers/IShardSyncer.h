// The interface through which a source manager (main thread) and, in distributed mode, the delegate
// see one shard syncer. It adds no fields to the actor base; every operation here is called from a
// thread other than the syncer's own, so each implementation makes them thread-safe (they take the
// syncer's mutex or go through its ReflectedState).
//
// Implementations: BaseSyncer (a shard replicated by this process, with Syncer and PeerSyncer below
// it) and DelegateShardSyncer (a shard replicated on another node). Tests use FakeShardSyncer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/msg_recipient.h"

class DogstatsdContext;
class ReflectedState;
namespace Json {
class Value;
}

class IShardSyncer : public MSGRecipient {
public:
    explicit IShardSyncer(MSGRecipient* reportTo = nullptr) : MSGRecipient(reportTo) {}
    ~IShardSyncer() override = default;

    // True when the psync position is known: the run id does not begin with "?" and the offset is
    // not the all-ones value. thread-safe
    virtual bool hasPsyncInfo() = 0;
    // Reports the shard's gauges to `metrics` (null: none) and, when a statistics-script SHA is
    // configured, fills `args` with its EVALSHA argument list and returns true; otherwise leaves
    // `args` as it was and returns false. `now` is the time in seconds. thread-safe
    virtual bool reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now) = 0;
    // False when the syncer's timer has stopped while it is in sync. thread-safe
    virtual bool checkShardHeartbeatStatus() = 0;
    // Parses "<run id> <offset>" (`len` bytes of `text`); true when both were read. thread-safe
    virtual bool setPsyncInfo(const char* text, size_t len) = 0;
    // The psync position becomes "? 0". thread-safe
    virtual bool resetPsyncInfo() = 0;
    // True unless the syncer is in st_rdb_ready, st_feed_ready, st_in_rdb or st_in_sync. thread-safe
    virtual bool isNotSyncing() = 0;
    // The syncer's thread-safe view of its statistics, state, psync position and errors; owned by
    // the syncer.
    virtual ReflectedState* getReflectedState() = 0;
    // Fills `report` with the syncer's detailed report. thread-safe
    virtual void fillDetailedReport(Json::Value& report) = 0;
    // Seconds of the last sign of life (the current time for a local syncer). thread-safe
    virtual int64_t lastHeartbeatTime() = 0;
    // The node that runs the syncer ("Main" for this process).
    virtual std::string getNodeName() = 0;
    // The hash-slot text of the shard's source address.
    virtual std::string getHslotRange() = 0;
};
