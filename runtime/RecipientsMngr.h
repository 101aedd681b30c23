// An actor with children (the main manager and the source managers): the children in creation
// order, the group sets it sorts them into by what they report, the children's top error, the
// alerts it raised, and the messaging primitives over its children and groups. The subclass
// creates and deletes the children; nothing here owns one.
//
// Thread: every field and every method here belongs to the manager's own thread (the main thread
// for main and source managers).
//
// Group invariant: a child is in at most one group set of its parent and its mGroup names that
// set (null: in none). moveToSet keeps it; a destroyed child erases itself from its set.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "core/ccs_uid.h"
#include "runtime/msg_recipient.h"
#include "servers/alert_delivery.h"

class DogstatsdContext;
struct redisContext;
struct vc_t;

class RecipientsMngr : public MSGRecipient {
public:
    // Seconds allowed for draining the destination.
    static constexpr uint32_t DEFAULT_DRAIN_TIMEOUT_SECS = 22;

    explicit RecipientsMngr(MSGRecipient* reportTo);
    // Drops the held alerts; deletes no child.
    ~RecipientsMngr() override;

    // A copy of the whole mSyncerStat (the status collection keeps it the sum of the children's).
    void getSyncerStat(SyncerStat& out) override;
    // The more severe of the manager's own current error and mChildrenTopError; see the .cc.
    bool getTopError(SyncerErrors::Entry& out) override;

    // Once all children are connected or feeding: trim errors, turn the general and connection
    // alerts off (with "resync_type").
    virtual void clearErrorsWhenSynced() = 0;
    // Number of children expected (sources of the process, or shards of the source).
    virtual uint32_t noOfSubs() = 0;
    // Drops the manager's own blocking connections before a restart.
    virtual void resetConnections() = 0;
    // The one-second tick.
    virtual void onTimer() = 0;
    // Logs the status row when there is no configuration store.
    virtual void logCCSlikeUpdate() = 0;
    // Appends the hmset argument lists of its own row and its children's rows to `lists`; gauges
    // go to `metrics` when it is not null.
    virtual void collectCCSUpdates(std::vector<std::vector<std::string>>& lists, DogstatsdContext* metrics) = 0;
    // Loads persisted psync positions and counters over the blocking store connection `ccs`.
    virtual bool ccsGetInitialData(redisContext* ccs) = 0;
    // Forgets the psync positions, its own and its children's.
    virtual bool resetPsyncInfo() = 0;

    // Moves `child` into `target`: nothing when it is there already; otherwise it leaves its
    // current set (if any), enters `target` and its mGroup becomes `target`.
    static void moveToSet(MSGRecipient* child, RecipientSet* target);

    // Posts `msg` with a clone of `info` to every child in creation order. Sets are not changed.
    void sendMsgToAll(uint32_t msg, const MSG_addintionalInfo* info);
    // Posts `msg` to every child whose mGroup is `group` (null: the children in no set); the
    // number messaged.
    uint32_t sendMsgToGroup(uint32_t msg, RecipientSet* group);
    // Posts `msg` to the first child (creation order) whose mGroup is `group` and moves it to
    // `target` when one is given; 1, or 0 when there is no such child.
    uint32_t sendMsgToOneInGroup(uint32_t msg, RecipientSet* group, RecipientSet* target);
    // As above for up to `maxCount` children in creation order; the number posted.
    uint32_t sendMsgToSomeInGroup(uint32_t msg, RecipientSet* group, uint32_t maxCount, RecipientSet* target);

    // The operation vector clock of a peer or of the destination over the blocking `ctx`, shards
    // combined by their maximum: get_peer_ovc with OVC_MERGE_MAX, the other arguments passed on.
    // The caller owns the clock (ovc_release); null on failure, after a log line naming this
    // manager.
    vc_t* getOVCForConsistency(redisContext* ctx, int* replica_id, int cmd, uint32_t protocol_version,
                               uint32_t featureset_version, int whole_db, const char* slot_range);

    // The twelve group sets above, in order (a subclass's own sets are not included).
    std::vector<RecipientSet*> allSets();

    std::vector<MSGRecipient*> mChildren;  // creation order; not owned
    RecipientSet mEstablishedSet;
    RecipientSet mConnectedSet;
    RecipientSet mFullSyncPendingSet;
    RecipientSet mPsyncPendingSet;
    RecipientSet mRdbReadySet;
    RecipientSet mRdbFeedingSet;
    RecipientSet mFeedReadySet;
    RecipientSet mFeedingSet;
    RecipientSet mInDestruction;
    RecipientSet mPostDestructSet;
    RecipientSet mDrainedSet;
    RecipientSet mInErrorSet;
    SyncerErrors::Entry mChildrenTopError;  // reset and refilled by each status collection
    bool mHavePsyncInfo = false;            // psync positions were loaded from the store
    uint64_t mIngressBytesBase = 0;         // ingress counts loaded from the store
    uint64_t mIngressBytesDecompressedBase = 0;
    int64_t mCleanTime = 0;  // seconds; when the tree was last torn down
    uint32_t mDrainTimeout = DEFAULT_DRAIN_TIMEOUT_SECS;
    bool mIsOnlySource = false;
    alerts_map_t mAlerts;      // the alerts this manager raised, by code
    bool mFullResync = false;  // a child started a full synchronisation since the last clearing
    ccs_uid_t mCcsUid;         // the manager's store object, set by the subclass
};
