// Test actors: every pure operation of MSGRecipient does nothing, so tests derive only what they
// look at (processMsg, the connection callbacks). `NullActorOps<Base>` fills in the operations an
// actor or a manager leaves pure; TestActor is a plain actor.
#pragma once

#include <utility>

#include "runtime/RecipientsMngr.h"
#include "runtime/msg_recipient.h"

template <class Base>
class NullActorOps : public Base {
public:
    template <class... Args>
    explicit NullActorOps(Args&&... args) : Base(std::forward<Args>(args)...) {}

    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char*, bool) override {}
    void processMsg(MSG_msg_t&) override {}
    void detailedReport(const char*, int) override {}
};

class TestActor : public NullActorOps<MSGRecipient> {
public:
    explicit TestActor(MSGRecipient* reportTo = nullptr) : NullActorOps<MSGRecipient>(reportTo) {}

    void getSyncerStat(SyncerStat& out) override { out = mSyncerStat; }
    bool getTopError(SyncerErrors::Entry& out) override { return mErrors.getCurrent(out); }
};

// A manager whose manager operations do nothing (noOfSubs counts the children it holds).
class NullMngrOps : public NullActorOps<RecipientsMngr> {
public:
    explicit NullMngrOps(MSGRecipient* reportTo) : NullActorOps<RecipientsMngr>(reportTo) {}

    void clearErrorsWhenSynced() override {}
    uint32_t noOfSubs() override { return (uint32_t)mChildren.size(); }
    void resetConnections() override {}
    void onTimer() override {}
    void logCCSlikeUpdate() override {}
    void collectCCSUpdates(std::vector<std::vector<std::string>>&, DogstatsdContext*) override {}
    bool ccsGetInitialData(redisContext*) override { return true; }
    bool resetPsyncInfo() override { return true; }
};
