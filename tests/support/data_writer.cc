/*
 * Sends a repeatable stream of SET, INCR and RPUSH commands from its own thread and records what
 * the server should hold afterwards. A write enters the record once its reply has been checked;
 * the first unexpected reply ends the thread and sets a failure that bars later starts. One mutex
 * guards the record and the stop, pause and idle flags: mWake carries requests to the thread,
 * mChanged carries progress back. The client belongs to the thread while it runs, so other callers
 * touch it when the thread is parked or joined.
 */
#include "tests/support/data_writer.h"

#include <vector>

namespace testsupport {

namespace {

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// splitmix64: a small, seedable generator whose sequence is the same on every platform.
uint64_t nextRandom(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void ExpectedData::merge(const ExpectedData& other) {
    // Merged writers need distinct prefixes: insert keeps the entry already present for a shared
    // key, while writes is summed regardless.
    strings.insert(other.strings.begin(), other.strings.end());
    counters.insert(other.counters.begin(), other.counters.end());
    lists.insert(other.lists.begin(), other.lists.end());
    writes += other.writes;
}

DataWriter::DataWriter(RedisServer& source) : DataWriter(source, Options()) {}

DataWriter::DataWriter(RedisServer& source, Options options)
    : mSource(source), mOptions(std::move(options)), mRng(mOptions.seed) {}

DataWriter::~DataWriter() { stop(); }

std::string DataWriter::stringKey(int i) const { return mOptions.prefix + ":str:" + std::to_string(i); }
std::string DataWriter::counterKey(int i) const { return mOptions.prefix + ":ctr:" + std::to_string(i); }
std::string DataWriter::listKey(int i) const { return mOptions.prefix + ":list:" + std::to_string(i); }

bool DataWriter::start() {
    // A thread that ended by itself stays joinable until stop() joins it, so a restart needs
    // stop() first.
    if (mThread.joinable() || !mSource.connect(&mClient)) return false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mFailure.empty()) return false;
        if (mExpected.writes == 0) {
            // A fresh writer's expectations start from absent keys.
            std::vector<std::string> exists{"EXISTS"};
            for (int i = 0; i < mOptions.keysPerKind; ++i) {
                exists.push_back(stringKey(i));
                exists.push_back(counterKey(i));
                exists.push_back(listKey(i));
            }
            RespReply r = mClient.command(exists);
            if (r.type != RespReply::Type::Integer || r.integer != 0) {
                mFailure = "the writer's keys are not all absent at its first start: " + r.describe();
                return false;
            }
        }
        mStopAsked = false;
        mPauseAsked = false;
        mIdle = false;
    }
    mThread = std::thread([this] { loop(); });
    return true;
}

void DataWriter::loop() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        // The wait releases the mutex and ends early on a stop or pause, so a long interval delays
        // neither.
        if (mOptions.interval.count() > 0)
            mWake.wait_for(lock, mOptions.interval, [this] { return mStopAsked || mPauseAsked; });
        if (mPauseAsked && !mStopAsked) {
            mIdle = true;
            mChanged.notify_all();
            mWake.wait(lock, [this] { return mStopAsked || !mPauseAsked; });
            mIdle = false;
        }
        if (mStopAsked) break;
        lock.unlock();
        bool ok = writeOne();
        lock.lock();
        mChanged.notify_all();
        if (!ok) break;
    }
    // The end counts as idle, so pause() on a writer that has already failed succeeds instead of
    // waiting out its deadline.
    mIdle = true;
    mChanged.notify_all();
}

// One write and its check: INCR and RPUSH answer the key's new value, which must be the one the
// writer's own record predicts (anything else means another client changed the key).
bool DataWriter::writeOne() {
    uint64_t pick = nextRandom(&mRng);
    // keysPerKind is a divisor and must be above 0. The index skips the low 8 bits, which weigh in
    // the choice of kind: for pick 773 with three kinds and keysPerKind 2, 773 % 3 = 2 takes a
    // list, and 773 >> 8 = 3, 3 % 2 = 1 takes listKey(1).
    int i = static_cast<int>((pick >> 8) % static_cast<uint64_t>(mOptions.keysPerKind));
    const int kinds = mOptions.lists ? 3 : 2;
    RespReply r;
    if (pick % kinds == 0) {
        const std::string key = stringKey(mOptions.freshStrings ? mFreshKeys : i);
        std::string value;
        size_t len = 1 + nextRandom(&mRng) % 48;
        for (size_t k = 0; k < len; ++k) value += kAlphabet[nextRandom(&mRng) % (sizeof(kAlphabet) - 1)];
        r = mClient.command({"SET", key, value});
        std::lock_guard<std::mutex> lock(mMutex);
        if (r.isOk()) {
            if (mOptions.freshStrings) ++mFreshKeys;
            mExpected.strings[key] = value;
            ++mExpected.writes;
            return true;
        }
        mFailure = "SET " + key + " answered " + r.describe();
        return false;
    }
    // A counter counts its INCRs; a list's n-th RPUSH appends n.
    const bool counter = pick % kinds == 1;
    const std::string key = counter ? counterKey(i) : listKey(i);
    long long predicted;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A key not yet on record starts from 0, so its first RPUSH appends 1 and must answer
        // length 1. The lock ends before the command, so a slow server does not block readers of
        // the record.
        predicted = (counter ? mExpected.counters : mExpected.lists)[key] + 1;
    }
    r = counter ? mClient.command({"INCR", key}) : mClient.command({"RPUSH", key, std::to_string(predicted)});
    std::lock_guard<std::mutex> lock(mMutex);
    if (r.type == RespReply::Type::Integer && r.integer == predicted) {
        (counter ? mExpected.counters : mExpected.lists)[key] = predicted;
        ++mExpected.writes;
        return true;
    }
    mFailure = std::string(counter ? "INCR " : "RPUSH ") + key + " answered " + r.describe() + ", expected " +
               std::to_string(predicted);
    return false;
}

bool DataWriter::pause(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    // On a timeout the request stays set, and the writer still parks after its current write.
    mPauseAsked = true;
    mWake.notify_all();
    return mChanged.wait_for(lock, deadline, [this] { return mIdle; });
}

void DataWriter::resume() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPauseAsked = false;
    mWake.notify_all();
}

bool DataWriter::reconnect() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mPauseAsked || !mIdle || !mFailure.empty()) return false;
    // The writer thread waits for the pause to end and does not touch the client meanwhile.
    return mSource.connect(&mClient);
}

void DataWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopAsked = true;
        mWake.notify_all();
    }
    // Joined outside the lock, because the loop needs the mutex to see the request and finish.
    if (mThread.joinable()) mThread.join();
    mClient.close();
}

bool DataWriter::waitForWrites(uint64_t from, uint64_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    // With from = 120 and n = 50 this waits for 170 writes in total; a failure ends the wait at
    // once.
    mChanged.wait_for(lock, deadline, [&] { return !mFailure.empty() || mExpected.writes >= from + n; });
    return mFailure.empty() && mExpected.writes >= from + n;
}

uint64_t DataWriter::writes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mExpected.writes;
}

// The copy matches the server when the writer is parked or stopped; while it runs, a command may
// be applied there but not yet recorded.
ExpectedData DataWriter::expected() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mExpected;
}

std::string DataWriter::failure() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
}

}  // namespace testsupport
