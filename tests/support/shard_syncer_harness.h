// A shard syncer under test on its own SyncerThread, reporting to a recording parent actor that
// runs on a second thread. The parent keeps every message it receives, with its attachment, in
// arrival order; tests wait (bounded) for the next message of a type, send the syncer actions as
// its parent would, and run code on the syncer's thread to look at or set what only that thread
// may touch. Header-only: it uses the actor runtime, which the test binaries link after this
// harness library.
//
// Thread rules: the harness object belongs to the test thread; RecordingParent's accessors are
// thread-safe; runOn() blocks the test thread until the function has run on the target thread.
#pragma once

#include <event2/event.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/msg_addintional_info.h"
#include "runtime/msg_recipient.h"
#include "runtime/syncer_thread.h"

namespace testsupport {

// Runs `fn` on the loop of `thread` (which must be running) and waits for it; false when it did
// not run before the deadline (the function may then still run later: keep what it uses alive).
inline bool runOn(SyncerThread& thread, std::function<void()> fn,
                  std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    struct Call {
        std::function<void()> fn;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    auto* keep = new std::shared_ptr<Call>(call);
    auto cb = [](evutil_socket_t, short, void* arg) {
        auto* held = static_cast<std::shared_ptr<Call>*>(arg);
        (*held)->fn();
        {
            std::lock_guard<std::mutex> g((*held)->mu);
            (*held)->done = true;
        }
        (*held)->cv.notify_all();
        delete held;
    };
    timeval now{0, 0};
    if (event_base_once(thread.getEventBase(), -1, EV_TIMEOUT, cb, keep, &now) != 0) {
        delete keep;
        return false;
    }
    std::unique_lock<std::mutex> l(call->mu);
    return call->cv.wait_for(l, deadline, [&] { return call->done; });
}

// One message as the parent received it; owns the attachment.
struct ReceivedMsg {
    uint32_t msg = 0;
    MSGRecipient* sender = nullptr;
    std::shared_ptr<MSG_addintionalInfo> info;
};

// The parent actor: records everything it is sent. Its pure operations do nothing.
class RecordingParent : public MSGRecipient {
public:
    explicit RecordingParent(SyncerThread* thread) {
        snprintf(mName, sizeof(mName), "TestParent");
        setThread(thread);
    }

    void processMsg(MSG_msg_t& msg) override {
        ReceivedMsg r;
        r.msg = msg.msg;
        r.sender = msg.sender;
        r.info.reset(msg.releaseAdditionalInfo());
        {
            std::lock_guard<std::mutex> g(mMu);
            mReceived.push_back(std::move(r));
        }
        mCv.notify_all();
    }

    // Waits for the next message of `type` after the last one a wait returned (of any type) and
    // returns it in *out; false when none came before the deadline. thread-safe
    bool waitForNext(uint32_t type, std::chrono::milliseconds deadline, ReceivedMsg* out = nullptr) {
        std::unique_lock<std::mutex> l(mMu);
        size_t found = 0;
        bool ok = mCv.wait_for(l, deadline, [&] {
            for (size_t i = mCursor; i < mReceived.size(); ++i)
                if (mReceived[i].msg == type) {
                    found = i;
                    return true;
                }
            return false;
        });
        if (!ok)
            return false;
        mCursor = found + 1;
        if (out != nullptr)
            *out = mReceived[found];
        return true;
    }
    // Every message id received so far, in order. thread-safe
    std::vector<uint32_t> types() const {
        std::lock_guard<std::mutex> g(mMu);
        std::vector<uint32_t> out;
        for (const auto& r : mReceived)
            out.push_back(r.msg);
        return out;
    }
    // Number of messages of `type` received so far. thread-safe
    size_t count(uint32_t type) const {
        std::lock_guard<std::mutex> g(mMu);
        size_t n = 0;
        for (const auto& r : mReceived)
            n += r.msg == type;
        return n;
    }

    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char*, bool) override {}
    void getSyncerStat(SyncerStat& out) override { out = mSyncerStat; }
    bool getTopError(SyncerErrors::Entry& out) override { return mErrors.getCurrent(out); }
    void detailedReport(const char*, int) override {}

private:
    mutable std::mutex mMu;
    std::condition_variable mCv;
    std::vector<ReceivedMsg> mReceived;
    size_t mCursor = 0;
};

// A shard syncer of type S made by `make` (on the test thread, before its thread starts, as a
// source manager makes one), its thread and its recording parent. The destructor tears the
// syncer down as a source manager does: ACTION_destruct, MSG_destruct_performed, join, delete.
template <class S>
class ShardSyncerHarness {
public:
    using Factory = std::function<S*(SyncerThread* thread, MSGRecipient* parent)>;

    explicit ShardSyncerHarness(const Factory& make) {
        mParentThread.run_thread();
        mParent = std::make_unique<RecordingParent>(&mParentThread);
        mSyncer = make(&mSyncerThread, mParent.get());
        mSyncerThread.run_thread();
    }
    ~ShardSyncerHarness() {
        if (mSyncer != nullptr) {
            send(ACTION_destruct);
            mParent->waitForNext(MSG_destruct_performed, std::chrono::seconds(30));
            mSyncerThread.join();
            delete mSyncer;
        }
        runOn(mParentThread, [this] { event_base_loopbreak(mParentThread.getEventBase()); });
        mParentThread.join();
        mParent.reset();
    }
    ShardSyncerHarness(const ShardSyncerHarness&) = delete;
    ShardSyncerHarness& operator=(const ShardSyncerHarness&) = delete;

    S& syncer() { return *mSyncer; }
    RecordingParent& parent() { return *mParent; }
    SyncerThread& syncerThread() { return mSyncerThread; }

    // Posts `action` to the syncer with the parent as sender; `info` is cloned.
    void send(uint32_t action, const MSG_addintionalInfo* info = nullptr) {
        MSGRecipient::postMsg(mSyncer, action, mParent.get(), info);
    }
    // Waits for the next message of `type` that reached the parent.
    bool waitFor(uint32_t type, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                 ReceivedMsg* out = nullptr) {
        return mParent->waitForNext(type, deadline, out);
    }
    // Runs `fn` on the syncer's thread and waits for it. Not ordered with messages: a message
    // sent before may still be queued when `fn` runs (wait for its effect instead).
    bool run(std::function<void()> fn) { return runOn(mSyncerThread, std::move(fn)); }

private:
    SyncerThread mParentThread;
    SyncerThread mSyncerThread;
    std::unique_ptr<RecordingParent> mParent;
    S* mSyncer = nullptr;
};

}  // namespace testsupport
