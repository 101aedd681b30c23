// RDB loading thread: construction, the thread body, the hand-off buffer's writer (owner's
// thread) and the converter's reader functions and callbacks (RDB thread). See RDBThread.h.
#include "syncers/RDBThread.h"

#include <errno.h>
#include <event2/buffer.h>
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "core/GlobalCTX.h"
#include "core/ServerAddrInfo.h"
#include "infra/clock/time.h"
#include "infra/log.h"
#include "runtime/SyncerConfig.h"
#include "runtime/msg_recipient.h"
#include "runtime/msg_types.h"
#include "runtime/syncer_exit.h"

// Converts an RDB stream into commands for the destination sockets on a thread of its own. The
// owner's thread feeds bytes with write, and the converter pulls them through this table's
// callbacks, blocking in read until a whole request is buffered. One mutex guards the buffer and
// its counters, and the condition variable wakes the reader. Results and requests for more data go
// back to the owner as messages. The order is run_thread, writes, an optional cancel, then join,
// which must come before destruction.
const rdb_reader_table RDBThread::kReaderTable = {RDBThread::readCb, nullptr, RDBThread::totalReadCb,
                                                  RDBThread::discardCb, nullptr};

RDBThread::RDBThread(MSGRecipient* owner, const SyncerConfig& config, redisContext* const* dstCtxs, uint32_t n,
                     int64_t expectedTotal)
    : mOwner(owner),
      mConfig(config.clone()),
      mSockDst(new int[n > 0 ? n : 1]),
      mNumSockDst(n),
      mExpectedTotal(expectedTotal),
      mDst(&mConfig->m.dstAddrInfo),
      mEvbuf(evbuffer_new()) {
    // Only the descriptors are copied, so the contexts must stay open while the thread runs. A
    // missing context becomes -1, which keeps the indexes aligned with the caller's.
    for (uint32_t i = 0; i < n; ++i)
        mSockDst[i] = dstCtxs[i] != nullptr ? dstCtxs[i]->fd : -1;
    brontel_assert(mEvbuf != nullptr);
    pthread_mutex_init(&mMutex, nullptr);
    pthread_cond_init(&mCond, nullptr);
}

RDBThread::~RDBThread() {
    // A thread that has not been joined could still use the mutex and the buffer freed below.
    brontel_assert(!mStarted);
    pthread_cond_destroy(&mCond);
    pthread_mutex_destroy(&mMutex);
    evbuffer_free(mEvbuf);
}

void* RDBThread::threadMain(void* arg) {
    static_cast<RDBThread*>(arg)->run();
    return nullptr;
}

int RDBThread::run_thread() {
    int rc = pthread_create(&mThreadId, nullptr, threadMain, this);
    if (rc != 0) {
        char err[256];
        // pthread_create returns its error code and does not set errno, from which the text is
        // made.
        errno = rc;
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_CRIT("%s Can't create RDB thread: %s\n", mOwner->mName, err);
        syncer_exit(1, "Can't create RDB thread");
    }
    mStarted = true;
    return 0;
}

int RDBThread::join() {
    brontel_assert(mStarted);
    mStarted = false;
    return pthread_join(mThreadId, nullptr);
}

void RDBThread::run() {
    for (uint32_t i = 0; i < mNumSockDst; ++i)
        fprintf(stderr, "%s mSockDst[%d]=%d\n", mOwner->mName, (int)i, mSockDst[i]);
    BLOG_INFO("RDBThread: sock2sock_rdb_to_cmds would try restore = %d\n", (int)mConfig->m.try_rdb_restore);

    const GlobalConfig* process = GlobalCTX::st_config;
    // No source descriptor is passed (-1), because the input comes through kReaderTable. The
    // callbacks get this object as their context.
    int ret = sock2sock_rdb_to_cmds(-1, mSockDst.get(), mNumSockDst, mExpectedTotal.load(), progressCb, nullptr,
                                    cancelledCb, errorCb, this, &kReaderTable, 0,
                                    mDst->redis_major_minor_version_str.c_str(), mConfig->m.numeric_as_counter,
                                    mConfig->m.max_bulk_len,
                                    process != nullptr && process->remove_tag_from_hash_and_index_name,
                                    process != nullptr ? process->keyPrefixOrNull() : nullptr);

    // The error text and flag are written under the mutex by reportError, so they are read under
    // it too.
    pthread_mutex_lock(&mMutex);
    bool errorReported = mErrorReported;
    BLOG_INFO("RDBThread: sock2sock_rdb_to_cmds returned with ret = %d, redis_error_msg = %s\n", ret, mErrorText);
    pthread_mutex_unlock(&mMutex);

    // Failed without an error report is a cancellation: the owner is tearing the phase down and
    // expects nothing. (An error reported with an empty text still ends in MSG_rdb_sync_error.)
    if (mFailed.load() && !errorReported)
        return;
    postToOwner(ret == 0 ? MSG_rdb_sync_performed : MSG_rdb_sync_error);
}

