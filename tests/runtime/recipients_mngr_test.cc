// Actors and child groups: the group primitives of a manager over its children in creation order,
// the manager's top error, the host-name alert, a child leaving its set when destroyed, and the
// statistics record's initial values. All actors live on the test's own thread, wrapped as a
// SyncerThread; messages are delivered by running its loop without blocking.
#include "runtime/RecipientsMngr.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/syncer_thread.h"
#include "servers/SyncerAlert.h"
#include "tests/runtime/counted_info.h"
#include "tests/runtime/test_actor.h"
#include "tests/support/captured_log.h"

namespace {

// Records what Child and Mngr are handed, for comparison once delivery is over. The fixture's
// manager and three children share one event loop on the test's thread: a group call only queues
// messages, deliverAll runs the loop until the queue is empty, and after that the got vectors are
// read. Membership is kept twice, in a child's mGroup and in the manager's set, and the two must
// agree. Further tests build their own actors for destruction order, real worker threads, error
// precedence, the alert and initial values.
struct Received {
    uint32_t msg;
    MSGRecipient* sender;
    uint32_t attachmentType;  // ~0u without attachment
    std::string alertName;    // for MSG_alert
};

class Child : public TestActor {
public:
    explicit Child(SyncerThread* thread, MSGRecipient* parent, const char* name) : TestActor(parent) {
        snprintf(mName, sizeof(mName), "%s", name);
        setThread(thread);
    }
    void processMsg(MSG_msg_t& msg) override {
        // Type and name are copied out during the call because the attachment does not outlive
        // delivery; SendToAllClonesTheAttachmentForEachChild sees its clones gone once the loop
        // has run.
        Received r{msg.msg, msg.sender, msg.additionalInfo ? msg.additionalInfo->getType() : ~0u, ""};
        // The cast is unchecked, so it relies on a MSG_alert attachment being a SyncerAlert; the
        // null test covers an alert sent without one.
        if (msg.msg == MSG_alert && msg.additionalInfo != nullptr)
            r.alertName = static_cast<SyncerAlert*>(msg.additionalInfo)->name();
        got.push_back(r);
    }
    std::vector<Received> got;
};

class Mngr : public NullMngrOps {
public:
    explicit Mngr(SyncerThread* thread, MSGRecipient* parent = nullptr) : NullMngrOps(parent) {
        snprintf(mName, sizeof(mName), "mngr");
        setThread(thread);
    }
    void processMsg(MSG_msg_t& msg) override {
        got.push_back({msg.msg, msg.sender, msg.additionalInfo ? msg.additionalInfo->getType() : ~0u, ""});
    }
    std::vector<Received> got;
};

// Delivers every queued message on the test's thread.
void deliverAll(SyncerThread& thread) {
    // The limit of 1000 rounds turns a message that is never taken off the queue, or handlers that
    // keep posting, into a failed assertion instead of a hang.
    for (int i = 0; i < 1000 && thread.queueCount() > 0; ++i)
        event_base_loop(thread.getEventBase(), EVLOOP_NONBLOCK);
    ASSERT_EQ(thread.queueCount(), 0u);
}

class ChildGroups : public ::testing::Test {
protected:
    // Three children whose creation order is the reverse of their address order, so that a walk
    // in set order and one in creation order differ.
    void SetUp() override {
        std::vector<std::unique_ptr<Child>> made;
        for (const char* n : {"c0", "c1", "c2"})
            made.push_back(std::make_unique<Child>(&thread, &mngr, n));
        // Addresses 0x10, 0x30, 0x20 become 0x30, 0x20, 0x10: c0 gets the highest, so a walk by
        // address would reach c2 first and fail the cases that expect c0.
        std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.get() > b.get(); });
        for (size_t i = 0; i < made.size(); ++i) {
            // Names were given in allocation order, so they are rewritten to match the index after
            // sorting.
            snprintf(made[i]->mName, sizeof(made[i]->mName), "c%zu", i);
            mngr.mChildren.push_back(made[i].get());
            children.push_back(std::move(made[i]));
        }
    }
    void TearDown() override {
        children.clear();  // before the manager: each child leaves its set
    }
    Child* child(size_t i) { return children[i].get(); }

    // Members are destroyed in reverse order of declaration, so the manager goes before the thread
    // it is bound to.
    SyncerThread thread{pthread_self()};
    Mngr mngr{&thread};
    std::vector<std::unique_ptr<Child>> children;
};

