// One thread of the process with its own event base, notify pipe and locked FIFO of queued
// messages. Any thread may queue a message (sendMsg) and never waits for the loop: the pipe is
// non-blocking and gets one byte only when the FIFO goes from no wake-up owed to one owed, so a
// handler may post any number of messages, to its own thread too, and a stalled thread never holds
// up its posters. On each wake-up the owning thread's loop delivers the messages queued at that
// moment, one at a time and in FIFO order, to the recipient's processMsg, provided the recipient is
// still registered here; what handlers post meanwhile goes with the next wake-up, and nothing is
// delivered after a handler that broke or exited the loop.
// The main thread is wrapped by constructing with its pthread_t and calling run(); a worker is
// constructed empty and started with run_thread(). Delete a SyncerThread only after its loop has
// ended (for a worker: after join()).
#pragma once

#include <event2/event_struct.h>
#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "runtime/msg_msg.h"

struct event_base;
class MSGRecipient;

// One queued message. The item owns its message's attachment; deleting it deletes the attachment.
struct mq_item {
    MSG_msg_t msg;
    mq_item* next = nullptr;
};

class SyncerThread {
public:
    // Installs the process's allocator functions and pthread locking in the event library. Must
    // run once, before any event base or other event-library object exists; later calls do
    // nothing. Called by start-up.
    static void initEventLibrary();

    // Wraps the existing thread `tid` (the caller's own pthread_self()).
    explicit SyncerThread(pthread_t tid);
    // A worker; its thread is started by run_thread().
    SyncerThread();
    SyncerThread(const SyncerThread&) = delete;
    SyncerThread& operator=(const SyncerThread&) = delete;
    // Frees queued items undelivered, closes the pipe and frees the base.
    ~SyncerThread();

    // Starts the worker thread running the event loop; 0 on success. Failure ends the process (1).
    int run_thread();
    // Runs the event loop in the calling thread until the loop is broken or exited.
    void run();
    // Waits for a worker started by run_thread() to end; the pthread_join result.
    int join();

    // Queues a copy of `msg` (its attachment cloned) and makes sure the loop will wake for it;
    // true unless the notification byte could not be written. On false the item stays queued and
    // goes with the wake-up of a later post. thread-safe
    bool sendMsg(const MSG_msg_t& msg);
    // As above, taking the message (and its attachment) over instead of copying it. thread-safe
    bool sendMsg(MSG_msg_t&& msg);

    // Registers `r` once and sets its mEventBase. thread-safe
    void addMSGRecipient(MSGRecipient* r);
    // true when `r` is registered. thread-safe
    bool hasMSGRecipient(MSGRecipient* r);
    // Unregisters `r` (the others keep their order) and drops every queued message addressed to
    // it, freeing its attachment, so no message can reach a later actor at the same address; true
    // when `r` was registered. thread-safe
    bool removeMSGRecipient(MSGRecipient* r);
    // Empties the registry; returns true. thread-safe
    bool clearMSGRecipients();

    event_base* getEventBase() const { return mBase; }
    pthread_t getThreadId() const { return mThreadId; }
    // Number of queued, undelivered messages. thread-safe
    uint32_t queueCount();

private:
    void init();
    void initQueue();
    static void* threadMain(void* arg);
    // The notify event's callback: empties the pipe, then delivers the queued messages. Runs on
    // the loop.
    static void passMsg(evutil_socket_t fd, short what, void* arg);
    void deliverQueued();
    void deliverOne(mq_item* item);
    bool queueAndNotify(mq_item* item);
    // Writes the notification byte; false (logged, no wake-up owed any more) when it cannot.
    bool writeWakeByte();

    // Caller holds mRecipientsMutex.
    std::vector<MSGRecipient*>::iterator findMSGRecipient(MSGRecipient* r);

    mq_item* queuePop();
    // Caller holds mQueueMutex.
    uint32_t pushLocked(mq_item* item);
    mq_item* popLocked();
    static mq_item* newItem();
    static void freeItem(mq_item* item);

    pthread_t mThreadId{};
    bool mStarted = false;
    int mNotifyReadFd = -1;
    int mNotifyWriteFd = -1;
    pthread_mutex_t mRecipientsMutex;
    struct event mNotifyEvent;
    event_base* mBase = nullptr;
    mq_item* mQueueHead = nullptr;
    mq_item* mQueueTail = nullptr;
    uint32_t mQueueCount = 0;
    // A byte is in the pipe or on its way and the loop has not yet taken the FIFO's messages of
    // that wake-up. Guarded by mQueueMutex.
    bool mWakeOwed = false;
    pthread_mutex_t mQueueMutex;
    std::vector<MSGRecipient*> mMSGRecipients;  // not owned
};