void RDBThread::postToOwner(uint32_t msg) { MSGRecipient::postMsg(mOwner, msg, nullptr, nullptr); }

// Returns how many bytes were taken, possibly fewer than offered or 0; the caller keeps the rest
// and offers it again. It never blocks for space. Example with a capacity of 100 and 90 buffered:
// of 30 bytes 10 are accepted, but all 30 if a read is waiting for 150.
uint64_t RDBThread::write(const void* data, uint64_t count) {
    if (count == 0)
        return 0;
    pthread_mutex_lock(&mMutex);
    // A read waiting for more than the usual capacity (one very large value) must be satisfiable.
    uint64_t capacity = std::max(EVBUF_CAPACITY, mWanted);
    uint64_t buffered = evbuffer_get_length(mEvbuf);
    // The buffer can exceed the capacity after a very large read has given up and mWanted has
    // dropped to 0. The comparison keeps the unsigned subtraction from wrapping.
    uint64_t accepted = buffered <= capacity ? std::min(count, capacity - buffered) : 0;
    if (accepted > 0 && evbuffer_add(mEvbuf, data, accepted) != 0)
        accepted = 0;
    // The reader is woken only once its whole request can be met, not for each piece that arrives.
    if (mWanted != 0 && evbuffer_get_length(mEvbuf) >= mWanted)
        pthread_cond_signal(&mCond);
    pthread_mutex_unlock(&mMutex);
    return accepted;
}

void RDBThread::cancel() {
    // Set before the mutex is taken. The reader holds the mutex from its check of mFailed until it
    // waits, so it either sees the flag or is already waiting when the signal comes; no wake-up is
    // lost.
    mFailed.store(true);
    pthread_mutex_lock(&mMutex);
    if (mWanted != 0)
        pthread_cond_signal(&mCond);
    pthread_mutex_unlock(&mMutex);
}

uint64_t RDBThread::evbufLen() {
    pthread_mutex_lock(&mMutex);
    uint64_t len = evbuffer_get_length(mEvbuf);
    pthread_mutex_unlock(&mMutex);
    return len;
}

// Counts bytes handed to the converter, not those still buffered or dropped by discardCb.
uint64_t RDBThread::evbufTotalRead() {
    pthread_mutex_lock(&mMutex);
    uint64_t total = mTotalRead;
    pthread_mutex_unlock(&mMutex);
    return total;
}

bool RDBThread::readWaiting() {
    pthread_mutex_lock(&mMutex);
    bool waiting = mWanted != 0;
    pthread_mutex_unlock(&mMutex);
    return waiting;
}

