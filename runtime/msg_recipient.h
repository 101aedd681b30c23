// Actor base: an object bound to one SyncerThread whose messages are handled by processMsg on that
// thread. Other threads reach an actor only through postMsg. Beside the thread binding an actor
// has a parent to report to, a name, a statistics record, a status row for the configuration
// store, an error history, the group set of its parent that holds it, and a state. It is the user
// of its asynchronous connections (the AsyncRedisUser callbacks run on its thread).
//
// mState changes only on the actor's own thread. mGroup is written only by the parent on the
// parent's thread and by the destructor, which runs there too (after the actor's thread ended).
#pragma once

#include <stdint.h>

#include <set>

#include "runtime/SyncerStat.h"
#include "runtime/msg_msg.h"
#include "runtime/msg_types.h"
#include "runtime/syncer_errors.h"
#include "servers/AsyncRedisUser.h"
#include "servers/CCSTable.h"

struct event_base;
class SyncerThread;
class MSG_addintionalInfo;
class MSGRecipient;

// A group set of a parent's children, ordered by address.
using RecipientSet = std::set<MSGRecipient*>;

class MSGRecipient : public AsyncRedisUser {
public:
    explicit MSGRecipient(MSGRecipient* reportTo = nullptr);
    MSGRecipient(const MSGRecipient&) = delete;
    MSGRecipient& operator=(const MSGRecipient&) = delete;

    // AsyncRedisUser: on_error, on_ready, on_disconnect, on_reply stay pure.

    // Refreshes the status-row fields (last update, status, totals) with the time text `now`.
    virtual void refreshReflectedState(const char* now) = 0;
    // Fills the status row; `writePsyncInfo` adds the psync positions.
    virtual void updateCCSTable(const char* now, bool writePsyncInfo) = 0;
    // Copies the statistics into `out`. May be called from the parent's thread.
    virtual void getSyncerStat(SyncerStat& out) = 0;
    // Fills `out` with the actor's current error; true when it did.
    virtual bool getTopError(SyncerErrors::Entry& out) = 0;

    // Leaves the parent's group set, then unregisters from its thread, which drops the messages
    // still queued for it.
    ~MSGRecipient() override;

    // Handles one message on the actor's own thread. The message and its attachment are destroyed
    // when this returns: keep a clone of an attachment that is needed later.
    virtual void processMsg(MSG_msg_t& msg) = 0;
    // Writes one log line at `level` describing the actor's state; `reason` says why.
    virtual void detailedReport(const char* reason, int level) = 0;
    // After a status report: trims the error history (markReported).
    virtual void trimErrorHistory();
    // Reports that the local host name is too long for SASL: a hostname-too-long alert to the
    // parent (to itself without one) and an error entry in the history.
    virtual void sendHostnameTooLongAlert();

    // Binds the actor to `thread` and registers it there (which sets mEventBase).
    void setThread(SyncerThread* thread);

    // Queues message `msg` for `recipient` on the recipient's thread with a clone of `info` (null
    // stays null); the caller keeps `info`. The notification result is ignored. thread-safe
    static void postMsg(MSGRecipient* recipient, uint32_t msg, MSGRecipient* sender, const MSG_addintionalInfo* info);

    SyncerThread* mThread = nullptr;
    event_base* mEventBase = nullptr;  // set by the thread on registration
    MSGRecipient* mReportTo;           // the parent; null for a root manager
    SyncerStat mSyncerStat;
    char mName[100] = {0};  // set by the subclass; names the actor in logs, rows and client names
    CCSTable mCcsTable{""};
    SyncerErrors mErrors;
    RecipientSet* mGroup = nullptr;  // the parent's group set holding this actor, or null
    uint32_t mState = st_clean;
};
