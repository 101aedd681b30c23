/*
 * Posts messages to a manager's children and records which group set each child is in. The senders
 * walk mChildren and select by mGroup instead of walking a set, so messages are posted in creation
 * order and a child can change sets during the walk. moveToSet is where a child enters a set, and
 * it updates the sets and mGroup together. The class also answers for the statistics and the most
 * severe error of its subtree, and fetches clocks over a blocking connection.
 */
#include "runtime/RecipientsMngr.h"

#include "infra/log.h"
#include "servers/crdt_queries.h"
#include "vclock/tallyclock.h"

RecipientsMngr::RecipientsMngr(MSGRecipient* reportTo) : MSGRecipient(reportTo) {}

RecipientsMngr::~RecipientsMngr() {
    // mChildren may name children the subclass has deleted already; the sets hold only live ones
    // (a deleted child erased itself). A child kept elsewhere forgets its set, which goes now.
    for (RecipientSet* set : allSets()) {
        for (MSGRecipient* child : *set)
            child->mGroup = nullptr;
        set->clear();
    }
}

std::vector<RecipientSet*> RecipientsMngr::allSets() {
    return {&mEstablishedSet, &mConnectedSet, &mFullSyncPendingSet, &mPsyncPendingSet,
            &mRdbReadySet,    &mRdbFeedingSet, &mFeedReadySet,       &mFeedingSet,
            &mInDestruction,  &mPostDestructSet, &mDrainedSet,       &mInErrorSet};
}

void RecipientsMngr::getSyncerStat(SyncerStat& out) { out = mSyncerStat; }

// The manager's own current error, unless the children's top error is more severe.
bool RecipientsMngr::getTopError(SyncerErrors::Entry& out) {
    bool copied = mErrors.getCurrent(out);
    // A smaller mPriority is more severe: with 3 of its own and 1 from the children, the
    // children's entry is returned; on a tie the manager's own stays.
    if (out.mPriority < mChildrenTopError.mPriority) {
        out = mChildrenTopError;
        return true;
    }
    return copied;
}

void RecipientsMngr::moveToSet(MSGRecipient* child, RecipientSet* target) {
    brontel_assert(child != nullptr && target != nullptr);
    if (child->mGroup == target)
        return;
    // Leaves the old set while mGroup still names it; otherwise the child would stay listed in two
    // sets.
    if (child->mGroup != nullptr)
        child->mGroup->erase(child);
    target->insert(child);
    child->mGroup = target;
}

void RecipientsMngr::sendMsgToAll(uint32_t msg, const MSG_addintionalInfo* info) {
    for (MSGRecipient* child : mChildren)
        postMsg(child, msg, this, info);
}

uint32_t RecipientsMngr::sendMsgToGroup(uint32_t msg, RecipientSet* group) {
    uint32_t n = 0;
    for (MSGRecipient* child : mChildren) {
        if (child->mGroup != group)
            continue;
        postMsg(child, msg, this, nullptr);
        n++;
    }
    return n;
}

uint32_t RecipientsMngr::sendMsgToOneInGroup(uint32_t msg, RecipientSet* group, RecipientSet* target) {
    return sendMsgToSomeInGroup(msg, group, 1, target);
}

uint32_t RecipientsMngr::sendMsgToSomeInGroup(uint32_t msg, RecipientSet* group, uint32_t maxCount,
                                              RecipientSet* target) {
    uint32_t n = 0;
    for (MSGRecipient* child : mChildren) {
        if (n >= maxCount)
            break;
        if (child->mGroup != group)
            continue;
        postMsg(child, msg, this, nullptr);
        // A child moved to a different set no longer matches `group`, so repeated calls work
        // through the group in portions: five children with maxCount 2 are posted as 2, 2 and 1.
        if (target != nullptr)
            moveToSet(child, target);
        n++;
    }
    return n;
}

vc_t* RecipientsMngr::getOVCForConsistency(redisContext* ctx, int* replica_id, int cmd, uint32_t protocol_version,
                                           uint32_t featureset_version, int whole_db, const char* slot_range) {
    vc_t* ovc = ovc_alloc();
    if (!ovc) {
        BLOG_ERROR("%s getOVCForConsistency : cannot allocate a clock\n", mName);
        return nullptr;
    }
    connect_status_t ret = get_peer_ovc(ctx, ovc, replica_id, OVC_MERGE_MAX, cmd, protocol_version,
                                        featureset_version, whole_db, slot_range);
    if (ret != CONNECT_OK) {
        BLOG_ERROR("%s getOVCForConsistency : get_peer_ovc failed, ret=%d\n", mName, ret);
        // The clock still belongs to this method on failure and would leak without the release.
        ovc_release(ovc);
        return nullptr;
    }
    return ovc;
}