// Set indexes in the cases: 0 none, 1 mConnectedSet, 2 mFeedingSet.
TEST_F(ChildGroups, PrimitivesPostInCreationOrderAndMoveWhatTheyMessage) {
    RecipientSet* sets[] = {nullptr, &mngr.mConnectedSet, &mngr.mFeedingSet};
    struct Case {
        const char* name;
        std::vector<int> before;  // set index of each child
        std::function<uint32_t(Mngr&, RecipientSet**)> op;
        uint32_t result;
        std::vector<int> messaged;  // children that got one message, in order
        std::vector<int> after;
    };
    // In the row "some: max 2 of 3" all children start in set 1, c0 and c1 get the message and
    // move to set 2, the call returns 2, and c2 stays where it was.
    const std::vector<Case> cases = {
        {"one in an empty group", {0, 0, 0},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToOneInGroup(ACTION_feed, s[1], s[2]); }, 0, {}, {0, 0, 0}},
        {"one whose target is its own set", {1, 1, 0},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToOneInGroup(ACTION_feed, s[1], s[1]); }, 1, {0}, {1, 1, 0}},
        {"one: the first in creation order moves", {0, 1, 1},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToOneInGroup(ACTION_feed, s[1], s[2]); }, 1, {1}, {0, 2, 1}},
        {"one without target stays", {1, 0, 0},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToOneInGroup(ACTION_feed, s[1], nullptr); }, 1, {0}, {1, 0, 0}},
        {"some: max 2 of 3", {1, 1, 1},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToSomeInGroup(ACTION_feed, s[1], 2, s[2]); }, 2, {0, 1},
         {2, 2, 1}},
        {"some: max above the members", {1, 0, 1},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToSomeInGroup(ACTION_feed, s[1], 5, s[2]); }, 2, {0, 2},
         {2, 0, 2}},
        {"some: max 0", {1, 1, 1},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToSomeInGroup(ACTION_feed, s[1], 0, s[2]); }, 0, {},
         {1, 1, 1}},
        {"some from the ungrouped", {0, 1, 0},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToSomeInGroup(ACTION_feed, nullptr, 5, s[1]); }, 2, {0, 2},
         {1, 1, 1}},
        {"group: a null set selects the ungrouped", {0, 1, 0},
         [](Mngr& m, RecipientSet**) { return m.sendMsgToGroup(ACTION_feed, nullptr); }, 2, {0, 2}, {0, 1, 0}},
        {"group: members only, sets unchanged", {2, 1, 2},
         [](Mngr& m, RecipientSet** s) { return m.sendMsgToGroup(ACTION_feed, s[2]); }, 2, {0, 2}, {2, 1, 2}},
        {"all: every child, sets unchanged", {2, 1, 0},
         [](Mngr& m, RecipientSet**) {
             m.sendMsgToAll(ACTION_feed, nullptr);
             // The 3 comes from the lambda and not from sendMsgToAll, so this row rests on its
             // messaged and after columns.
             return 3u;
         },
         3, {0, 1, 2}, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < 3; ++i) {
            child(i)->got.clear();
            if (c.before[i] == 0) {
                // The set is reached through mGroup, so the erase has to come before mGroup is
                // cleared; doing one without the other would leave the two records of membership
                // disagreeing.
                if (child(i)->mGroup) child(i)->mGroup->erase(child(i));
                child(i)->mGroup = nullptr;
            } else {
                // No erase is needed here because moveToSet takes the child out of its earlier set
                // itself.
                RecipientsMngr::moveToSet(child(i), sets[c.before[i]]);
            }
        }
        EXPECT_EQ(c.op(mngr, sets), c.result);
        deliverAll(thread);
        for (size_t i = 0; i < 3; ++i) {
            bool expected = std::find(c.messaged.begin(), c.messaged.end(), (int)i) != c.messaged.end();
            // Asserted rather than expected, because got[0] below must not be read from an empty
            // vector; it also catches a child messaged twice.
            ASSERT_EQ(child(i)->got.size(), expected ? 1u : 0u) << "child " << i;
            if (expected) {
                EXPECT_EQ(child(i)->got[0].msg, (uint32_t)ACTION_feed);
                EXPECT_EQ(child(i)->got[0].sender, &mngr);
                EXPECT_EQ(child(i)->got[0].attachmentType, ~0u);
            }
            RecipientSet* want = sets[c.after[i]];
            EXPECT_EQ(child(i)->mGroup, want) << "child " << i;
            // When want is null neither set matches, so the child must be absent from both;
            // otherwise it must be in exactly the one mGroup names.
            for (int s = 1; s <= 2; ++s)
                EXPECT_EQ(sets[s]->count(child(i)), sets[s] == want ? 1u : 0u) << "child " << i << " set " << s;
        }
    }
}

