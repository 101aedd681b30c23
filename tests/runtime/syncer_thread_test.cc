// Message-passing threads: cross-thread delivery and order, recipients removed with messages still
// queued, threads deleted with queued items, the registry, and the main-thread wrapper.
#include "runtime/syncer_thread.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/msg_recipient.h"
#include "tests/runtime/counted_info.h"
#include "tests/runtime/test_actor.h"
#include "tests/support/captured_log.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Message ids of the test actors; any ids do, the thread does not interpret them.
constexpr uint32_t kData = MSG_timer_notification;
constexpr uint32_t kStop = ACTION_destruct;
constexpr uint32_t kChain = ACTION_feed;
constexpr uint32_t kFlood = ACTION_try_psync;
constexpr uint32_t kPause = ACTION_connect;
constexpr uint32_t kDeleteVictim = ACTION_shutdown;

const char* const kDropWarning = "recipent of MSG does no longer belong to this msgrecipient thread";

// Records what it receives; kStop breaks its thread's loop, kChain re-posts itself until the
// chain is done, kFlood posts as many data messages to itself as its attachment says, in one
// handler call, kPause holds the thread until `resume` is set, and kDeleteVictim deletes `victim`.
class Recorder : public TestActor {
public:
    explicit Recorder(SyncerThread* thread) {
        snprintf(mName, sizeof(mName), "recorder");
        setThread(thread);
    }
    void processMsg(MSG_msg_t& msg) override {
        if (msg.msg == kPause) {
            paused = true;
            resumed.wait();
            return;
        }
        if (msg.msg == kDeleteVictim) {
            delete victim;
            victim = nullptr;
            return;
        }
        if (msg.msg == kFlood) {
            int n = static_cast<CountedInfo*>(msg.additionalInfo)->value;
            for (int i = 0; i < n; ++i) {
                CountedInfo info(i);
                postMsg(this, kData, this, &info);
                ++posted;
            }
            return;
        }
        std::lock_guard<std::mutex> g(mu);
        threads.push_back(pthread_self());
        if (msg.msg == kStop) {
            event_base_loopbreak(mEventBase);
            return;
        }
        if (msg.msg == kChain) {
            ++chained;
            if (chained < 100) postMsg(this, kChain, this, nullptr);
            return;
        }
        auto* info = static_cast<CountedInfo*>(msg.additionalInfo);
        values.push_back(info ? info->value : -1);
        senders.push_back(msg.sender);
    }
    size_t received() {
        std::lock_guard<std::mutex> g(mu);
        return values.size();
    }

    std::promise<void> resume;
    std::shared_future<void> resumed{resume.get_future().share()};
    std::atomic<bool> paused{false};
    std::atomic<int> posted{0};
    TestActor* victim = nullptr;
    std::mutex mu;
    std::vector<int> values;
    std::vector<MSGRecipient*> senders;
    std::vector<pthread_t> threads;
    int chained = 0;
};

// A sender identity for messages posted from plain threads.
class Anon : public TestActor {
public:
    void processMsg(MSG_msg_t&) override {}
};

// Posts kStop and joins the worker.
void stopWorker(SyncerThread& thread, Recorder& actor) {
    MSGRecipient::postMsg(&actor, kStop, nullptr, nullptr);
    thread.join();
}

