// Snapshot conversion of streams, function libraries and scripts, module values, and the
// encodings of older and newer snapshot formats. Streams are captured from a live redis-server
// and converted both ways (RESTORE, and commands when the destination version or max_bulk_len
// rules RESTORE out), then compared by their entries, groups, consumers and pending lists.
// Encodings the installed server does not write are built byte by byte; what they produce in a
// destination is compared with the same data written there by plain commands.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dumpkit/rdb_crc64.h"
#include "dumpkit/rdb_to_cmds.h"
#include "tests/dumpkit/rdb_convert_support.h"
#include "tests/dumpkit/rdb_snapshot_builder.h"
#include "tests/support/redis_server.h"

using rdbtest::Conversion;
using rdbtest::firstError;
using rdbtest::serverOptions;
using rdbtest::PackedEntry;
using rdbtest::pendingList;
using rdbtest::render;
using rdbtest::RecordingDest;
using rdbtest::SnapshotBuilder;
using rdbtest::streamState;
using testsupport::RedisServer;
using testsupport::RespReply;

namespace {

const long long kFarExpiry = 4102444800000LL;  // 2100-01-01, absolute milliseconds

RespReply must(RedisServer& s, const std::vector<std::string>& args) {
    RespReply r = s.command(args);
    EXPECT_FALSE(r.isError() || r.isIoError()) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                                               << r.describe();
    return r;
}

// Streams of every shape: shared and own field sets over several nodes, deleted entries, groups
// with pending entries and consumers with and without them, an empty stream that had entries, one
// made empty with its group, and one with an expiry.
void populateStreams(RedisServer& s) {
    for (int i = 1; i <= 60; ++i) {
        std::string id = std::to_string(1000 + i) + "-" + std::to_string(i % 3);
        if (i % 4 == 0) {
            must(s, {"XADD", "st:main", id, "other", std::to_string(i), "extra", "x"});
        } else {
            must(s, {"XADD", "st:main", id, "name", "n" + std::to_string(i), "value", std::to_string(i * 7)});
        }
    }
    must(s, {"XDEL", "st:main", "1003-0", "1020-2", "1059-2"});
    must(s, {"XGROUP", "CREATE", "st:main", "g1", "0"});
    must(s, {"XGROUP", "CREATE", "st:main", "g2", "1030-0"});
    must(s, {"XGROUP", "CREATE", "st:main", "idle", "$"});
    must(s, {"XGROUP", "CREATECONSUMER", "st:main", "g1", "nobody"});
    must(s, {"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "10", "STREAMS", "st:main", ">"});
    must(s, {"XREADGROUP", "GROUP", "g1", "bob", "COUNT", "5", "STREAMS", "st:main", ">"});
    must(s, {"XREADGROUP", "GROUP", "g2", "carol", "COUNT", "7", "STREAMS", "st:main", ">"});
    must(s, {"XACK", "st:main", "g1", "1001-1", "1005-2"});
    // Delivered more than once: a delivery count above 1.
    must(s, {"XCLAIM", "st:main", "g1", "bob", "0", "1002-2", "1004-1"});

    must(s, {"XADD", "st:gone", "5-1", "a", "b"});
    must(s, {"XADD", "st:gone", "6-1", "a", "c"});
    must(s, {"XDEL", "st:gone", "5-1", "6-1"});
    must(s, {"XGROUP", "CREATE", "st:made", "g", "$", "MKSTREAM"});
    must(s, {"XADD", "st:exp", "*", "k", "v"});
    must(s, {"PEXPIREAT", "st:exp", std::to_string(kFarExpiry)});
    must(s, {"SET", "plain", "beside the streams"});
}

struct StreamCase {
    const char* name;
    const char* version;
    int64_t maxBulk;
    size_t restores, xadds, xclaims;  // on the wire: the short streams fit max_bulk_len
    bool fullForms;  // the 7.0 forms (ENTRIESADDED, ENTRIESREAD) carried the counters
};

TEST(RdbStreamConvert, StreamsSurviveByRestoreAndByCommands) {
    RedisServer src(serverOptions({"stream-node-max-entries 8"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populateStreams(src);
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    const std::vector<std::string> keys = {"st:main", "st:gone", "st:made", "st:exp", "plain"};

    const StreamCase cases[] = {
        {"same format: RESTORE", "7.0", 0, 4, 0, 0, true},
        {"payload over max_bulk_len: commands in 7.0 forms", "7.0", 200, 3, 57, 20, true},
        {"older destination: commands in 6.2 forms", "6.2", 0, 0, 58, 20, false},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDest rec;
        Conversion wire(snapshot);
        ASSERT_EQ(wire.run({rec.fd()}, c.version, 0, c.maxBulk), RDB_CONVERT_OK) << firstError(wire);
        std::multiset<std::string> names;
        for (const auto& cmd : rec.finish()) {
            names.insert(cmd[0]);
            if (c.maxBulk) {
                for (const std::string& a : cmd) EXPECT_LE(a.size(), static_cast<size_t>(c.maxBulk)) << cmd[0];
            }
            if (cmd[0] == "RESTORE") {
                EXPECT_EQ(cmd.back(), cmd[1] == "st:exp" ? "ABSTTL" : "REPLACE") << cmd[1];
                EXPECT_EQ(cmd[2], cmd[1] == "st:exp" ? std::to_string(kFarExpiry) : "0");
            }
            if (cmd[0] == "XSETID") {
                EXPECT_EQ(cmd.size() == 7, c.fullForms) << cmd[1];
            }
            if (cmd[0] == "XGROUP" && cmd[1] == "CREATE" && cmd[2] == "st:main") {
                EXPECT_EQ(cmd.size() == 7, c.fullForms);
            }
        }
        EXPECT_EQ(names.count("RESTORE"), c.restores);
        EXPECT_EQ(names.count("XADD"), c.xadds);
        EXPECT_EQ(names.count("XCLAIM"), c.xclaims);

        must(dst, {"FLUSHALL"});
        std::vector<int> fds = rdbtest::openSockets(dst, 3);
        Conversion real(snapshot);
        ASSERT_EQ(real.run(fds, c.version, 0, c.maxBulk), RDB_CONVERT_OK) << firstError(real);
        rdbtest::closeSockets(fds);
        rdbtest::expectSameData(src, dst);

        // Node layout follows the commands, and a consumer's times are those of its creation;
        // without the 7.0 forms the destination counts entries added and read itself.
        std::set<std::string> skip;
        if (c.xadds) skip = {"radix-tree-keys", "radix-tree-nodes", "seen-time", "active-time"};
        if (!c.fullForms) {
            for (const char* f : {"entries-added", "max-deleted-entry-id", "entries-read", "lag"}) skip.insert(f);
        }
        for (const std::string& k : keys) {
            if (k == "plain") continue;
            EXPECT_EQ(streamState(src, k, skip), streamState(dst, k, skip)) << k;
        }
        for (const char* g : {"g1", "g2"}) EXPECT_EQ(pendingList(src, "st:main", g), pendingList(dst, "st:main", g)) << g;
        EXPECT_NE(pendingList(dst, "st:main", "g1").find("1002-2 bob 2;"), std::string::npos);
    }
}

// Every flipped byte of a stream snapshot is caught (by a decoder or the checksum), whether the
// stream is read for RESTORE, read again for commands, or read for commands at once.
TEST(RdbStreamConvert, CorruptStreamsFailWithOneText) {
    RedisServer src(serverOptions({"stream-node-max-entries 8"}));
    ASSERT_TRUE(src.start());
    populateStreams(src);
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    for (std::pair<const char*, int64_t> mode : {std::make_pair("7.0", int64_t{0}), std::make_pair("7.0", int64_t{200}),
                                                 std::make_pair("6.2", int64_t{0})}) {
        for (size_t i = 9; i < snapshot.size(); ++i) {
            std::string bad = snapshot;
            bad[i] = static_cast<char>(bad[i] ^ 0x21);
            Conversion c(bad);
            ASSERT_EQ(c.run({}, mode.first, 0, mode.second), RDB_CONVERT_FAILED) << mode.first << " flip at " << i;
            ASSERT_EQ(c.errors.size(), 1u);
            ASSERT_LE(c.pos, bad.size());
        }
    }
}

TEST(RdbStreamConvert, RestoreNeedsTheSnapshotFormatAndStreamsNeedVersion5) {
    RedisServer src(serverOptions());
    ASSERT_TRUE(src.start());
    must(src, {"XADD", "s", "1-1", "f", "v"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    struct Case {
        const char* version;
        int64_t maxBulk;
        const char* first;  // first command that builds the key, or null: the conversion fails
    };
    const Case cases[] = {
        {"7.4", 0, "RESTORE"},  // a newer destination reads format 10
        {"7.0", 0, "RESTORE"},
        {"7.0", 60, "XADD"},  // the payload is longer than max_bulk_len
        {"6.0", 0, "XADD"},
        {"5.0", 0, "XADD"},
        {"4.0", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.maxBulk));
        RecordingDest rec;
        Conversion conv(snapshot);
        int rc = conv.run({rec.fd()}, c.version, 0, c.maxBulk);
        auto cmds = rec.finish();
        if (!c.first) {
            EXPECT_EQ(rc, RDB_CONVERT_FAILED);
            ASSERT_EQ(conv.errors.size(), 1u);
            EXPECT_NE(conv.errors[0].find("stream"), std::string::npos) << conv.errors[0];
            continue;
        }
        ASSERT_EQ(rc, RDB_CONVERT_OK) << firstError(conv);
        ASSERT_FALSE(cmds.empty());
        // Commands rebuild the stream after the destination's key is removed; RESTORE replaces it.
        size_t at = cmds[0][0] == "UNLINK" ? 1 : 0;
        EXPECT_EQ(at, std::string(c.first) == "XADD" ? 1u : 0u);
        ASSERT_GT(cmds.size(), at);
        EXPECT_EQ(cmds[at][0], c.first);
    }
}

// FUNCTION LIST WITHCODE in an order of its own: libraries, and their functions, sorted.
std::set<std::string> functionLibraries(RedisServer& s) {
    std::set<std::string> libs;
    for (const RespReply& lib : s.command({"FUNCTION", "LIST", "WITHCODE"}).elements) {
        std::string text;
        for (size_t i = 0; i + 1 < lib.elements.size(); i += 2) {
            text += lib.elements[i].str + "=";
            if (lib.elements[i].str != "functions") {
                text += render(lib.elements[i + 1], {}) + ";";
                continue;
            }
            std::set<std::string> fns;
            for (const RespReply& f : lib.elements[i + 1].elements) fns.insert(render(f, {}));
            for (const std::string& f : fns) text += f + ";";
        }
        libs.insert(text);
    }
    return libs;
}

// A stream longer than the input buffer: its bytes are kept in a grown buffer and sent, or,
// past max_bulk_len, read again from that buffer and rebuilt by commands. Either way the whole
// snapshot is checksummed once and progress never goes back.
TEST(RdbStreamConvert, LongStreamsAreKeptOrReadAgain) {
    RedisServer src(serverOptions({"rdbcompression no"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    for (int i = 0; i < 6000; ++i) {
        must(src, {"XADD", "st:long", "*", "f", rdbtest::noise(100, static_cast<uint32_t>(i)), "n", std::to_string(i)});
    }
    must(src, {"XGROUP", "CREATE", "st:long", "g", "0"});
    must(src, {"XREADGROUP", "GROUP", "g", "c", "COUNT", "3000", "STREAMS", "st:long", ">"});
    must(src, {"SET", "after", "the stream"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_GT(snapshot.size(), 600000u);
    for (int64_t maxBulk : {int64_t{4} << 20, int64_t{300000}}) {
        SCOPED_TRACE(maxBulk);
        RecordingDest rec;
        Conversion wire(snapshot);
        ASSERT_EQ(wire.run({rec.fd()}, "7.0", 0, maxBulk), RDB_CONVERT_OK) << firstError(wire);
        size_t restores = 0;
        for (const auto& cmd : rec.finish()) restores += cmd[0] == "RESTORE";
        EXPECT_EQ(restores, maxBulk > 1000000 ? 1u : 0u);
        must(dst, {"FLUSHALL"});
        std::vector<int> fds = rdbtest::openSockets(dst, 2);
        Conversion conv(snapshot);
        ASSERT_EQ(conv.run(fds, "7.0", 0, maxBulk), RDB_CONVERT_OK) << firstError(conv);
        rdbtest::closeSockets(fds);
        EXPECT_FALSE(conv.progressBackwards);
        EXPECT_EQ(conv.lastProgress, static_cast<int64_t>(snapshot.size()));
        rdbtest::expectSameData(src, dst);
        EXPECT_EQ(pendingList(src, "st:long", "g"), pendingList(dst, "st:long", "g"));
    }
}

TEST(RdbScriptsConvert, FunctionLibrariesAndOlderScriptsSurvive) {
    RedisServer src(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    must(src, {"FUNCTION", "LOAD",
               "#!lua name=first\n"
               "redis.register_function{function_name='f_ro', callback=function() return 1 end, "
               "flags={'no-writes'}, description='reads only'}\n"
               "redis.register_function('f_two', function(keys, args) return #keys end)"});
    must(src, {"FUNCTION", "LOAD", "#!lua name=second\nredis.register_function('f_three', function() return 3 end)"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion conv(snapshot);
    ASSERT_EQ(conv.run(fds, "7.0"), RDB_CONVERT_OK) << firstError(conv);
    rdbtest::closeSockets(fds);
    EXPECT_EQ(functionLibraries(src), functionLibraries(dst));
    EXPECT_EQ(functionLibraries(dst).size(), 2u);
    EXPECT_EQ(dst.command({"FCALL", "f_three", "0"}).integer, 3);

    // A source before functions kept its scripts in auxiliary "lua" fields.
    const std::string script = "return redis.call('GET', KEYS[1])";
    std::string old = SnapshotBuilder(8)
                          .aux("redis-ver", "4.0.14")
                          .aux("lua", script)
                          .selectDb(0)
                          .key(0, "k")
                          .string("v")
                          .finish();
    must(dst, {"FLUSHALL"});
    must(dst, {"SCRIPT", "FLUSH"});
    std::string sha = must(src, {"SCRIPT", "LOAD", script}).str;
    fds = rdbtest::openSockets(dst, 2);
    Conversion withScript(old);
    ASSERT_EQ(withScript.run(fds, "7.0"), RDB_CONVERT_OK) << firstError(withScript);
    rdbtest::closeSockets(fds);
    RespReply exists = dst.command({"SCRIPT", "EXISTS", sha});
    ASSERT_EQ(exists.elements.size(), 1u);
    EXPECT_EQ(exists.elements[0].integer, 1);
    EXPECT_EQ(dst.command({"EVALSHA", sha, "1", "k"}).str, "v");
}

// Builds the same data in a reference server by commands and by conversion of `snapshot` in the
// destination, and compares them key by key.
void expectConvertsLike(const std::string& snapshot, const std::vector<std::vector<std::string>>& commands,
                        const char* version = "7.0") {
    RedisServer ref(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(ref.start());
    ASSERT_TRUE(dst.start());
    for (const auto& c : commands) must(ref, c);
    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion conv(snapshot);
    int rc = conv.run(fds, version);
    rdbtest::closeSockets(fds);
    ASSERT_EQ(rc, RDB_CONVERT_OK) << firstError(conv);
    EXPECT_EQ(conv.pos, snapshot.size());
    rdbtest::expectSameData(ref, dst);
}

TEST(RdbOlderConvert, ZiplistZipmapAndQuicklistSnapshotsConvert) {
    const std::string big(300, 'b'), huge(20000, 'h');
    const std::vector<PackedEntry> listEntries = {0, 12, 13, -1, 127, -128, 300, -32768, 70000, -8388608,
                                                  2147483647, -2147483648LL, 9000000000LL, "", "short", big, huge};
    std::vector<std::string> rpush = {"RPUSH", "zl:list"};
    for (const PackedEntry& e : listEntries) rpush.push_back(e.isInt ? std::to_string(e.value) : e.bytes);
    std::vector<std::string> rpushQuick = {"RPUSH", "ql:list", "a", "1", big, "b", "-7", "c"};

    // Format 6 (ziplists, zipmaps, linked lists, text scores) and 7 to 9 (quicklists of ziplists).
    for (unsigned version : {6u, 7u, 9u}) {
        SCOPED_TRACE(version);
        SnapshotBuilder b(version);
        b.selectDb(3);
        b.key(10, "zl:list").string(rdbtest::ziplist(listEntries));
        b.key(13, "zl:hash").lzfString(rdbtest::ziplist({"f1", "v1", "n", 42, "big", big}));
        b.key(12, "zl:zset").string(rdbtest::ziplist({"m1", "1.5", "m2", -3, "m3", "inf", "m4", 0}));
        b.key(9, "zm:hash").string(rdbtest::zipmap({{"a", "1"}, {"bb", big}, {big, "x"}, {"empty", ""}}));
        b.key(1, "ll:list").length(3).string("x").string("").string(big);
        b.key(3, "tz:zset").length(4).string("p").byte(3).raw("2.5").string("q").byte(254).string("r").byte(255);
        b.string("s").byte(2).raw("-4");
        b.expireSec(2000000000).key(0, "s:secs").string("expires in seconds");
        b.expireMs(kFarExpiry).key(10, "zl:exp").string(rdbtest::ziplist({"e"}));
        if (version >= 7) b.key(14, "ql:list").length(2).string(rdbtest::ziplist({"a", 1, big})).string(rdbtest::ziplist({"b", -7, "c"}));
        std::vector<std::vector<std::string>> ref = {
            rpush,
            {"HSET", "zl:hash", "f1", "v1", "n", "42", "big", big},
            {"ZADD", "zl:zset", "1.5", "m1", "-3", "m2", "inf", "m3", "0", "m4"},
            {"HSET", "zm:hash", "a", "1", "bb", big, big, "x", "empty", ""},
            {"RPUSH", "ll:list", "x", "", big},
            {"ZADD", "tz:zset", "2.5", "p", "inf", "q", "-inf", "r", "-4", "s"},
            {"SET", "s:secs", "expires in seconds", "EXAT", "2000000000"},
            {"RPUSH", "zl:exp", "e"},
            {"PEXPIREAT", "zl:exp", std::to_string(kFarExpiry)},
        };
        if (version >= 7) ref.push_back(rpushQuick);
        expectConvertsLike(b.finish(), ref, version == 6 ? "3.0" : "7.0");
        if (HasFailure()) return;
    }
}

TEST(RdbOlderConvert, BadScoresAndBrokenBlobsFailClearly) {
    struct Case {
        const char* what;
        std::string snapshot;
        const char* text;
    };
    std::string zl = rdbtest::ziplist({"a", "b", "c"});
    std::string badPrev = zl;
    badPrev[10 + 3] = 9;  // the second entry's previous length
    std::string badTail = zl;
    badTail[4] = 11;
    const Case cases[] = {
        {"NaN score", SnapshotBuilder(6).key(3, "z").length(1).string("m").byte(253).finish(), "not a number"},
        {"text score", SnapshotBuilder(6).key(3, "z").length(1).string("m").byte(3).raw("abc").finish(), "not a number"},
        {"previous length", SnapshotBuilder(9).key(10, "l").string(badPrev).finish(), "previous entry length"},
        {"tail offset", SnapshotBuilder(9).key(10, "l").string(badTail).finish(), "tail offset"},
        {"odd hash", SnapshotBuilder(9).key(13, "h").string(rdbtest::ziplist({"f"})).finish(), "without its value"},
        {"zipmap end", SnapshotBuilder(4).key(9, "h").string(std::string("\x01\x01" "a\xff", 4)).finish(), "end mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDest rec;
        Conversion conv(c.snapshot);
        EXPECT_EQ(conv.run({rec.fd()}), RDB_CONVERT_FAILED);
        ASSERT_EQ(conv.errors.size(), 1u);
        EXPECT_NE(conv.errors[0].find(c.text), std::string::npos) << conv.errors[0];
    }
}

TEST(RdbNewerConvert, FormatsElevenAndTwelveConvert) {
    const std::string big(5000, 'w');
    // Format 11: a set in a listpack. Format 12: slot information, hashes with field expiry.
    std::string v11 = SnapshotBuilder(11)
                          .aux("redis-ver", "7.2.4")
                          .key(20, "set:lp")
                          .string(rdbtest::listpack({"a", 5, -70000, big, "b"}))
                          .finish();
    expectConvertsLike(v11, {{"SADD", "set:lp", "a", "5", "-70000", big, "b"}});

    const long long t1 = kFarExpiry, t2 = kFarExpiry + 5000;
    std::string v12 = SnapshotBuilder(12)
                          .byte(244).length(1234).length(3).length(1)
                          .key(24, "h:meta").le64(t1).length(3)
                          .length(0).string("plain").string("p")
                          .length(1).string("soon").string("s")
                          .length(t2 - t1 + 1).string("later").string("l")
                          .key(25, "h:lpex").le64(t1)
                          .string(rdbtest::listpack({"f1", "v1", 0, "f2", 7, t2}))
                          .key(22, "h:pre").length(1).length(t1).string("x").string("y")
                          .key(23, "h:prelp").string(rdbtest::listpack({"q", "r", t1}))
                          .finish();
    RecordingDest rec;
    Conversion wire(v12);
    ASSERT_EQ(wire.run({rec.fd()}, "7.4"), RDB_CONVERT_OK) << firstError(wire);
    std::vector<std::vector<std::string>> expires;
    for (const auto& cmd : rec.finish()) {
        if (cmd[0] == "HPEXPIREAT") expires.push_back(cmd);
    }
    const std::vector<std::vector<std::string>> want = {
        {"HPEXPIREAT", "h:meta", std::to_string(t1), "FIELDS", "1", "soon"},
        {"HPEXPIREAT", "h:meta", std::to_string(t2), "FIELDS", "1", "later"},
        {"HPEXPIREAT", "h:lpex", std::to_string(t2), "FIELDS", "1", "f2"},
        {"HPEXPIREAT", "h:pre", std::to_string(t1), "FIELDS", "1", "x"},
        {"HPEXPIREAT", "h:prelp", std::to_string(t1), "FIELDS", "1", "q"},
    };
    EXPECT_EQ(expires, want);

    // The installed destination has no field expiry: a clear refusal, never a silent loss.
    RecordingDest old;
    Conversion refused(v12);
    EXPECT_EQ(refused.run({old.fd()}, "7.0"), RDB_CONVERT_FAILED);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_NE(refused.errors[0].find("'h:meta'"), std::string::npos) << refused.errors[0];
    EXPECT_NE(refused.errors[0].find("7.0"), std::string::npos) << refused.errors[0];
}

// A stream of format 11 (consumers with an active time) built by hand, into a destination that
// reads format 10 only: the commands, exactly.
TEST(RdbNewerConvert, FormatElevenStreamBecomesCommands) {
    auto id = [](uint64_t ms, uint64_t seq) {
        std::string b;
        for (int i = 7; i >= 0; --i) b += static_cast<char>((ms >> (8 * i)) & 0xff);
        for (int i = 7; i >= 0; --i) b += static_cast<char>((seq >> (8 * i)) & 0xff);
        return b;
    };
    // Node at 5-0: one entry with the node's fields (5-1), one with its own (7-0), one deleted.
    std::string node = rdbtest::listpack({2, 1, 1, "f", 0,               // counts, field names, end
                                          2, 0, 1, "v1", 4,              // same fields, 5-1
                                          0, 2, 0, 2, "a", "x", "b", "y", 8,  // own fields, 7-0
                                          3, 3, 0, "gone", 4});          // deleted, 8-0
    std::string v11 = SnapshotBuilder(11)
                          .key(21, "s")
                          .length(1).string(id(5, 0)).string(node)
                          .length(2).length(8).length(0)                  // length, last id
                          .length(5).length(1).length(8).length(0).length(3)  // first, max deleted, added
                          .length(1).string("grp").length(7).length(0).length(2)  // group, last id, read
                          .length(1).raw(id(5, 1)).le64(1700000000123ULL).length(4)  // its pending list
                          .length(2)
                          .string("idle").le64(1).le64(2).length(0)
                          .string("busy").le64(3).le64(4).length(1).raw(id(5, 1))
                          .finish();
    RecordingDest rec;
    Conversion conv(v11);
    ASSERT_EQ(conv.run({rec.fd()}, "7.0"), RDB_CONVERT_OK) << firstError(conv);
    const std::vector<std::vector<std::string>> want = {
        {"UNLINK", "s"},
        {"XADD", "s", "5-1", "f", "v1"},
        {"XADD", "s", "7-0", "a", "x", "b", "y"},
        {"XGROUP", "CREATE", "s", "grp", "7-0", "ENTRIESREAD", "2"},
        {"XGROUP", "CREATECONSUMER", "s", "grp", "idle"},
        {"XGROUP", "CREATECONSUMER", "s", "grp", "busy"},
        {"XCLAIM", "s", "grp", "busy", "0", "5-1", "TIME", "1700000000123", "RETRYCOUNT", "4", "FORCE", "JUSTID"},
        {"XSETID", "s", "8-0", "ENTRIESADDED", "3", "MAXDELETEDID", "8-0"},
    };
    EXPECT_EQ(rec.finish(), want);

    // And the destination takes them.
    RedisServer dst(serverOptions());
    ASSERT_TRUE(dst.start());
    std::vector<int> fds = rdbtest::openSockets(dst, 1);
    Conversion real(v11);
    ASSERT_EQ(real.run(fds, "7.0"), RDB_CONVERT_OK) << firstError(real);
    rdbtest::closeSockets(fds);
    EXPECT_EQ(pendingList(dst, "s", "grp"), "5-1 busy 4;");
    EXPECT_EQ(dst.command({"XLEN", "s"}).integer, 2);
}

TEST(RdbNewerConvert, UnknownTypesOpcodesAndVersionsAreNamed) {
    struct Case {
        std::string snapshot;
        const char* text;
    };
    const Case cases[] = {
        {SnapshotBuilder(12).key(26, "k").string("v").finish(), "type or opcode 26"},
        {SnapshotBuilder(10).byte(243).length(1).finish(), "type or opcode 243"},
        {SnapshotBuilder(10).key(8, "k").string("v").finish(), "type or opcode 8"},
        {SnapshotBuilder(13).finish(), "version 13"},
        {SnapshotBuilder(10).key(6, "mod").length(1).finish(), "pre-release format (type 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Conversion conv(c.snapshot);
        EXPECT_EQ(conv.run({}), RDB_CONVERT_FAILED);
        ASSERT_EQ(conv.errors.size(), 1u);
        EXPECT_NE(conv.errors[0].find(c.text), std::string::npos) << conv.errors[0];
    }
}

// A module value: the module id (its name and encoding version), typed items and the end mark.
std::string moduleValue() {
    SnapshotBuilder v(4);  // no checksum: the value is what lies between header and end opcode
    v.length(0x1234567890abc00ULL | 3).length(2).length(5).length(5).string("item").length(4).le64(0).length(0);
    std::string s = v.finish();
    return s.substr(9, s.size() - 10);
}

TEST(RdbModuleConvert, ModuleValuesGoAsRestoreOfTheirBytes) {
    std::string value = moduleValue();
    std::string snapshot =
        SnapshotBuilder(10).expireMs(kFarExpiry).key(7, "mod:key").raw(value).key(0, "after").string("x").finish();

    RecordingDest rec;
    Conversion wire(snapshot);
    ASSERT_EQ(wire.run({rec.fd()}, "7.0"), RDB_CONVERT_OK) << firstError(wire);
    auto cmds = rec.finish();
    ASSERT_GE(cmds.size(), 2u);
    const std::vector<std::string>& r = cmds[0];
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], "RESTORE");
    EXPECT_EQ(r[1], "mod:key");
    EXPECT_EQ(r[2], std::to_string(kFarExpiry));
    EXPECT_EQ(r[4], "REPLACE");
    EXPECT_EQ(r[5], "ABSTTL");
    std::string payload = r[3];
    ASSERT_EQ(payload.size(), 1 + value.size() + 10);
    EXPECT_EQ(payload.substr(0, 1 + value.size()), "\x07" + value);
    EXPECT_EQ(payload.substr(1 + value.size(), 2), std::string("\x0a\x00", 2));
    uint64_t crc = dumpkit::crc64(0, payload.data(), payload.size() - 8);
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | static_cast<uint8_t>(payload[payload.size() - 8 + i]);
    EXPECT_EQ(stored, crc);
    EXPECT_EQ(cmds[1][0], "SET");

    // The destination without the module refuses it: its own reply, verbatim.
    RedisServer dst(serverOptions());
    ASSERT_TRUE(dst.start());
    std::vector<int> fds = rdbtest::openSockets(dst, 1);
    Conversion real(snapshot);
    EXPECT_EQ(real.run(fds, "7.0"), RDB_CONVERT_FAILED);
    rdbtest::closeSockets(fds);
    ASSERT_EQ(real.errors.size(), 1u);
    RespReply direct = dst.command({"RESTORE", "probe", "0", payload});
    ASSERT_TRUE(direct.isError());
    EXPECT_EQ(real.errors[0], direct.str);

    // RESTORE is the only form: too old a destination, or too small a max_bulk_len, is refused.
    for (std::pair<const char*, int64_t> c : {std::make_pair("6.2", int64_t{0}), std::make_pair("7.0", int64_t{20})}) {
        Conversion refused(snapshot);
        EXPECT_EQ(refused.run({}, c.first, 0, c.second), RDB_CONVERT_FAILED);
        ASSERT_EQ(refused.errors.size(), 1u);
        EXPECT_NE(refused.errors[0].find("module"), std::string::npos) << refused.errors[0];
    }
}

}  // namespace
