// The writer's load of the distributed scenarios against a real server: SETs of fresh keys and
// INCRs of its counters only, each SET on a key never written before, and a doubled SET or INCR
// replayed on the source shows in the checker.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tests/support/data_checker.h"
#include "tests/support/data_writer.h"
#include "tests/support/redis_server.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(E2eHarnessWriter, FreshStringKeysAndCountersOnly) {
    RedisServer::Options so;
    so.enableDebugCommand = true;
    RedisServer source(so), copy(so);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(copy.start());
    DataWriter::Options o;
    o.prefix = "s1";
    o.keysPerKind = 5;
    o.freshStrings = true;
    o.lists = false;
    DataWriter writer(source, o);
    ASSERT_TRUE(writer.start());
    ASSERT_TRUE(writer.waitForWrites(0, 300, 30s)) << writer.failure();
    ASSERT_TRUE(writer.pause());
    const ExpectedData e = writer.expected();
    EXPECT_TRUE(e.lists.empty());
    long long incrs = 0;
    for (const auto& [key, n] : e.counters) incrs += n;
    EXPECT_LE(e.counters.size(), 5u);
    // Every SET made a key of its own: s1:str:0 .. s1:str:<sets - 1>.
    EXPECT_EQ(e.strings.size() + static_cast<size_t>(incrs), e.writes);
    EXPECT_GT(e.strings.size(), 50u);
    for (size_t i = 0; i < e.strings.size(); ++i) EXPECT_EQ(1u, e.strings.count(writer.stringKey(static_cast<int>(i))));
    RespReply size = source.command({"DBSIZE"});
    EXPECT_EQ(size.integer, static_cast<long long>(e.strings.size() + e.counters.size()));

    // A copy with one counter incremented once more is caught as a doubled write.
    for (const auto& [key, value] : e.strings) ASSERT_TRUE(copy.command({"SET", key, value}).isOk());
    for (const auto& [key, n] : e.counters) ASSERT_TRUE(copy.command({"SET", key, std::to_string(n)}).isOk());
    DataChecker checker(source, copy);
    EXPECT_TRUE(checker.caughtUpAndEqual(e, 5s));
    copy.command({"INCR", e.counters.begin()->first});
    EXPECT_FALSE(checker.caughtUpAndEqual(e, 0s));
}

}  // namespace
}  // namespace testsupport
