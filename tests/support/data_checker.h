// Compares a destination with its source after a run: first waits (bounded) until the destination
// has caught up, by replication offset or by the writer's keys, then compares DEBUG DIGEST of the
// two servers (keys that differ are named by DEBUG DIGEST-VALUE) and checks the writer's keys on
// both: every counter exact, every list exactly 1..n, every string the last value written. With
// several sources (the masters of a cluster) the destination must hold their union: it is compared
// key by key with the source that holds each key, and the writer's keys are checked on the
// destination. Every server needs "enable-debug-command yes". Used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/data_writer.h"
#include "tests/support/redis_server.h"

namespace testsupport {

class DataChecker {
public:
    DataChecker(RedisServer& source, RedisServer& destination);
    DataChecker(std::vector<RedisServer*> sources, RedisServer& destination);

    // Reads the replication offset of source `sourceIndex` now and waits until `destinationOffset` (e.g. a
    // native replica's offset, or the "psync_info" offset of the shard row) reaches it. False at
    // the deadline, with the two offsets in *why.
    bool waitForOffset(const std::function<long long()>& destinationOffset, std::chrono::milliseconds deadline,
                       std::string* why = nullptr, size_t sourceIndex = 0);
    // Waits until the destination holds every key of `expected` with its expected value. Stops
    // early when a counter or list went past its expected value (that cannot heal). False then or
    // at the deadline, with what still differs in *why.
    bool waitForData(const ExpectedData& expected, std::chrono::milliseconds deadline, std::string* why = nullptr);

    // Every difference found, one line each; empty when the destination holds the source's data set
    // (the sources' union) and exactly `expected` in the writer's keys.
    std::vector<std::string> differences(const ExpectedData& expected);

    // waitForData, then differences: success when nothing differs, else a failure naming each
    // difference.
    ::testing::AssertionResult caughtUpAndEqual(const ExpectedData& expected, std::chrono::milliseconds deadline);

private:
    // The writer's keys on one server against `expected`; `stopEarly` is set when a counter or
    // list is longer than expected.
    void checkKeys(RedisServer& server, const char* name, const ExpectedData& expected,
                   std::vector<std::string>* out, bool* stopEarly);
    void checkDigests(std::vector<std::string>* out);
    void checkKeyByKey(std::vector<std::string>* out);

    std::vector<RedisServer*> mSources;
    RedisServer& mDestination;
};

}  // namespace testsupport