// All or nothing: returns 1 with exactly count bytes copied, or 0 after a cancellation or error,
// leaving buf untouched.
int RDBThread::read(void* buf, size_t count) {
    if (count == 0 || mFailed.load())
        return 0;
    pthread_mutex_lock(&mMutex);
    // Announces the size to write, which raises its capacity for it and knows when to signal.
    mWanted = count;
    while (evbuffer_get_length(mEvbuf) < count) {
        if (mFailed.load())
            break;
        // The owner may be holding its source while more than the low watermark waits here: let
        // it resume, or a read larger than the buffer holds would never be filled.
        if (evbuffer_get_length(mEvbuf) > EVBUF_LOW_WATERMARK && count >= EVBUF_LOW_WATERMARK)
            postToOwner(MSG_rdb_low_watermark);
        // Waiting releases the mutex so that write can add data. The loop checks the length again
        // because a wake-up may be spurious or come from cancel.
        pthread_cond_wait(&mCond, &mMutex);
    }
    // A read that gives up no longer raises the writer's capacity.
    mWanted = 0;
    // A failure wins even if enough bytes have arrived in the meantime, so the converter stops
    // early.
    if (mFailed.load()) {
        pthread_mutex_unlock(&mMutex);
        return 0;
    }
    uint64_t before = evbuffer_get_length(mEvbuf);
    evbuffer_remove(mEvbuf, buf, count);
    mTotalRead += count;
    // Only the read that takes the buffer across the mark posts the message. With a mark of 10,
    // going from 15 to 7 posts once, and from 7 to 3 does not.
    bool crossed = before > EVBUF_LOW_WATERMARK && evbuffer_get_length(mEvbuf) <= EVBUF_LOW_WATERMARK;
    pthread_mutex_unlock(&mMutex);
    if (crossed)
        postToOwner(MSG_rdb_low_watermark);
    return 1;
}

int RDBThread::readCb(void* ctx, void* buf, size_t count) { return static_cast<RDBThread*>(ctx)->read(buf, count); }

uint64_t RDBThread::totalReadCb(void* ctx) { return static_cast<RDBThread*>(ctx)->evbufTotalRead(); }

int RDBThread::discardCb(void* ctx) {
    RDBThread* self = static_cast<RDBThread*>(ctx);
    pthread_mutex_lock(&self->mMutex);
    // These bytes are dropped without being added to mTotalRead.
    evbuffer_drain(self->mEvbuf, evbuffer_get_length(self->mEvbuf));
    pthread_mutex_unlock(&self->mMutex);
    return 1;
}

void RDBThread::progressCb(void* ctx, int64_t transferred) { static_cast<RDBThread*>(ctx)->progress(transferred); }

void RDBThread::progress(int64_t transferred) {
    if (mFailed.load())
        return;
    // The expected size may be too low, so it grows with the data: 1200 transferred of 1000
    // expected counts as 100%, not 120%.
    if (transferred > mExpectedTotal.load())
        mExpectedTotal.store(transferred);
    int64_t expected = mExpectedTotal.load();
    if (expected <= 0)
        return;  // nothing transferred of nothing expected: no percentage to tell
    double percentage = (double)transferred * 100.0 / (double)expected;
    uint32_t whole = (uint32_t)percentage;
    // Works in whole percents that only rise: 250 of 1000 gives 25, and 255 of 1000 is then
    // ignored.
    if (whole <= mLastPercentage)
        return;
    if (log_level_enabled(LVL_INFO)) {
        int64_t now = infra::clock::now_realtime_coarse().secs();
        // At most one line is logged per second, except that 100% is logged regardless.
        if (now != mLastProgressSec || percentage == 100.0)
            BLOG_INFO("%s RDB %.2f%% done: %ld out of %ld \n", mOwner->mName, percentage, (long)transferred,
                      (long)expected);
        mLastProgressSec = now;
    }
    mLastPercentage = whole;
}

// Also true after a reported error, since reportError sets the same flag as cancel.
int RDBThread::cancelledCb(void* ctx) { return static_cast<RDBThread*>(ctx)->mFailed.load() ? 1 : 0; }

int RDBThread::errorCb(void* ctx, const char* text) {
    static_cast<RDBThread*>(ctx)->reportError(text);
    return -1;
}

void RDBThread::reportError(const char* text) {
    pthread_mutex_lock(&mMutex);
    // The first error is kept, as later ones are often its consequences. The separate flag lets
    // run tell an error with an empty text from a cancellation, which sends no message.
    if (!mErrorReported)
        snprintf(mErrorText, sizeof(mErrorText), "%s", text != nullptr ? text : "");
    mErrorReported = true;
    mFailed.store(true);
    if (mWanted != 0)
        pthread_cond_signal(&mCond);
    pthread_mutex_unlock(&mMutex);
}
