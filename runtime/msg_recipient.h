// Actor base: an object bound to one SyncerThread whose messages are handled by processMsg on that
// thread. Other threads reach an actor only through postMsg. This holds the thread binding and the
// message entry points; the status row, error history, statistics and the asynchronous-connection
// callbacks are added by the actor framework proper.
#pragma once

#include <stdint.h>

#include "runtime/msg_msg.h"
#include "runtime/msg_types.h"

struct event_base;
class SyncerThread;
class MSG_addintionalInfo;

class MSGRecipient {
public:
    explicit MSGRecipient(MSGRecipient* reportTo = nullptr);
    MSGRecipient(const MSGRecipient&) = delete;
    MSGRecipient& operator=(const MSGRecipient&) = delete;
    // Unregisters from its thread, which drops the messages still queued for it.
    virtual ~MSGRecipient();

    // Handles one message on the actor's own thread. The message and its attachment are destroyed
    // when this returns: keep a clone of an attachment that is needed later.
    virtual void processMsg(MSG_msg_t& msg) = 0;

    // Binds the actor to `thread` and registers it there (which sets mEventBase).
    void setThread(SyncerThread* thread);

    // Queues message `msg` for `recipient` on the recipient's thread with a clone of `info` (null
    // stays null); the caller keeps `info`. The notification result is ignored. thread-safe
    static void postMsg(MSGRecipient* recipient, uint32_t msg, MSGRecipient* sender, const MSG_addintionalInfo* info);

    SyncerThread* mThread = nullptr;
    event_base* mEventBase = nullptr;  // set by the thread on registration
    MSGRecipient* mReportTo;
    char mName[100] = {0};
    uint32_t mState = st_clean;
};