TEST_F(ChildGroups, SendToAllClonesTheAttachmentForEachChild) {
    CountedInfo::live = 0;
    {
        CountedInfo info(7);
        mngr.sendMsgToAll(MSG_timer_notification, &info);
        EXPECT_EQ(CountedInfo::live, 4);  // the caller's and one per queued message
        // Delivery happens while info still exists, so the later zero needs both the three clones
        // freed by delivery and the caller's object freed at the end of the block.
        deliverAll(thread);
    }
    EXPECT_EQ(CountedInfo::live, 0);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(child(i)->got.size(), 1u);
        EXPECT_EQ(child(i)->got[0].attachmentType, 77u);
    }
}

TEST_F(ChildGroups, MovingKeepsOneSetAndADestroyedChildLeavesIt) {
    RecipientsMngr::moveToSet(child(0), &mngr.mConnectedSet);
    RecipientsMngr::moveToSet(child(0), &mngr.mFeedingSet);
    EXPECT_EQ(mngr.mConnectedSet.size(), 0u);
    EXPECT_EQ(mngr.mFeedingSet.count(child(0)), 1u);
    EXPECT_EQ(child(0)->mGroup, &mngr.mFeedingSet);

    RecipientsMngr::moveToSet(child(1), &mngr.mFeedingSet);
    // Kept only as a value to search for: after the erase below it points at a deleted actor and
    // is not dereferenced.
    MSGRecipient* gone = child(1);
    MSGRecipient::postMsg(gone, ACTION_feed, &mngr, nullptr);
    mngr.mChildren.erase(std::find(mngr.mChildren.begin(), mngr.mChildren.end(), gone));
    children.erase(children.begin() + 1);  // deletes it with a message still queued
    EXPECT_EQ(mngr.mFeedingSet.size(), 1u);
    EXPECT_EQ(mngr.mFeedingSet.count(gone), 0u);
    // The loop has not run since the post, so an empty queue means destroying the child removed
    // its message; otherwise a later round would deliver to freed memory.
    EXPECT_EQ(thread.queueCount(), 0u);
}

// The fixture's destruction order reversed: the manager and its sets go at the end of the inner
// block while the child is still a member. Destroying the manager therefore has to clear the
// child's mGroup, through which the child leaves its set.
TEST(ChildGroupsLifetime, AManagerDestroyedFirstLeavesNoChildPointingAtItsSets) {
    SyncerThread thread(pthread_self());
    auto child = std::make_unique<Child>(&thread, nullptr, "kept");
    {
        Mngr mngr(&thread);
        mngr.mChildren.push_back(child.get());
        RecipientsMngr::moveToSet(child.get(), &mngr.mDrainedSet);
    }
    EXPECT_EQ(child->mGroup, nullptr);
    child.reset();  // erasing from a freed set would be caught by AddressSanitizer
}

