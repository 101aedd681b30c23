// Snapshot conversion that must leave the destination exactly as the source was: streams rebuilt
// by commands keep the pending entries whose stream entry is gone (deleted or trimmed), and a
// snapshot key replaces whatever the destination holds under its name (a second conversion of the
// same snapshot, keys of one name in two databases, keys of another type), except that counters
// add up under numeric_as_counter. Real snapshots of a live redis-server, converted into another.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dumpkit/rdb_to_cmds.h"
#include "tests/dumpkit/rdb_convert_support.h"
#include "tests/support/redis_server.h"

using rdbtest::Conversion;
using rdbtest::firstError;
using rdbtest::pendingList;
using rdbtest::RecordingDest;
using rdbtest::serverOptions;
using rdbtest::streamState;
using testsupport::RedisServer;
using testsupport::RespReply;

namespace {

void must(RedisServer& s, const std::vector<std::string>& args) {
    RespReply r = s.command(args);
    ASSERT_FALSE(r.isError() || r.isIoError()) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                                               << r.describe();
}

int convertInto(RedisServer& dst, const std::string& snapshot, const char* version, int64_t maxBulk,
                int sockets = 2, int numericAsCounter = 0, Conversion* out = nullptr) {
    Conversion local(snapshot);
    Conversion& conv = out ? *out : local;
    std::vector<int> fds = rdbtest::openSockets(dst, sockets);
    int rc = conv.run(fds, version, numericAsCounter, maxBulk);
    rdbtest::closeSockets(fds);
    EXPECT_EQ(rc, RDB_CONVERT_OK) << firstError(conv);
    return rc;
}

struct PendingCase {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    std::map<std::string, std::vector<std::string>> groups;  // stream key: its groups
};

// Pending entries whose stream entry was deleted or trimmed away, in every position: before the
// first entry, in the middle of a stream of several nodes, after the last one, in two groups at
// once, and in a stream left with no entry at all.
std::vector<PendingCase> pendingCases() {
    std::vector<PendingCase> cases;
    cases.push_back({"a deleted entry still pending",
                     {{"XADD", "s", "1-1", "a", "1"},
                      {"XADD", "s", "1-2", "a", "2"},
                      {"XGROUP", "CREATE", "s", "g", "0"},
                      {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"},
                      {"XDEL", "s", "1-1"}},
                     {{"s", {"g"}}}});
    std::vector<std::vector<std::string>> multi;
    for (int i = 1; i <= 20; ++i) multi.push_back({"XADD", "m", "1-" + std::to_string(i), "f", std::to_string(i)});
    std::vector<std::vector<std::string>> rest = {
        {"XGROUP", "CREATE", "m", "g1", "0"},
        {"XGROUP", "CREATE", "m", "g2", "0"},
        {"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "12", "STREAMS", "m", ">"},
        {"XREADGROUP", "GROUP", "g1", "carol", "COUNT", "3", "STREAMS", "m", ">"},
        {"XREADGROUP", "GROUP", "g2", "bob", "STREAMS", "m", ">"},
        {"XCLAIM", "m", "g1", "carol", "0", "1-10"},  // delivered twice, then deleted
        {"XACK", "m", "g2", "1-5", "1-18"},
        {"XDEL", "m", "1-10", "1-14", "1-18", "1-20"},  // 1-18 is pending nowhere
        {"XADD", "m", "2-1", "f", "after"}};
    multi.insert(multi.end(), rest.begin(), rest.end());
    cases.push_back({"in the middle of a stream of several nodes, in two groups", multi, {{"m", {"g1", "g2"}}}});
    cases.push_back({"trimmed before the first entry, and a stream with no entry left",
                     {{"XADD", "t", "1-1", "a", "1"},
                      {"XADD", "t", "1-2", "a", "2"},
                      {"XADD", "t", "1-3", "a", "3"},
                      {"XADD", "t", "1-4", "a", "4"},
                      {"XGROUP", "CREATE", "t", "g", "0"},
                      {"XREADGROUP", "GROUP", "g", "c", "COUNT", "3", "STREAMS", "t", ">"},
                      {"XTRIM", "t", "MAXLEN", "2"},
                      {"XADD", "e", "5-1", "a", "1"},
                      {"XADD", "e", "5-2", "a", "2"},
                      {"XGROUP", "CREATE", "e", "g", "0"},
                      {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "e", ">"},
                      {"XDEL", "e", "5-1", "5-2"}},
                     {{"t", {"g"}}, {"e", {"g"}}}});
    return cases;
}

// By commands, with the 7.0 forms (the payload is over max_bulk_len) and with the 6.2 forms (the
// destination reads an older format): the stream, its groups, their pending lists (ids, owners,
// delivery counts) and the counters are the source's.
TEST(RdbPendingConvert, PendingEntriesOfGoneEntriesSurviveByCommands) {
    RedisServer src(serverOptions({"stream-node-max-entries 4"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    for (const PendingCase& c : pendingCases()) {
        SCOPED_TRACE(c.name);
        must(src, {"FLUSHALL"});
        for (const auto& cmd : c.commands) must(src, cmd);
        std::string snapshot = rdbtest::captureSnapshot(src);
        ASSERT_FALSE(snapshot.empty());
        size_t pending = 0;
        for (const auto& k : c.groups) {
            for (const std::string& g : k.second) pending += src.command({"XPENDING", k.first, g}).elements[0].integer;
        }
        for (std::pair<const char*, int64_t> mode : {std::make_pair("7.0", int64_t{40}), std::make_pair("6.2", int64_t{0})}) {
            SCOPED_TRACE(mode.first);
            RecordingDest rec;
            Conversion wire(snapshot);
            ASSERT_EQ(wire.run({rec.fd()}, mode.first, 0, mode.second), RDB_CONVERT_OK) << firstError(wire);
            size_t claims = 0, restores = 0;
            for (const auto& cmd : rec.finish()) {
                claims += cmd[0] == "XCLAIM";
                restores += cmd[0] == "RESTORE";
            }
            EXPECT_EQ(restores, 0u);
            EXPECT_EQ(claims, pending);

            must(dst, {"FLUSHALL"});
            if (convertInto(dst, snapshot, mode.first, mode.second) != RDB_CONVERT_OK) continue;
            rdbtest::expectSameData(src, dst);
            std::set<std::string> skip = {"radix-tree-keys", "radix-tree-nodes", "seen-time", "active-time"};
            if (std::string(mode.first) == "6.2") {
                for (const char* f : {"entries-added", "max-deleted-entry-id", "entries-read", "lag"}) skip.insert(f);
            }
            for (const auto& k : c.groups) {
                EXPECT_EQ(streamState(src, k.first, skip), streamState(dst, k.first, skip)) << k.first;
                for (const std::string& g : k.second) {
                    EXPECT_EQ(pendingList(src, k.first, g), pendingList(dst, k.first, g)) << k.first << " " << g;
                }
            }
        }
    }
}

// A stream longer than the look-ahead may hold is rebuilt as it is read, before its groups are
// known: its pending entries are claimed and checked, and one whose entry is gone fails the
// conversion with a text that names the key instead of being dropped.
TEST(RdbPendingConvert, BeyondTheLookAheadAGonePendingEntryFailsTheConversion) {
    RedisServer src(serverOptions({"rdbcompression no"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    for (int i = 1; i <= 700; ++i) {
        must(src, {"XADD", "big", "1-" + std::to_string(i), "v", rdbtest::noise(100000, static_cast<uint32_t>(i))});
    }
    must(src, {"XGROUP", "CREATE", "big", "g", "0"});
    must(src, {"XREADGROUP", "GROUP", "g", "c", "COUNT", "5", "STREAMS", "big", ">"});
    must(src, {"SET", "after", "the stream"});
    std::string whole = rdbtest::captureSnapshot(src);
    ASSERT_GT(whole.size(), 70000000u);
    if (convertInto(dst, whole, "7.0", 0) == RDB_CONVERT_OK) {
        rdbtest::expectSameData(src, dst);
        EXPECT_EQ(pendingList(src, "big", "g"), pendingList(dst, "big", "g"));
    }

    must(src, {"XDEL", "big", "1-3"});
    std::string gone = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(gone.empty());
    must(dst, {"FLUSHALL"});
    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion conv(gone);
    EXPECT_EQ(conv.run(fds, "7.0"), RDB_CONVERT_FAILED);
    rdbtest::closeSockets(fds);
    ASSERT_EQ(conv.errors.size(), 1u);
    EXPECT_NE(conv.errors[0].find("'big'"), std::string::npos) << conv.errors[0];
    EXPECT_NE(conv.errors[0].find("1-3"), std::string::npos) << conv.errors[0];
}

// Every type, with and without expiries, a stream with a group and pending entries, a long key.
void populate(RedisServer& s) {
    must(s, {"SET", "s:plain", "value"});
    must(s, {"SET", "s:int", "41"});
    must(s, {"SET", "s:exp", "expiring", "PXAT", "4102444800000"});
    must(s, {"RPUSH", "l", "a", "b", "c", rdbtest::noise(100000, 1)});
    must(s, {"SADD", "set", "x", "y", "z"});
    must(s, {"ZADD", "z", "1", "one", "2", "two"});
    must(s, {"HSET", "h", "f", "v", "n", "5"});
    must(s, {"PEXPIREAT", "h", "4102444800000"});
    must(s, {"XADD", "st", "1-1", "a", "1"});
    must(s, {"XADD", "st", "1-2", "a", "2"});
    must(s, {"XGROUP", "CREATE", "st", "g", "0"});
    must(s, {"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "st", ">"});
    must(s, {"RPUSH", std::string(3 * 1024 * 1024, 'k'), "under a key longer than a socket's output bound"});
}

// The same snapshot converted twice into one destination (RESTORE and commands for the stream,
// one and several sockets) leaves every key as the source has it: nothing doubled or merged.
TEST(RdbReplaceConvert, TheSameSnapshotTwiceLeavesTheSourcesData) {
    RedisServer src(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populate(src);
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    struct Mode {
        const char* version;
        int64_t maxBulk;
        int sockets;
    };
    for (const Mode& m : {Mode{"7.0", 0, 1}, Mode{"7.0", 0, 3}, Mode{"6.2", 0, 2}}) {
        SCOPED_TRACE(std::string(m.version) + " over " + std::to_string(m.sockets));
        must(dst, {"FLUSHALL"});
        for (int round = 0; round < 2; ++round) {
            if (convertInto(dst, snapshot, m.version, m.maxBulk, m.sockets) != RDB_CONVERT_OK) break;
        }
        rdbtest::expectSameData(src, dst);
        EXPECT_EQ(dst.command({"LLEN", "l"}).integer, 4);
        EXPECT_EQ(pendingList(dst, "st", "g"), pendingList(src, "st", "g"));
    }
}

// Keys of one name in two databases go to one: the later database's key is what stays, whatever
// the types; a destination key of another type is replaced, not refused with WRONGTYPE. Only the
// first command of each collection is a removal, and a string needs none.
TEST(RdbReplaceConvert, ALaterKeyOfTheSameNameReplacesTheEarlier) {
    RedisServer src(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    must(src, {"RPUSH", "k", "list", "in", "db0"});
    must(src, {"SET", "j", "string in db0"});
    must(src, {"SELECT", "3"});
    must(src, {"SET", "k", "string in db3"});
    must(src, {"HSET", "j", "hash", "in db3"});
    must(src, {"SELECT", "0"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());

    for (const char* version : {"7.0", "3.2"}) {
        SCOPED_TRACE(version);
        RecordingDest rec;
        Conversion wire(snapshot);
        ASSERT_EQ(wire.run({rec.fd()}, version), RDB_CONVERT_OK) << firstError(wire);
        // Per key, in the order of the databases (the order of keys within one is the server's).
        std::string removal = std::string(version) == "7.0" ? "UNLINK" : "DEL";
        std::string hset = std::string(version) == "7.0" ? "HSET" : "HMSET";
        std::map<std::string, std::vector<std::vector<std::string>>> byKey;
        for (const auto& cmd : rec.finish()) byKey[cmd[1]].push_back(cmd);
        const std::map<std::string, std::vector<std::vector<std::string>>> want = {
            {"k", {{removal, "k"}, {"RPUSH", "k", "list", "in", "db0"}, {"SET", "k", "string in db3"}}},
            {"j", {{"SET", "j", "string in db0"}, {removal, "j"}, {hset, "j", "hash", "in db3"}}}};
        EXPECT_EQ(byKey, want);

        must(dst, {"FLUSHALL"});
        must(dst, {"SADD", "k", "a set in the destination"});
        if (convertInto(dst, snapshot, version, 0) != RDB_CONVERT_OK) continue;
        EXPECT_EQ(dst.command({"GET", "k"}).str, "string in db3");
        EXPECT_EQ(dst.command({"HGET", "j", "hash"}).str, "in db3");
        EXPECT_EQ(dst.command({"DBSIZE"}).integer, 2);
    }
}

// With numeric_as_counter two snapshots add up their integer strings and hash fields, while the
// other types of the second still replace those of the first.
TEST(RdbReplaceConvert, CountersStillAddUp) {
    RedisServer a(serverOptions()), b(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(dst.start());
    must(a, {"SET", "c", "10"});
    must(a, {"HSET", "h", "n", "3", "t", "first"});
    must(a, {"RPUSH", "l", "1", "2"});
    must(a, {"SET", "s", "text of a"});
    must(b, {"SET", "c", "5"});
    must(b, {"HSET", "h", "n", "4", "t", "second"});
    must(b, {"RPUSH", "l", "3"});
    must(b, {"SET", "s", "text of b"});
    std::string first = rdbtest::captureSnapshot(a), second = rdbtest::captureSnapshot(b);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    if (convertInto(dst, first, "7.0", 0, 2, 1) != RDB_CONVERT_OK) return;
    if (convertInto(dst, second, "7.0", 0, 2, 1) != RDB_CONVERT_OK) return;
    EXPECT_EQ(dst.command({"GET", "c"}).str, "15");
    EXPECT_EQ(dst.command({"HGET", "h", "n"}).str, "7");
    EXPECT_EQ(dst.command({"HGET", "h", "t"}).str, "second");
    EXPECT_EQ(dst.command({"LRANGE", "l", "0", "-1"}).describe(), b.command({"LRANGE", "l", "0", "-1"}).describe());
    EXPECT_EQ(dst.command({"GET", "s"}).str, "text of b");
}

}  // namespace
