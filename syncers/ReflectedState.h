// The thread-safe view of one shard syncer's statistics, state, psync position and error history.
// The syncer changes those on its own thread; the source manager (main thread) and, in distributed
// mode, the delegate read and set them through this view. Every operation takes the syncer's mutex
// once and never calls another locking operation while holding it. Owns nothing: the pointed-to
// objects belong to the syncer (or the delegate) and outlive the view.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/SyncerStat.h"
#include "runtime/syncer_errors.h"

class CCSTable;
class DogstatsdContext;
class ServerAddrInfo;
class SyncerConfig;

// The offset value that marks "no position".
constexpr uint64_t PSYNC_OFFSET_UNSET = ~(uint64_t)0;

class ReflectedState {
public:
    ReflectedState(SyncerStat* stat, uint32_t* state, SyncerErrors* errors, pthread_mutex_t* mutex, CCSTable* row);
    ReflectedState(const ReflectedState&) = delete;
    ReflectedState& operator=(const ReflectedState&) = delete;
    virtual ~ReflectedState() = default;

    // After a status report: markReported on the error history. thread-safe
    virtual void trimErrorHistory();
    // The current error entry; false when none. thread-safe
    bool getTopError(SyncerErrors::Entry& out);
    // A copy of the error history. thread-safe
    std::vector<SyncerErrors::Entry> getErrorList();
    // A copy of the statistics. thread-safe
    void getSyncerStat(SyncerStat& out);
    // The state value. thread-safe
    uint32_t getState();

    // True when the run id does not begin with "?" and the offset is not the all-ones value.
    // thread-safe
    bool hasPsyncInfo();
    // The psync position becomes "? 0". thread-safe
    void resetPsyncInfo();
    // Reads "<run id> <offset>" from the first `len` bytes of `text` (a run id of at most 40
    // characters); true when both were read. A text that does not parse changes nothing.
    // thread-safe
    bool setPsyncInfo(const char* text, size_t len);
    // Stores both; false (nothing stored) for a null run id or one longer than 40 characters.
    // thread-safe
    bool setPsyncRunIdAndOffset(const char* runId, uint64_t offset);
    // "<run id> <offset>", or "? 0" when the offset is the all-ones value. thread-safe
    std::string psyncInfoText();

    // Fills the status row from the statistics with the time text `now`; `writePsync` adds
    // "psync_info". Runs on the thread that owns the row. thread-safe
    void updateCCSTable(const char* now, const SyncerConfig& cfg, bool writePsync);
    // Reports the three gauges to `metrics` (null: none) and, with a statistics-script SHA, fills
    // `args` with its EVALSHA list and returns true; otherwise `args` stays as it was and the
    // result is false. `kind` is "replica_src" or "crdt_src". thread-safe
    bool reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now, const char* kind,
                       const SyncerConfig& cfg, const ServerAddrInfo& srcAddr, uint32_t shardIndex);

    // Heartbeat status; true at construction (a delegate mirrors a remote value into it).
    bool mShardHeartbeatStatus = true;

protected:
    // The caller holds the mutex.
    virtual void trimErrorHistoryLocked();
    std::string psyncInfoTextLocked() const;

private:
    SyncerStat* mSyncerStat;
    uint32_t* mState;
    SyncerErrors* mErrQueue;
    pthread_mutex_t* mMutex;
    CCSTable* mCcsRow;
};

// Scoped lock of a pthread mutex.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t* m) : mMutex(m) { pthread_mutex_lock(mMutex); }
    ~MutexGuard() { pthread_mutex_unlock(mMutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t* mMutex;
};