TEST(SyncerThread, TwoSendersEachKeepTheirOrderOnTheActorsThread) {
    CountedInfo::live = 0;
    constexpr int kPerSender = 2000;
    {
        SyncerThread worker;
        Recorder actor(&worker);
        worker.run_thread();
        Anon senderA, senderB;
        auto send = [&](MSGRecipient* from, int base) {
            for (int i = 0; i < kPerSender; ++i) {
                CountedInfo info(base + i);
                MSGRecipient::postMsg(&actor, kData, from, &info);
            }
        };
        std::thread a(send, &senderA, 0);
        std::thread b(send, &senderB, 100000);
        a.join();
        b.join();
        ASSERT_TRUE(testsupport::waitFor([&] { return actor.received() == 2 * kPerSender; }, 20s));
        stopWorker(worker, actor);

        std::vector<int> fromA, fromB;
        for (size_t i = 0; i < actor.values.size(); ++i) {
            (actor.senders[i] == &senderA ? fromA : fromB).push_back(actor.values[i]);
            EXPECT_TRUE(actor.senders[i] == &senderA || actor.senders[i] == &senderB);
        }
        ASSERT_EQ(fromA.size(), (size_t)kPerSender);
        ASSERT_EQ(fromB.size(), (size_t)kPerSender);
        for (int i = 0; i < kPerSender; ++i) {
            EXPECT_EQ(fromA[i], i);
            EXPECT_EQ(fromB[i], 100000 + i);
        }
        for (pthread_t t : actor.threads) EXPECT_TRUE(pthread_equal(t, worker.getThreadId()));
        EXPECT_EQ(worker.queueCount(), 0u);
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

// A started worker with one recorder. When a test fails with the worker's loop stuck, both are
// left alive (deleting a thread whose loop still runs is not allowed) and the process ends with it.
struct RunningWorker {
    RunningWorker() : thread(new SyncerThread()), actor(new Recorder(thread)) { thread->run_thread(); }
    ~RunningWorker() {
        if (!stopped) return;
        delete actor;
        delete thread;
    }
    void stop() {
        stopWorker(*thread, *actor);
        stopped = true;
    }
    SyncerThread* thread;
    Recorder* actor;
    bool stopped = false;
};

// Values received from `sender`, in delivery order.
std::vector<int> valuesFrom(Recorder& actor, MSGRecipient* sender) {
    std::lock_guard<std::mutex> g(actor.mu);
    std::vector<int> out;
    for (size_t i = 0; i < actor.values.size(); ++i) {
        if (actor.senders[i] == sender) out.push_back(actor.values[i]);
    }
    return out;
}

std::vector<int> upTo(int n, int base = 0) {
    std::vector<int> out(n);
    for (int i = 0; i < n; ++i) out[i] = base + i;
    return out;
}

TEST(SyncerThread, HandlerPostsManyMessagesToItsOwnThread) {
    CountedInfo::live = 0;
    constexpr int kPosts = 200000;
    {
        RunningWorker w;
        CountedInfo flood(kPosts);
        MSGRecipient::postMsg(w.actor, kFlood, nullptr, &flood);
        // Posting never waits for the loop, also from the loop's own handler.
        ASSERT_TRUE(testsupport::waitFor([&] { return w.actor->posted == kPosts; }, 60s)) << w.actor->posted;
        ASSERT_TRUE(testsupport::waitFor([&] { return w.actor->received() == (size_t)kPosts; }, 60s));
        w.stop();
        EXPECT_EQ(valuesFrom(*w.actor, w.actor), upTo(kPosts));
        EXPECT_EQ(w.thread->queueCount(), 0u);
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(SyncerThread, PostersNeverWaitForAPausedThread) {
    CountedInfo::live = 0;
    constexpr int kPerSender = 100000;
    {
        RunningWorker w;
        MSGRecipient::postMsg(w.actor, kPause, nullptr, nullptr);
        ASSERT_TRUE(testsupport::waitFor([&] { return w.actor->paused.load(); }, 10s));
        Anon senderA, senderB;
        std::atomic<int> done{0};
        auto send = [&](MSGRecipient* from, int base) {
            for (int i = 0; i < kPerSender; ++i) {
                CountedInfo info(base + i);
                MSGRecipient::postMsg(w.actor, kData, from, &info);
            }
            ++done;
        };
        std::thread a(send, &senderA, 0);
        std::thread b(send, &senderB, 1000000);
        // Both finish while the recipient's thread is still held.
        bool finished = testsupport::waitFor([&] { return done == 2; }, 60s);
        EXPECT_TRUE(finished);
        EXPECT_EQ(w.actor->received(), 0u);
        w.actor->resume.set_value();
        a.join();
        b.join();
        ASSERT_TRUE(testsupport::waitFor([&] { return w.actor->received() == 2u * kPerSender; }, 60s));
        w.stop();
        EXPECT_EQ(valuesFrom(*w.actor, &senderA), upTo(kPerSender));
        EXPECT_EQ(valuesFrom(*w.actor, &senderB), upTo(kPerSender, 1000000));
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(SyncerThread, RemovedRecipientGetsNothingAndItsQueuedAttachmentsAreFreed) {
    CountedInfo::live = 0;
    testsupport::CapturedLog log;
    {
        SyncerThread worker;  // not started: messages wait in the FIFO
        Recorder keeper(&worker);
        auto* doomed = new Recorder(&worker);
        for (int i = 0; i < 5; ++i) {
            CountedInfo info(i);
            MSGRecipient::postMsg(doomed, kData, nullptr, &info);
            MSGRecipient::postMsg(&keeper, kData, nullptr, &info);
        }
        EXPECT_EQ(worker.queueCount(), 10u);
        EXPECT_EQ(CountedInfo::live, 10);
        delete doomed;  // unregisters and drops its five messages
        EXPECT_EQ(worker.queueCount(), 5u);
        EXPECT_EQ(CountedInfo::live, 5);
        EXPECT_EQ(log.count(kDropWarning), 5u);

        worker.run_thread();
        ASSERT_TRUE(testsupport::waitFor([&] { return keeper.received() == 5; }, 10s));
        stopWorker(worker, keeper);
        EXPECT_EQ(keeper.values, (std::vector<int>{0, 1, 2, 3, 4}));
        // The bytes of the dropped messages were consumed without complaint.
        EXPECT_EQ(log.count("STRANGE NO MSGS"), 0u);
        EXPECT_EQ(worker.queueCount(), 0u);
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(SyncerThread, RecipientRemovedByAnEarlierHandlerOfTheSameWakeUpGetsNothing) {
    CountedInfo::live = 0;
    testsupport::CapturedLog log;
    {
        SyncerThread worker;  // not started: all five messages are there at the first wake-up
        Recorder keeper(&worker);
        keeper.victim = new Recorder(&worker);
        MSGRecipient::postMsg(&keeper, kDeleteVictim, nullptr, nullptr);
        for (int i = 0; i < 3; ++i) {
            CountedInfo info(i);
            MSGRecipient::postMsg(keeper.victim, kData, nullptr, &info);
        }
        CountedInfo last(7);
        MSGRecipient::postMsg(&keeper, kData, nullptr, &last);
        worker.run_thread();
        ASSERT_TRUE(testsupport::waitFor([&] { return keeper.received() == 1; }, 10s));
        stopWorker(worker, keeper);
        EXPECT_EQ(keeper.values, (std::vector<int>{7}));
        EXPECT_EQ(log.count(kDropWarning), 3u);
        EXPECT_EQ(CountedInfo::live, 1);  // only `last`
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

// A handler that breaks its thread's loop (a shard syncer at ACTION_destruct) is the last to run:
// what was queued behind it stays queued, and goes when the loop runs again.
TEST(SyncerThread, NothingIsDeliveredAfterTheHandlerThatBreaksTheLoop) {
    CountedInfo::live = 0;
    {
        SyncerThread worker;  // not started: the stop and three messages share one wake-up
        Recorder actor(&worker);
        MSGRecipient::postMsg(&actor, kStop, nullptr, nullptr);
        for (int i = 0; i < 3; ++i) {
            CountedInfo info(i);
            MSGRecipient::postMsg(&actor, kData, nullptr, &info);
        }
        worker.run_thread();
        worker.join();
        EXPECT_EQ(actor.received(), 0u);
        EXPECT_EQ(worker.queueCount(), 3u);

        worker.run_thread();
        ASSERT_TRUE(testsupport::waitFor([&] { return actor.received() == 3; }, 10s));
        stopWorker(worker, actor);
        EXPECT_EQ(actor.values, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(SyncerThread, MessageForAnUnregisteredRecipientIsDroppedWithTheWarning) {
    CountedInfo::live = 0;
    testsupport::CapturedLog log;
    {
        SyncerThread worker;
        Recorder keeper(&worker);
        SyncerThread other;
        Recorder stranger(&other);  // registered elsewhere, not on `worker`
        worker.run_thread();
        MSG_msg_t m(kData, &stranger, nullptr, new CountedInfo(1));
        EXPECT_TRUE(worker.sendMsg(m));
        MSGRecipient::postMsg(&keeper, kData, nullptr, nullptr);
        ASSERT_TRUE(testsupport::waitFor([&] { return keeper.received() == 1; }, 10s));
        stopWorker(worker, keeper);
        EXPECT_EQ(stranger.received(), 0u);
        EXPECT_EQ(log.count(kDropWarning), 1u);
        EXPECT_EQ(CountedInfo::live, 1);  // only `m`'s own attachment is left
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(SyncerThread, DeletedWithQueuedItemsFreesThemUndelivered) {
    CountedInfo::live = 0;
    testsupport::CapturedLog log;
    for (bool leaveRegistered : {true, false}) {
        auto* worker = new SyncerThread();
        Recorder actor(worker);
        for (int i = 0; i < 20; ++i) {
            CountedInfo info(i);
            MSGRecipient::postMsg(&actor, kData, nullptr, &info);
        }
        EXPECT_EQ(CountedInfo::live, 20);
        if (!leaveRegistered) worker->clearMSGRecipients();
        delete worker;
        actor.mThread = nullptr;  // the thread is gone before its actor in this test
        EXPECT_EQ(CountedInfo::live, 0);
        EXPECT_EQ(actor.received(), 0u);
    }
    // Only the deletion with a recipient still registered is reported.
    EXPECT_EQ(log.count("SyncerThread deleted while msgrecipients list is not empty"), 1u);
}

TEST(SyncerThread, RegistryKeepsOneEntryAndOrder) {
    SyncerThread worker;
    Anon a, b, c;
    a.setThread(&worker);
    b.setThread(&worker);
    c.setThread(&worker);
    EXPECT_EQ(a.mEventBase, worker.getEventBase());
    worker.addMSGRecipient(&a);
    EXPECT_TRUE(worker.hasMSGRecipient(&a));
    EXPECT_TRUE(worker.removeMSGRecipient(&a));
    EXPECT_FALSE(worker.hasMSGRecipient(&a));
    EXPECT_FALSE(worker.removeMSGRecipient(&a));  // registered twice, held once
    Anon never;
    EXPECT_FALSE(worker.removeMSGRecipient(&never));
    EXPECT_TRUE(worker.hasMSGRecipient(&b));
    EXPECT_TRUE(worker.clearMSGRecipients());
    EXPECT_FALSE(worker.hasMSGRecipient(&b));
    EXPECT_FALSE(worker.hasMSGRecipient(&c));
}

TEST(SyncerThread, MainThreadWrapperRunsHandlersThatPostToThemselves) {
    SyncerThread main(pthread_self());
    Recorder actor(&main);
    std::thread poster([&] { MSGRecipient::postMsg(&actor, kChain, nullptr, nullptr); });
    poster.join();
    // Each handler posts the next link of the chain to its own thread; the last link stops.
    MSGRecipient::postMsg(&actor, kData, nullptr, nullptr);
    std::thread stopper([&] {
        testsupport::waitFor([&] {
            std::lock_guard<std::mutex> g(actor.mu);
            return actor.chained == 100;
        }, 10s);
        MSGRecipient::postMsg(&actor, kStop, nullptr, nullptr);
    });
    main.run();
    stopper.join();
    EXPECT_EQ(actor.chained, 100);
    EXPECT_EQ(actor.received(), 1u);
    for (pthread_t t : actor.threads) EXPECT_TRUE(pthread_equal(t, pthread_self()));
}

}  // namespace
