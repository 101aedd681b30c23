#include "runtime/RecipientsMngr.h"

#include "infra/log.h"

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
        if (target != nullptr)
            moveToSet(child, target);
        n++;
    }
    return n;
}
