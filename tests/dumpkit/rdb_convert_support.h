// Helpers of the snapshot converter tests: the caller's side of one conversion (a reader table
// over bytes in memory with the progress, cancelled and error callbacks), snapshot capture from a
// live redis-server with redis-cli --rdb, destination sockets as the syncer opens them, a
// key-by-key comparison of two servers, and a socketpair destination that records the commands it
// receives. Used by one test thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dumpkit/rdb_to_cmds.h"
#include "tests/support/redis_server.h"

namespace rdbtest {

// The caller's side of one conversion.
struct Conversion {
    std::string data;      // what the reader can deliver
    size_t pos = 0;        // bytes delivered so far
    bool discarded = false;
    std::vector<std::string> errors;
    int64_t lastProgress = -1;
    bool progressBackwards = false;
    // The cancelled callback's answer (none: never cancelled).
    std::function<bool(const Conversion&)> cancelWhen;
    int cancelCalls = 0;

    explicit Conversion(std::string bytes) : data(std::move(bytes)) {}

    // Runs sock2sock_rdb_to_cmds with this caller's reader table and callbacks.
    int run(const std::vector<int>& fds, const char* version = "7.0", int numericAsCounter = 0,
            int64_t maxBulkLen = 0, int removeTag = 0, const char* keyPrefix = nullptr);
};

// The conversion's error text, or "" without one.
std::string firstError(const Conversion& c);

// A server for these tests: DEBUG enabled (value digests) and snapshots for redis-cli --rdb at
// once, with the further configuration lines given.
testsupport::RedisServer::Options serverOptions(std::vector<std::string> extra = {});

// A snapshot of the server's data set as redis-cli --rdb receives it; empty on failure.
std::string captureSnapshot(testsupport::RedisServer& server);

// n blocking TCP connections to the server with 2-second send and receive time-outs.
std::vector<int> openSockets(testsupport::RedisServer& server, int n);
void closeSockets(std::vector<int>& fds);

// "major.minor" of the server's version.
std::string serverVersion(testsupport::RedisServer& server);

// Every key of `src` exists in `dst` with the same value digest and absolute expiry, and `dst`
// holds no other key (gtest expectations).
void expectSameData(testsupport::RedisServer& src, testsupport::RedisServer& dst);

// The reply as text, leaving out the values of the named map fields (at any depth).
std::string render(const testsupport::RespReply& r, const std::set<std::string>& skip);
// A stream's whole state as XINFO STREAM FULL reports it, without the named fields.
std::string streamState(testsupport::RedisServer& s, const std::string& key, const std::set<std::string>& skip);
// A group's pending list without the idle times (they run on): ids, owners and delivery counts.
std::string pendingList(testsupport::RedisServer& s, const std::string& key, const std::string& group);

// The far end of a socketpair acting as a destination: it records each command it receives
// and answers it with +OK (or, when `answer` is false, reads nothing and stays silent).
class RecordingDest {
public:
    explicit RecordingDest(bool answer = true);
    ~RecordingDest();
    int fd() const { return mOurs; }
    // Ends the conversation (closes the converter's end) and returns what was received.
    std::vector<std::vector<std::string>> finish();

private:
    void loop();
    int mOurs = -1;
    int mTheirs = -1;
    bool mAnswer;
    std::thread mThread;
    std::vector<std::vector<std::string>> mCommands;
};

// Deterministic bytes that do not compress.
std::string noise(size_t n, uint32_t seed);

}  // namespace rdbtest
