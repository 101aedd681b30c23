// The RDB loading thread of one replica-of full synchronisation. The shard syncer's thread hands
// the snapshot bytes it reads from the source to `write`, which puts them into a bounded hand-off
// buffer and never blocks; the RDB thread (`run`) drives the snapshot converter, whose reader
// functions take the bytes out of that buffer (waiting on a condition when it runs dry) and whose
// commands go straight to the RDB destination sockets. The end is reported by one message to the
// owner: MSG_rdb_sync_performed or MSG_rdb_sync_error; a cancelled thread reports nothing.
//
// Flow control: the buffer holds at most 64 MiB (or what one pending read needs, when more); the
// owner holds reading from its source when `write` accepts less than offered and resumes on
// MSG_rdb_low_watermark, posted when the RDB thread drains the buffer from above 16 MiB to 16 MiB
// or less (or waits for a large read while more than 16 MiB wait).
//
// Threads: the owner's thread calls write, cancel, the counters, the failed flag and the expected
// total; the RDB thread runs run and the converter's callbacks. The mutex guards the buffer,
// wanted, total read and the error text; the failed flag and the expected total are atomic. The
// RDB thread touches nothing of the owner but posting to it and the destination sockets, which the
// owner leaves alone until it has joined the thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "dumpkit/rdb_to_cmds.h"

struct evbuffer;
struct redisContext;
class MSGRecipient;
class ServerAddrInfo;
class SyncerConfig;

class RDBThread {
public:
    static constexpr uint64_t EVBUF_CAPACITY = 64ull * 1024 * 1024;
    static constexpr uint64_t EVBUF_LOW_WATERMARK = 16ull * 1024 * 1024;
    static constexpr size_t ERROR_TEXT_SIZE = 512;

    // Copies `config`; takes the descriptors of the `n` contexts in `dstCtxs` (which stay the
    // owner's). `owner` names the log lines and receives the messages; it must outlive the thread.
    RDBThread(MSGRecipient* owner, const SyncerConfig& config, redisContext* const* dstCtxs, uint32_t n,
              int64_t expectedTotal);
    RDBThread(const RDBThread&) = delete;
    RDBThread& operator=(const RDBThread&) = delete;
    // The owner joins the thread first.
    ~RDBThread();

    // Starts the thread on run; 0. A thread that cannot be created ends the process (1).
    int run_thread();
    // Waits for the thread started by run_thread; the pthread_join result.
    int join();
    // The thread body: one conversion, then at most one message to the owner.
    void run();

    // Appends as much of `data` as the buffer takes; the number accepted. Owner's thread; never
    // blocks.
    uint64_t write(const void* data, uint64_t count);
    // Sets the failed flag and wakes a waiting read. Owner's thread (teardown), after it shut the
    // destination sockets down.
    void cancel();

    uint64_t evbufLen();        // bytes waiting in the buffer; thread-safe
    uint64_t evbufTotalRead();  // bytes handed to the converter so far; thread-safe
    // True while the converter's read waits for bytes. thread-safe
    bool readWaiting();
    // Set by cancel or by the converter's error report; stays set. thread-safe
    bool failed() const { return mFailed.load(); }
    int64_t expectedTotal() const { return mExpectedTotal.load(); }
    // Raises (or sets) the total the progress lines are measured against. thread-safe
    void setExpectedTotal(int64_t total) { mExpectedTotal.store(total); }
    // The first error text the converter reported; empty when none. Read it after join.
    const char* errorText() const { return mErrorText; }

    // What the converter is handed; each takes this RDBThread as its context.
    static void progressCb(void* ctx, int64_t transferred);
    static int cancelledCb(void* ctx);
    static int errorCb(void* ctx, const char* text);
    static const rdb_reader_table kReaderTable;

private:
    static void* threadMain(void* arg);
    static int readCb(void* ctx, void* buf, size_t count);
    static uint64_t totalReadCb(void* ctx);
    static int discardCb(void* ctx);

    int read(void* buf, size_t count);
    void progress(int64_t transferred);
    void reportError(const char* text);
    void postToOwner(uint32_t msg);

    MSGRecipient* mOwner;
    std::unique_ptr<SyncerConfig> mConfig;
    pthread_t mThreadId{};
    bool mStarted = false;
    std::unique_ptr<int[]> mSockDst;
    uint32_t mNumSockDst;
    uint32_t mLastPercentage = 0;  // RDB thread only
    std::atomic<int64_t> mExpectedTotal;
    std::atomic<bool> mFailed{false};
    int64_t mLastProgressSec = 0;  // RDB thread only
    const ServerAddrInfo* mDst;    // inside mConfig

    pthread_mutex_t mMutex;
    pthread_cond_t mCond;
    evbuffer* mEvbuf;          // guarded by mMutex
    uint64_t mWanted = 0;      // guarded by mMutex; 0 when no read waits
    uint64_t mTotalRead = 0;   // guarded by mMutex
    char mErrorText[ERROR_TEXT_SIZE] = {0};  // guarded by mMutex; the first report's text
    bool mErrorReported = false;             // guarded by mMutex
};
