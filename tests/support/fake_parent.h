// A recording parent for manager tests: an actor on the test's own thread (wrapped as a
// SyncerThread) that keeps every message it gets, with the name of an alert attachment. With it,
// pumpUntil runs the test thread's loop without blocking until a condition holds, so messages
// from worker threads (fake shard syncers) reach the actors bound to the test thread.
//
// Threads: the parent and its records belong to the test thread.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/msg_recipient.h"

class SyncerThread;

namespace testsupport {

class FakeParent : public MSGRecipient {
public:
    struct Received {
        uint32_t msg;
        MSGRecipient* sender;
        uint32_t attachmentType;  // ~0u without attachment
        std::string alertName;    // for an alert attachment
        std::string text;         // for a text attachment
    };

    explicit FakeParent(SyncerThread* thread, const char* name = "FakeParent");

    std::vector<Received> got;
    size_t count(uint32_t msg) const;
    // The message ids in arrival order.
    std::vector<uint32_t> ids() const;

    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char*, bool) override {}
    void getSyncerStat(SyncerStat& out) override { out = mSyncerStat; }
    bool getTopError(SyncerErrors::Entry& out) override { return mErrors.getCurrent(out); }
    void processMsg(MSG_msg_t& msg) override;
    void detailedReport(const char*, int) override {}
};

// Runs `thread`'s loop (the calling thread's own) without blocking until `cond` holds or the
// deadline passes; true when it held.
bool pumpUntil(SyncerThread& thread, const std::function<bool()>& cond,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));
// Runs the loop until nothing is queued on `thread` any more (or the deadline passes).
bool pumpQueued(SyncerThread& thread, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testsupport