// Children on worker threads answer their parent on the test's thread, which moves each sender
// into a set as it reports; deleting a child after its thread ended takes it out of its set.
class WorkerChild : public TestActor {
public:
    WorkerChild(SyncerThread* thread, MSGRecipient* parent) : TestActor(parent) {
        snprintf(mName, sizeof(mName), "worker-child");
        setThread(thread);
    }
    void processMsg(MSG_msg_t& msg) override {
        if (msg.msg == ACTION_destruct) {
            // Breaking the loop from its own handler lets the worker thread finish, which join
            // waits for; the actor is not deleted here because the test owns it.
            event_base_loopbreak(mEventBase);
            return;
        }
        if (msg.msg == ACTION_connect)
            postMsg(mReportTo, MSG_connected, this, nullptr);
    }
};

class ReportingMngr : public Mngr {
public:
    using Mngr::Mngr;
    void processMsg(MSG_msg_t& msg) override {
        // Replies from all workers are handled here on the test's thread, so only one thread
        // changes the sets.
        if (msg.msg == MSG_connected)
            moveToSet(msg.sender, &mConnectedSet);
    }
};

TEST(ChildGroupsThreads, ChildrenOnWorkerThreadsReportAndLeaveTheirSets) {
    SyncerThread mainThread(pthread_self());
    ReportingMngr mngr(&mainThread);
    std::vector<std::unique_ptr<SyncerThread>> threads;  // outlive their actors
    std::vector<std::unique_ptr<WorkerChild>> children;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(std::make_unique<SyncerThread>());
        children.push_back(std::make_unique<WorkerChild>(threads.back().get(), &mngr));
        mngr.mChildren.push_back(children.back().get());
        RecipientsMngr::moveToSet(children.back().get(), &mngr.mEstablishedSet);
    }
    for (auto& t : threads) ASSERT_EQ(t->run_thread(), 0);

    // The first two children in creation order are asked and moved to the pending set. Their
    // replies cannot be handled before the loop below runs here, so a reply cannot overtake that
    // move.
    EXPECT_EQ(mngr.sendMsgToSomeInGroup(ACTION_connect, &mngr.mEstablishedSet, 2, &mngr.mPsyncPendingSet), 2u);
    // The loop does not block, so the deadline is looked at on each round and a reply that never
    // comes ends in a failed check after 20 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mngr.mConnectedSet.size() < 2 && std::chrono::steady_clock::now() < end)
        event_base_loop(mainThread.getEventBase(), EVLOOP_NONBLOCK);
    EXPECT_EQ(mngr.mConnectedSet.size(), 2u);
    EXPECT_TRUE(mngr.mPsyncPendingSet.empty());
    EXPECT_EQ(mngr.mEstablishedSet.count(children[2].get()), 1u);

    // This also reaches the third child, which was never asked to connect; without the message its
    // loop would go on and join would not return.
    mngr.sendMsgToAll(ACTION_destruct, nullptr);
    for (auto& t : threads) t->join();
    children.clear();  // on the parent's thread, after the children's threads ended
    EXPECT_TRUE(mngr.mConnectedSet.empty());
    EXPECT_TRUE(mngr.mEstablishedSet.empty());
}

