#include "runtime/syncer_thread.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "infra/log.h"
#include "core/msg_addintional_info.h"
#include "runtime/msg_recipient.h"

void SyncerThread::initEventLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The standard functions are the process allocator (jemalloc where it is linked).
        event_set_mem_functions(malloc, realloc, free);
        evthread_use_pthreads();
    });
}

SyncerThread::SyncerThread(pthread_t tid) : mThreadId(tid) { init(); }

SyncerThread::SyncerThread() { init(); }

void SyncerThread::init() {
    char err[256];
    int fds[2];
    // Non-blocking at both ends: a post never waits for the loop, and the loop empties the pipe
    // without blocking.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_ERROR("%s: %s", "Can't create notify pipe", err);
        exit(1);
    }
    mNotifyReadFd = fds[0];
    mNotifyWriteFd = fds[1];

    mBase = event_base_new();
    if (!mBase) {
        BLOG_CRIT("Can't allocate event base\n");
        exit(1);
    }

    event_assign(&mNotifyEvent, mBase, mNotifyReadFd, EV_READ | EV_PERSIST, passMsg, this);
    if (event_add(&mNotifyEvent, nullptr) != 0) {
        BLOG_CRIT("Can't monitor libevent notify pipe\n");
        exit(1);
    }
    initQueue();
}

void SyncerThread::initQueue() {
    pthread_mutex_init(&mRecipientsMutex, nullptr);
    pthread_mutex_init(&mQueueMutex, nullptr);
    mQueueHead = nullptr;
    mQueueTail = nullptr;
    mQueueCount = 0;
}

SyncerThread::~SyncerThread() {
    for (mq_item* item = queuePop(); item; item = queuePop()) freeItem(item);

    // Off the base before its descriptor goes.
    event_del(&mNotifyEvent);
    if (mNotifyReadFd != -1) close(mNotifyReadFd);
    if (mNotifyWriteFd != -1) close(mNotifyWriteFd);
    mNotifyReadFd = -1;
    mNotifyWriteFd = -1;

    pthread_mutex_lock(&mRecipientsMutex);
    bool left = !mMSGRecipients.empty();
    pthread_mutex_unlock(&mRecipientsMutex);
    if (left) BLOG_WARN("SyncerThread deleted while msgrecipients list is not empty");

    event_base_loopbreak(mBase);
    event_base_free(mBase);
    mBase = nullptr;

    std::vector<MSGRecipient*>().swap(mMSGRecipients);
    pthread_mutex_destroy(&mQueueMutex);
    pthread_mutex_destroy(&mRecipientsMutex);
}

void* SyncerThread::threadMain(void* arg) {
    SyncerThread* self = static_cast<SyncerThread*>(arg);
    event_base_loop(self->mBase, 0);
    return nullptr;
}

int SyncerThread::run_thread() {
    int rc = pthread_create(&mThreadId, nullptr, threadMain, this);
    if (rc != 0) {
        char err[256];
        errno = rc;
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_CRIT("Can't create thread: %s\n", err);
        exit(1);
    }
    mStarted = true;
    return 0;
}

void SyncerThread::run() { event_base_loop(mBase, 0); }

int SyncerThread::join() {
    brontel_assert(mStarted);
    mStarted = false;
    return pthread_join(mThreadId, nullptr);
}

bool SyncerThread::sendMsg(const MSG_msg_t& msg) {
    mq_item* item = newItem();
    item->msg = msg;  // deep copy: the item gets its own clone of the attachment
    return queueAndNotify(item);
}

bool SyncerThread::sendMsg(MSG_msg_t&& msg) {
    mq_item* item = newItem();
    item->msg = std::move(msg);
    return queueAndNotify(item);
}

