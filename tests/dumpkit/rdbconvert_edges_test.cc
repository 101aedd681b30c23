// Snapshot conversion at the edges of the encodings, against real servers: integers at every
// width boundary of listpacks and intsets (LLONG_MIN and LLONG_MAX included), scores that are
// negative zero, infinite, subnormal or the largest doubles, LZF strings whose back references
// reach the farthest distance and cross the decoder's windows, and destinations that answer an
// error and close the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dumpkit/rdb_reply.h"
#include "dumpkit/rdb_to_cmds.h"
#include "tests/dumpkit/rdb_convert_support.h"
#include "tests/dumpkit/rdb_snapshot_builder.h"
#include "tests/support/redis_server.h"

using rdbtest::Conversion;
using rdbtest::firstError;
using rdbtest::RecordingDest;
using rdbtest::serverOptions;
using testsupport::RedisServer;
using testsupport::RespReply;

namespace {

void must(RedisServer& s, const std::vector<std::string>& args) {
    RespReply r = s.command(args);
    ASSERT_FALSE(r.isError() || r.isIoError()) << args[0] << ": " << r.describe();
}

// Converts the source's snapshot into the (empty) destination over `sockets` connections and
// compares the two key by key.
void convertAndCompare(RedisServer& src, RedisServer& dst, int sockets, int numericAsCounter = 0) {
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    std::vector<int> fds = rdbtest::openSockets(dst, sockets);
    Conversion conv(snapshot);
    int rc = conv.run(fds, rdbtest::serverVersion(dst).c_str(), numericAsCounter);
    rdbtest::closeSockets(fds);
    ASSERT_EQ(rc, RDB_CONVERT_OK) << firstError(conv);
    EXPECT_EQ(conv.pos, snapshot.size());
    rdbtest::expectSameData(src, dst);
}

// Each side of every boundary between the packed integer forms (7-bit, 13-bit, 16, 24, 32 and
// 64-bit in listpacks; 16, 32 and 64-bit intsets), as text the server stores as an integer.
const std::vector<std::string> kIntegerEdges = {
    "0", "1", "127", "128", "-1", "4095", "4096", "-4096", "-4097", "32767", "32768", "-32768", "-32769",
    "8388607", "8388608", "-8388608", "-8388609", "2147483647", "2147483648", "-2147483648", "-2147483649",
    "9223372036854775807", "-9223372036854775808", "-9223372036854775807"};

TEST(RdbConvertEdges, IntegersAtEveryPackedWidthRoundTrip) {
    const std::vector<std::vector<std::string>> configs = {
        // listpacks and intsets
        {"set-max-intset-entries 512", "hash-max-listpack-entries 512", "zset-max-listpack-entries 512",
         "list-max-listpack-size -2"},
        // hashtables and skiplists, plain list nodes
        {"set-max-intset-entries 0", "hash-max-listpack-entries 0", "zset-max-listpack-entries 0"}};
    for (size_t c = 0; c < configs.size(); ++c) {
        SCOPED_TRACE(c);
        RedisServer src(serverOptions(configs[c])), dst(serverOptions());
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(dst.start());
        if (c == 1) must(src, {"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "1"});
        std::vector<std::string> list = {"RPUSH", "l"}, set = {"SADD", "si"}, hash = {"HSET", "h"},
                                 zset = {"ZADD", "z"};
        for (const std::string& v : kIntegerEdges) {
            list.push_back(v);
            set.push_back(v);
            hash.push_back("f" + v);
            hash.push_back(v);
            hash.push_back(v);  // integers as field names too
            hash.push_back("v" + v);
            zset.push_back(v);  // integer scores (rounded to doubles where they must be)
            zset.push_back(v);  // and integer members
            must(src, {"SET", "s" + v, v});
        }
        must(src, list);
        must(src, set);
        must(src, hash);
        must(src, zset);
        if (c == 0) {
            EXPECT_EQ(src.command({"OBJECT", "ENCODING", "si"}).str, "intset");
            EXPECT_EQ(src.command({"OBJECT", "ENCODING", "h"}).str, "listpack");
            EXPECT_EQ(src.command({"OBJECT", "ENCODING", "z"}).str, "listpack");
        }
        convertAndCompare(src, dst, 2);
        EXPECT_EQ(dst.command({"LINDEX", "l", "22"}).str, "-9223372036854775808");
        EXPECT_EQ(dst.command({"SISMEMBER", "si", "-9223372036854775808"}).integer, 1);
    }
}

TEST(RdbConvertEdges, IntegerEdgesAddUpAsCounters) {
    RedisServer src(serverOptions({"hash-max-listpack-entries 512"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    std::vector<std::string> hash = {"HSET", "h"};
    for (const std::string& v : kIntegerEdges) {
        must(src, {"SET", "s" + v, v});
        hash.push_back("f" + v);
        hash.push_back(v);
    }
    must(src, hash);
    convertAndCompare(src, dst, 2, 1);  // into an empty destination the counters hold the values
}

TEST(RdbConvertEdges, ScoresOfEveryKindRoundTrip) {
    // The destination keeps the source's encoding: a listpack stores a zero score without its
    // sign (on the source as on any replica), a skiplist keeps it.
    for (const char* zsetEntries : {"128", "0"}) {
        SCOPED_TRACE(zsetEntries);
        const std::string config = std::string("zset-max-listpack-entries ") + zsetEntries;
        RedisServer src(serverOptions({config})), dst(serverOptions({config}));
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(dst.start());
        must(src, {"ZADD", "z", "-0", "negzero", "0", "zero", "inf", "pinf", "-inf", "ninf", "5e-324", "subnormal",
                   "-2.2250738585072014e-308", "smallest", "1.7976931348623157e308", "largest", "-1.7976931348623157e308",
                   "lowest", "0.1", "tenth", "4503599627370496", "twopow52", "9007199254740993", "rounded",
                   "-123456789012345678", "bigneg", "3.0000000000000004", "ulp"});
        must(src, {"ZADD", "only-negzero", "-0", "m"});
        convertAndCompare(src, dst, 1);
        EXPECT_EQ(dst.command({"ZSCORE", "z", "negzero"}).str, std::string(zsetEntries) == "0" ? "-0" : "0");
        EXPECT_EQ(dst.command({"ZSCORE", "z", "ninf"}).str, "-inf");
    }
}

TEST(RdbConvertEdges, ReplyScannerTakesEverySignedIntegerReply) {
    struct Case {
        const char* reply;
        dumpkit::ReplyScan expect;
    };
    const Case cases[] = {
        {":-9223372036854775808\r\n", dumpkit::ReplyScan::Complete},
        {":9223372036854775807\r\n", dumpkit::ReplyScan::Complete},
        {":-1000000000000000000\r\n", dumpkit::ReplyScan::Complete},
        {":9223372036854775808\r\n", dumpkit::ReplyScan::Malformed},
        {":-9223372036854775809\r\n", dumpkit::ReplyScan::Malformed},
        {":99999999999999999999\r\n", dumpkit::ReplyScan::Malformed},
        {":-\r\n", dumpkit::ReplyScan::Malformed},
        {"*1\r\n:-9223372036854775808\r\n", dumpkit::ReplyScan::Complete},
        {"$18446744073709551616\r\n", dumpkit::ReplyScan::Malformed},
    };
    for (const Case& c : cases) {
        size_t used = 0, errLen = 0;
        const char* err = nullptr;
        std::string r = c.reply;
        EXPECT_EQ(static_cast<int>(dumpkit::scanReply(r.data(), r.size(), &used, &err, &errLen)),
                  static_cast<int>(c.expect))
            << c.reply;
        if (c.expect == dumpkit::ReplyScan::Complete) {
            EXPECT_EQ(used, r.size()) << c.reply;
        }
    }
}

// Bytes that LZF compresses only by back references to `period` bytes earlier: a block of noise
// repeated, with a changed byte now and then so that matches restart.
std::string repeatedNoise(size_t period, size_t total, uint32_t seed) {
    std::string block = rdbtest::noise(period, seed);
    std::string s;
    while (s.size() < total) s += block;
    s.resize(total);
    for (size_t i = period * 3 + 7; i < total; i += 9973) s[i] = static_cast<char>(s[i] ^ 0x55);
    return s;
}

TEST(RdbConvertEdges, LzfReferencesAtTheFarthestDistanceAndAcrossWindows) {
    RedisServer src(serverOptions({"rdbcompression yes", "list-max-listpack-size -5", "list-compress-depth 1",
                                   "hash-max-listpack-value 100000"})),
        dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    const size_t periods[] = {1, 2, 31, 33, 264, 265, 4096, 8191, 8192, 8193};
    for (size_t p : periods) {
        std::string v = repeatedNoise(p, 200000 + p, static_cast<uint32_t>(p));
        must(src, {"SET", "s:" + std::to_string(p), v});
        must(src, {"RPUSH", "l:" + std::to_string(p), "head", v.substr(0, 40000), "tail"});
        must(src, {"HSET", "h:" + std::to_string(p), "f", v.substr(0, 60000), "g", "1"});
    }
    // A key long and compressible enough to be stored compressed itself.
    must(src, {"SET", repeatedNoise(300, 5000, 7), "value of a compressed key"});
    convertAndCompare(src, dst, 3);
}

// A stream node whose listpack declares four billion shared field names, then ends: the snapshot
// is cut short, and nothing may be allocated for what was only declared.
TEST(RdbConvertEdges, DeclaredStreamFieldCountAllocatesNothingUpFront) {
    const uint32_t blobLen = 0xfffffff0u;
    std::string lp;
    for (int i = 0; i < 4; ++i) lp += static_cast<char>((blobLen >> (8 * i)) & 0xff);
    lp += "\xff\xff";           // entry count not recorded
    lp += "\x01\x01";           // live entries 1
    lp += std::string("\x00\x01", 2);  // deleted entries 0
    lp += "\xf4";                // shared field names: a 64-bit integer
    uint64_t fields = 4000000000ULL;
    for (int i = 0; i < 8; ++i) lp += static_cast<char>((fields >> (8 * i)) & 0xff);
    lp += "\x09";
    lp += std::string(64, '\x81');  // a few one-byte field names (with their back lengths)
    std::string snapshot = rdbtest::SnapshotBuilder(10)
                               .key(19, "st")
                               .length(1)
                               .string(std::string(16, '\0'))
                               .length(blobLen)
                               .raw(lp)
                               .finish();
    for (const char* version : {"7.0", "6.2"}) {  // read for RESTORE, and for commands
        SCOPED_TRACE(version);
        Conversion conv(snapshot);
        EXPECT_EQ(conv.run({}, version), RDB_CONVERT_FAILED);
        ASSERT_EQ(conv.errors.size(), 1u);
        EXPECT_LE(conv.pos, snapshot.size());
    }
}

// A destination that refuses a bulk longer than its own limit answers with an error and closes
// the connection while the converter is still writing: the text it sent is what the error
// callback gets (it names the alert), not the failed write.
TEST(RdbConvertEdges, ErrorReplyBeforeTheDestinationClosesIsKept) {
    RedisServer src(serverOptions()), dst(serverOptions({"proto-max-bulk-len 1mb"}));
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    must(src, {"SET", "a", "first"});
    must(src, {"SET", "big", rdbtest::noise(8 * 1024 * 1024, 11)});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<int> fds = rdbtest::openSockets(dst, 1);
        Conversion conv(snapshot);
        EXPECT_EQ(conv.run(fds, "7.0"), RDB_CONVERT_FAILED);
        rdbtest::closeSockets(fds);
        ASSERT_EQ(conv.errors.size(), 1u);
        EXPECT_EQ(conv.errors[0], "ERR Protocol error: invalid bulk length");
    }
}

// A descriptor that is not open among the destination sockets fails the conversion before it
// reads anything: the keys hashed to that socket would otherwise be lost unseen.
TEST(RdbConvertEdges, ANegativeDestinationSocketIsRefused) {
    std::string snapshot = rdbtest::SnapshotBuilder(10).key(0, "k").string("v").finish();
    RecordingDest rec;
    Conversion conv(snapshot);
    EXPECT_EQ(conv.run({rec.fd(), -1}, "7.0"), RDB_CONVERT_FAILED);
    ASSERT_EQ(conv.errors.size(), 1u);
    EXPECT_NE(conv.errors[0].find("not open"), std::string::npos) << conv.errors[0];
    EXPECT_EQ(conv.pos, 0u);
    EXPECT_TRUE(rec.finish().empty());
}

// The converter's own failure texts name keys from the snapshot; a key name that holds the words
// by which an error text is read as a condition of the destination (out of memory, cross-slot,
// invalid bulk length, bad data format) must not turn the failure into that condition.
TEST(RdbConvertEdges, KeyNamesInOwnFailuresStayGeneralErrors) {
    for (const char* key : {"room:1", "Bloom", "CROSSSLOT", "an invalid bulk length", "Bad Data Format!", "oooom"}) {
        SCOPED_TRACE(key);
        std::string snapshot = rdbtest::SnapshotBuilder(10).key(2, key).length(1).string(std::string(100, 'm')).finish();
        Conversion conv(snapshot);
        EXPECT_EQ(conv.run({}, "7.0", 0, 10), RDB_CONVERT_FAILED);
        ASSERT_EQ(conv.errors.size(), 1u);
        std::string low = conv.errors[0];
        for (char& ch : low) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        for (const char* w : {"crossslot", "oom", "invalid bulk length", "bad data format"})
            EXPECT_EQ(low.find(w), std::string::npos) << conv.errors[0];
        EXPECT_NE(conv.errors[0].find("max_bulk_len"), std::string::npos) << conv.errors[0];
    }
}

}  // namespace