// The higher mPriority wins: own 99 beats the children's 10, and a side without an error gives way
// to the other. With neither, getTopError returns false and out has priority 0 and an empty
// message.
TEST(ManagerTopError, OwnCurrentErrorVersusChildrenTopError) {
    SyncerThread thread(pthread_self());
    struct Case {
        const char* name;
        int ownPriority;    // 0: no current error of its own
        int childPriority;  // 0: mChildrenTopError empty
        bool result;
        uint32_t priority;
        const char* external;
    };
    const Case cases[] = {
        {"children more severe", 0, 99, true, 99, "child-error"},
        {"own more severe", 99, 10, true, 99, "own-error"},
        {"neither", 0, 0, false, 0, ""},
        {"own only", 10, 0, true, 10, "own-error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mngr mngr(&thread);
        if (c.ownPriority)
            mngr.mErrors.add(SyncerErrors::Entry(c.ownPriority, 2, "own-error", "own detail"));
        if (c.childPriority)
            mngr.mChildrenTopError = SyncerErrors::Entry(c.childPriority, 32, "child-error", "child detail");
        SyncerErrors::Entry out;
        EXPECT_EQ(mngr.getTopError(out), c.result);
        EXPECT_EQ(out.mPriority, c.priority);
        EXPECT_EQ(out.mExternalMSG, c.external);
        if (c.childPriority == 99) {
            EXPECT_EQ(out.mErrorCode, 32u);
            EXPECT_EQ(out.mInternalMSG, "child detail");
        }
    }
}

// The call is made directly, so the host's real name may be short; the alert, the error entry and
// the log line are expected whatever its length.
TEST(HostnameTooLongAlert, GoesToTheParentOrToTheActorItself) {
    testsupport::CapturedLog log;
    SyncerThread thread(pthread_self());
    Mngr parent(&thread);
    Child child(&thread, &parent, "shard");
    Child orphan(&thread, nullptr, "orphan");

    child.sendHostnameTooLongAlert();
    orphan.sendHostnameTooLongAlert();
    deliverAll(thread);

    ASSERT_EQ(parent.got.size(), 1u);
    EXPECT_EQ(parent.got[0].msg, (uint32_t)MSG_alert);
    EXPECT_EQ(parent.got[0].sender, &child);
    EXPECT_EQ(parent.got[0].attachmentType, (uint32_t)MSG_INFO_ALERT);
    EXPECT_TRUE(child.got.empty());
    ASSERT_EQ(orphan.got.size(), 1u);
    EXPECT_EQ(orphan.got[0].sender, &orphan);
    EXPECT_EQ(orphan.got[0].alertName, alertCodeTable[SYNCER_ALERT_HOSTNAME_TOO_LONG].name);

    for (Child* a : {&child, &orphan}) {
        ASSERT_EQ(a->mErrors.list.size(), 1u);
        SyncerErrors::Entry e;
        ASSERT_TRUE(a->mErrors.getCurrent(e));
        EXPECT_EQ(e.mPriority, 10u);
        EXPECT_EQ(e.mErrorCode, 512u);
        EXPECT_EQ(e.mExternalMSG, "hostname-too-long-error");
        EXPECT_EQ(e.mInternalMSG, "hostname too long");
    }
    // gethostname may leave a truncated name unterminated; offering it 64 of the 65 zeroed bytes
    // keeps the last one as terminator.
    char host[65] = {0};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(log.count(std::string("hostname is too long, max_hostname_len: 63, hostname: ") + host), 2u);
}

TEST(ActorRecords, InitialValues) {
    SyncerStat stat;
    EXPECT_STREQ(stat.srcStats.psync_run_id, "?");
    EXPECT_EQ(stat.dstStats.dst_repl_offset, 0u);
    EXPECT_EQ(stat.dstStats.last_resp.tv_sec, 0);
    EXPECT_EQ(stat.srcStats.ingress_bytes, 0u);
    // 45 characters go in, four times ten digits and "extra"; the first 40 are kept, the length of
    // a Redis run id.
    stat.srcStats.setRunId("0123456789012345678901234567890123456789extra");
    EXPECT_STREQ(stat.srcStats.psync_run_id, "0123456789012345678901234567890123456789");

    SyncerThread thread(pthread_self());
    Mngr mngr(&thread);
    EXPECT_EQ(mngr.mState, (uint32_t)st_clean);
    EXPECT_EQ(mngr.mGroup, nullptr);
    EXPECT_EQ(mngr.mDrainTimeout, 22u);
    EXPECT_EQ(mngr.mChildrenTopError.mPriority, 0u);
    EXPECT_TRUE(mngr.mAlerts.empty());
    EXPECT_TRUE(mngr.mCcsTable.fields.empty());
    SyncerErrors::Entry none;
    EXPECT_FALSE(mngr.mErrors.getCurrent(none));
    EXPECT_EQ(mngr.mEventBase, thread.getEventBase());
}

}  // namespace
