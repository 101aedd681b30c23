// A write load on a source server, on a thread of its own: SET of random values, INCR of counters
// and RPUSH of sequence numbers (list n holds 1, 2, ... in order), over a small fixed set of keys,
// one command at a time on a connection of its own. It records what each acknowledged write makes
// the key hold, so the final content of every key is known: a write the syncer doubles or loses
// shows as a wrong counter or a list that is not 1..n. The test thread drives it (start, pause,
// resume, stop); the accessors are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/redis_server.h"
#include "tests/support/resp_client.h"

namespace testsupport {

// What the writer's keys must hold.
struct ExpectedData {
    std::map<std::string, std::string> strings;  // key -> last value SET
    std::map<std::string, long long> counters;   // key -> number of INCRs
    std::map<std::string, long long> lists;      // key -> n, the list is 1..n
    uint64_t writes = 0;                         // acknowledged writes

    // Adds the keys and writes of another writer (of another source, with keys of its own).
    void merge(const ExpectedData& other);
};

class DataWriter {
public:
    struct Options {
        // Keys are "<prefix>:str:<i>", "<prefix>:ctr:<i>" and "<prefix>:list:<i>", i < keysPerKind.
        // A hash tag in the prefix ("{a}fw") keeps every key in one cluster slot.
        std::string prefix = "fw";
        int keysPerKind = 4;
        uint64_t seed = 1;
        // Pause between two writes; zero writes as fast as the server answers.
        std::chrono::microseconds interval{0};
        // Each SET writes a key never written before ("<prefix>:str:<n>", n from 0), so a lost SET
        // shows as a missing key rather than being hidden by a later one.
        bool freshStrings = false;
        // Without lists the writes are SETs and INCRs only, half each.
        bool lists = true;
    };

    explicit DataWriter(RedisServer& source);
    DataWriter(RedisServer& source, Options options);
    ~DataWriter();  // stops the thread
    DataWriter(const DataWriter&) = delete;
    DataWriter& operator=(const DataWriter&) = delete;

    // Connects and starts writing; false when the connection fails or it already runs.
    bool start();
    // Stops writing and returns once the thread is idle: no write is in flight afterwards. False
    // when the thread did not reach its idle point within `deadline`.
    bool pause(std::chrono::milliseconds deadline = std::chrono::seconds(15));
    void resume();
    // While paused: a new connection to the source, for a source that was restarted meanwhile.
    // False when the writer is not paused and idle, or the connection fails.
    bool reconnect();
    // Ends the thread (after the write in flight). Idempotent.
    void stop();

    // Waits until `n` more writes than `from` were acknowledged; false at the deadline or when the
    // writer failed.
    bool waitForWrites(uint64_t from, uint64_t n, std::chrono::milliseconds deadline);
    uint64_t writes() const;
    // The content the keys must have; exact while paused or stopped.
    ExpectedData expected() const;
    // Empty while every write succeeded; otherwise the first failure (the writer then stopped: the
    // key it wrote is in an unknown state).
    std::string failure() const;

    std::string stringKey(int i) const;
    std::string counterKey(int i) const;
    std::string listKey(int i) const;

private:
    void loop();
    bool writeOne();

    RedisServer& mSource;
    Options mOptions;
    RespClient mClient;  // used by the writer thread only
    uint64_t mRng;       // writer thread only
    int mFreshKeys = 0;  // writer thread only: fresh string keys written
    std::thread mThread;

    mutable std::mutex mMutex;  // guards what follows
    std::condition_variable mWake;     // test thread -> writer: pause, resume, stop
    std::condition_variable mChanged;  // writer -> test thread: a write done, idle reached
    bool mPauseAsked = false;
    bool mStopAsked = false;
    bool mIdle = true;
    ExpectedData mExpected;
    std::string mFailure;
};

}  // namespace testsupport