bool SyncerThread::queueAndNotify(mq_item* item) {
    uint32_t msgId = item->msg.msg;
    MSGRecipient* recipient = item->msg.recipient;
    item->next = nullptr;
    pthread_mutex_lock(&mQueueMutex);
    pushLocked(item);
    // Only the post that finds no wake-up owed writes the byte: one byte wakes the loop for all.
    const bool wake = !mWakeOwed;
    mWakeOwed = true;
    pthread_mutex_unlock(&mQueueMutex);
    // The item may be delivered and freed from here on: only the copies above are used.
    BLOG_DEBUG("pushed an mq_item this = %p, msg = %d, recipient = %p\n", (void*)this, (int)msgId,
               (void*)recipient);
    return !wake || writeWakeByte();
}

bool SyncerThread::writeWakeByte() {
    const char byte = 'm';
    ssize_t n;
    do {
        n = write(mNotifyWriteFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // A full pipe already holds a byte the loop has still to read.
    if (n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return true;
    char err[256];
    convert_errno_to_strerr(err, sizeof(err));
    BLOG_ERROR("%s: %s", "Writing to thread notify pipe failed", err);
    // No byte is on its way: the next post writes one, and its wake-up delivers what waits too.
    pthread_mutex_lock(&mQueueMutex);
    mWakeOwed = false;
    pthread_mutex_unlock(&mQueueMutex);
    return false;
}

void SyncerThread::passMsg(evutil_socket_t fd, short, void* arg) {
    SyncerThread* self = static_cast<SyncerThread*>(arg);
    char bytes[64];
    ssize_t n;
    bool gotByte = false;
    for (;;) {
        n = read(fd, bytes, sizeof(bytes));
        if (n > 0) {
            gotByte = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (!gotByte && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        BLOG_ERROR("Can't read from libevent pipe\n");
    self->deliverQueued();
}

void SyncerThread::deliverQueued() {
    // The messages queued now are this wake-up's; a post from here on finds no wake-up owed and
    // writes a new byte, so what handlers post to this thread waits for the next turn of the loop
    // and timers and connections are served in between.
    pthread_mutex_lock(&mQueueMutex);
    uint32_t batch = mQueueCount;
    mWakeOwed = false;
    pthread_mutex_unlock(&mQueueMutex);
    // One at a time from the shared FIFO, so that a recipient removed by an earlier handler of the
    // batch has its messages dropped with it and gets nothing.
    for (; batch > 0; --batch) {
        mq_item* item = queuePop();
        if (!item) return;
        deliverOne(item);
        // A handler that breaks or exits the loop (a shard syncer at ACTION_destruct) is the last
        // one to run here: its actor may be deleted by another thread as soon as the loop ends.
        // What is left waits, with a wake-up owed, for the loop to run again.
        if (event_base_got_break(mBase) || event_base_got_exit(mBase)) {
            pthread_mutex_lock(&mQueueMutex);
            const bool wake = mQueueCount > 0 && !mWakeOwed;
            if (wake) mWakeOwed = true;
            pthread_mutex_unlock(&mQueueMutex);
            if (wake) writeWakeByte();
            return;
        }
    }
}

void SyncerThread::deliverOne(mq_item* item) {
    BLOG_DEBUG("TMP poped an mq_item this = %p\n", (void*)this);

    MSGRecipient* recipient = item->msg.recipient;
    MSGRecipient* first = nullptr;
    pthread_mutex_lock(&mRecipientsMutex);
    bool registered = findMSGRecipient(recipient) != mMSGRecipients.end();
    if (registered) {
        BLOG_DEBUG("found recipent %p\n", (void*)recipient);
    } else if (!mMSGRecipients.empty()) {
        first = mMSGRecipients.front();
    }
    pthread_mutex_unlock(&mRecipientsMutex);

    if (registered) {
        recipient->processMsg(item->msg);
    } else {
        BLOG_WARN("recipent of MSG does no longer belong to this msgrecipient thread msgrecipient = %p "
                  "*mMSGRecipients.begin() = %p\n",
                  (void*)recipient, (void*)first);
    }
    freeItem(item);
}

std::vector<MSGRecipient*>::iterator SyncerThread::findMSGRecipient(MSGRecipient* r) {
    for (auto it = mMSGRecipients.begin(); it != mMSGRecipients.end(); ++it) {
        if (*it == r) return it;
    }
    return mMSGRecipients.end();
}

void SyncerThread::addMSGRecipient(MSGRecipient* r) {
    brontel_assert(r != nullptr);
    pthread_mutex_lock(&mRecipientsMutex);
    if (findMSGRecipient(r) != mMSGRecipients.end()) {
        pthread_mutex_unlock(&mRecipientsMutex);
        BLOG_DEBUG("found recipent %p\n", (void*)r);
        return;
    }
    mMSGRecipients.push_back(r);
    r->mEventBase = mBase;
    pthread_mutex_unlock(&mRecipientsMutex);
}

bool SyncerThread::hasMSGRecipient(MSGRecipient* r) {
    pthread_mutex_lock(&mRecipientsMutex);
    bool found = findMSGRecipient(r) != mMSGRecipients.end();
    pthread_mutex_unlock(&mRecipientsMutex);
    return found;
}

bool SyncerThread::removeMSGRecipient(MSGRecipient* r) {
    pthread_mutex_lock(&mRecipientsMutex);
    auto it = findMSGRecipient(r);
    bool found = it != mMSGRecipients.end();
    if (found) mMSGRecipients.erase(it);
    MSGRecipient* first = mMSGRecipients.empty() ? nullptr : mMSGRecipients.front();
    pthread_mutex_unlock(&mRecipientsMutex);

    // Drop what is still queued for it.
    mq_item* dropped = nullptr;
    pthread_mutex_lock(&mQueueMutex);
    mq_item** link = &mQueueHead;
    mq_item* prev = nullptr;
    while (*link) {
        mq_item* item = *link;
        if (item->msg.recipient != r) {
            prev = item;
            link = &item->next;
            continue;
        }
        *link = item->next;
        if (mQueueTail == item) mQueueTail = prev;
        --mQueueCount;
        item->next = dropped;
        dropped = item;
    }
    pthread_mutex_unlock(&mQueueMutex);

    while (dropped) {
        mq_item* next = dropped->next;
        BLOG_WARN("recipent of MSG does no longer belong to this msgrecipient thread msgrecipient = %p "
                  "*mMSGRecipients.begin() = %p\n",
                  (void*)r, (void*)first);
        freeItem(dropped);
        dropped = next;
    }
    return found;
}

bool SyncerThread::clearMSGRecipients() {
    pthread_mutex_lock(&mRecipientsMutex);
    mMSGRecipients.clear();
    pthread_mutex_unlock(&mRecipientsMutex);
    return true;
}

uint32_t SyncerThread::queueCount() {
    pthread_mutex_lock(&mQueueMutex);
    uint32_t n = mQueueCount;
    pthread_mutex_unlock(&mQueueMutex);
    return n;
}

uint32_t SyncerThread::pushLocked(mq_item* item) {
    if (mQueueTail) {
        mQueueTail->next = item;
    } else {
        mQueueHead = item;
    }
    mQueueTail = item;
    return ++mQueueCount;
}

mq_item* SyncerThread::popLocked() {
    mq_item* item = mQueueHead;
    if (item) {
        mQueueHead = item->next;
        if (!mQueueHead) mQueueTail = nullptr;
        --mQueueCount;
        item->next = nullptr;
    }
    return item;
}

mq_item* SyncerThread::queuePop() {
    pthread_mutex_lock(&mQueueMutex);
    mq_item* item = popLocked();
    pthread_mutex_unlock(&mQueueMutex);
    return item;
}

mq_item* SyncerThread::newItem() { return new mq_item(); }

void SyncerThread::freeItem(mq_item* item) { delete item; }
