// Snapshot-to-commands conversion against real servers: snapshots are captured from a live
// redis-server with each encoding forced by its size settings, converted into a fresh destination
// redis-server and compared key by key (value digest and absolute expiry). Command forms, limits,
// counters and failures are checked on a recording socketpair destination where the wire matters.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dumpkit/rdb_to_cmds.h"
#include "tests/dumpkit/rdb_convert_support.h"
#include "tests/support/redis_server.h"

using rdbtest::Conversion;
using rdbtest::serverOptions;
using rdbtest::RecordingDest;
using testsupport::RedisServer;
using testsupport::RespReply;

namespace {

const std::string kFarExpiry = "4102444800000";  // 2100-01-01, absolute milliseconds

// A failed assertion here ends only this helper, not the test that called it: the failure is
// recorded and the caller runs on with its next step.
void must(RedisServer& s, const std::vector<std::string>& args) {
    RespReply r = s.command(args);
    ASSERT_FALSE(r.isError() || r.isIoError()) << args[0] << ": " << r.describe();
}

std::string encoding(RedisServer& s, const std::string& key) { return s.command({"OBJECT", "ENCODING", key}).str; }

// A data set with every value type part 1 of the converter covers, small and big elements,
// integer-looking values, binary keys, and expiries on one key of each type.
void populate(RedisServer& s) {
    // The strings cover the forms a snapshot can hold. 12345 and -42 fit the integer encodings,
    // which stop at 32 bits, while 9000000000 is too wide for them and is written as decimal text.
    must(s, {"SET", "s:small", "hello"});
    must(s, {"SET", "s:int", "12345"});
    must(s, {"SET", "s:neg", "-42"});
    must(s, {"SET", "s:i64", "9000000000"});
    must(s, {"SET", "s:empty", ""});
    must(s, {"SET", "s:zip", std::string(200000, 'x')});
    must(s, {"SET", "s:noise", rdbtest::noise(300000, 1)});
    // The length 8 is passed because the key holds a NUL, at which the plain constructor would
    // stop after "s:". The CR LF inside the key also shows that commands are framed by length and
    // not by line ends.
    must(s, {"SET", std::string("s:\0\r\nbin", 8), "binary key"});
    must(s, {"SET", "s:exp", "expiring", "PXAT", kFarExpiry});
    must(s, {"SET", "a{t}1", "tagged key"});

    // Neighbours differ in listpack width: 1 takes the 7-bit form, -2 the 13-bit one, 300000 needs
    // 24 bits and the two nine-digit-billions values need 64. The empty string checks that a
    // zero-length element is not dropped.
    must(s, {"RPUSH", "l:mixed", "a", "1", "-2", "300000", "bb", "9000000000", "-9000000000", ""});
    std::vector<std::string> cmd = {"RPUSH", "l:long"};
    // At about 14 bytes an entry this is some 42000 bytes, well above the 8 KB a list node holds
    // by default, so the list spans several nodes. With "list-max-listpack-size 4" it becomes 750
    // nodes.
    for (int i = 0; i < 3000; ++i) cmd.push_back("element-" + std::to_string(i));
    must(s, cmd);
    must(s, {"RPUSH", "l:bigelem", "x", rdbtest::noise(100000, 2), "y", std::string(90000, 'z')});
    must(s, {"RPUSH", "l:exp", "one", "two"});
    // RPUSH, SADD, ZADD and HSET take no expiry here, so those keys get theirs from a second
    // command, unlike the string above with its PXAT.
    must(s, {"PEXPIREAT", "l:exp", kFarExpiry});

    // An intset stores all its members at the width of the widest. 5000000000 does not fit 32
    // bits, so even 1 and -3 are stored in 64 bits here; 32767 and -32768 are the ends of the
    // 16-bit range.
    must(s, {"SADD", "set:ints", "1", "-3", "70000", "5000000000", "-9000000000", "32767", "-32768"});
    cmd = {"SADD", "set:strs"};
    for (int i = 0; i < 200; ++i) cmd.push_back("member-" + std::to_string(i));
    must(s, cmd);
    must(s, {"SADD", "set:big", rdbtest::noise(100000, 3), "x"});
    must(s, {"SADD", "set:exp", "7", "8"});
    must(s, {"PEXPIREAT", "set:exp", kFarExpiry});

    // Both infinities, a zero, very large and very small exponents and 0.1, which has no exact
    // binary form, all have to survive the trip through a double and back to text.
    must(s, {"ZADD", "z:small", "1.5", "a", "-2", "b", "inf", "c", "-inf", "d", "0", "e", "3e100", "f", "1e-300", "g",
             "0.1", "h"});
    cmd = {"ZADD", "z:long"};
    for (int i = 0; i < 500; ++i) {
        // Multiples of 0.25 are exact in binary and fit the six decimals of to_string, so i = 3
        // gives "0.750000" and no score is rounded. The 500 members are too many for a listpack at
        // the default limit, but fit when a case raises it to 1000.
        cmd.push_back(std::to_string(i * 0.25));
        cmd.push_back("zm-" + std::to_string(i));
    }
    must(s, cmd);
    // One long member is enough to push a sorted set of two out of the listpack form, unless the
    // value limit is raised above 100000 as the third encoding case does. The big hash value and
    // the big field name below work the same way.
    must(s, {"ZADD", "z:bigmember", "1", rdbtest::noise(100000, 4), "2", "small"});
    must(s, {"ZADD", "z:exp", "1", "one"});
    must(s, {"PEXPIREAT", "z:exp", kFarExpiry});

    must(s, {"HSET", "h:small", "f1", "v1", "n1", "123", "n2", "-5", "empty", ""});
    cmd = {"HSET", "h:long"};
    for (int i = 0; i < 1000; ++i) {
        cmd.push_back("field-" + std::to_string(i));
        cmd.push_back("value-" + std::to_string(i * 7));
    }
    must(s, cmd);
    must(s, {"HSET", "h:bigval", "f", rdbtest::noise(100000, 5), "g", "small"});
    must(s, {"HSET", "h:bigfield", rdbtest::noise(70000, 6), "v"});
    must(s, {"HSET", "h:exp", "f", "v"});
    must(s, {"PEXPIREAT", "h:exp", kFarExpiry});
}

// Tells whether a text would be read as a plain failure and not as a particular condition of the
// destination. It matches substrings in lower case, so "OOM command not allowed" is rejected, and
// so is any text holding a word such as "room". An empty text is rejected too, since a failure has
// to say something.
bool isGeneralErrorText(const std::string& text) {
    std::string low = text;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    for (const char* w : {"crossslot", "oom", "invalid bulk length", "bad data format"}) {
        if (low.find(w) != std::string::npos) return false;
    }
    return !text.empty();
}

// One row of the round trip: how the source server is configured, which encodings that must
// produce, and the settings the conversion is run with.
struct EncodingCase {
    const char* name;
    std::vector<std::string> config;
    int packedThreshold;  // 0: the server's default
    std::vector<std::pair<std::string, std::string>> encodings;  // key, expected encoding
    int sockets;
    // A null pointer stands for no prefix, which is why this is not a std::string.
    const char* keyPrefix;
    int removeTag;
};

// Each case runs the same data through a source forced into other encodings, captures it, converts
// it into an empty server and compares the two. The cases also vary the number of connections, so
// keys are spread over 1, 3 and 4 sockets.
TEST(RdbConvertRoundTrip, EveryEncodingMatchesKeyByKey) {
    const std::vector<EncodingCase> cases = {
        {"listpacks, compressed list nodes, intsets, LZF strings",
         {"list-max-listpack-size 4", "list-compress-depth 1", "rdbcompression yes"},
         0,
         {{"h:small", "listpack"}, {"z:small", "listpack"}, {"set:ints", "intset"}, {"l:long", "quicklist"}},
         1,
         nullptr,
         0},
        {"hashtables, skiplists, plain list nodes, raw strings",
         {"hash-max-listpack-entries 0", "zset-max-listpack-entries 0", "set-max-intset-entries 0",
          "rdbcompression no"},
         10,
         {{"h:small", "hashtable"}, {"z:small", "skiplist"}, {"set:ints", "hashtable"}},
         3,
         "p:",
         1},
        {"wide intsets and listpacks, default list nodes",
         {"set-max-intset-entries 100000", "hash-max-listpack-entries 5000", "hash-max-listpack-value 200000",
          "zset-max-listpack-entries 1000", "zset-max-listpack-value 200000", "rdbcompression yes"},
         0,
         {{"h:long", "listpack"}, {"h:bigval", "listpack"}, {"z:long", "listpack"}, {"z:bigmember", "listpack"}},
         4,
         nullptr,
         0},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer src(serverOptions(c.config)), dst(serverOptions());
        ASSERT_TRUE(src.start());
        ASSERT_TRUE(dst.start());
        // This has to come before populate, because the threshold is applied as elements are
        // inserted. At 10 bytes, "element-10" gets a plain node of its own while "element-9" stays
        // in a listpack.
        if (c.packedThreshold) must(src, {"DEBUG", "QUICKLIST-PACKED-THRESHOLD", std::to_string(c.packedThreshold)});
        populate(src);
        // Without this check a setting that had no effect would go unnoticed, and the case would
        // pass while testing another encoding than the one it names.
        for (const auto& e : c.encodings) EXPECT_EQ(encoding(src, e.first), e.second) << e.first;
        std::string snapshot = rdbtest::captureSnapshot(src);
        ASSERT_FALSE(snapshot.empty());

        // Bytes after the snapshot belong to the command stream: they must stay unread.
        Conversion conv(snapshot + "*1\r\n$4\r\nPING\r\n");
        std::vector<int> fds = rdbtest::openSockets(dst, c.sockets);
        int rc = conv.run(fds, rdbtest::serverVersion(dst).c_str(), 0, 0, c.removeTag, c.keyPrefix);
        // The sockets are closed before the result is asserted, since a failing ASSERT returns
        // from the test at once and would leave them open.
        rdbtest::closeSockets(fds);
        ASSERT_EQ(rc, RDB_CONVERT_OK) << (conv.errors.empty() ? "" : conv.errors[0]);
        EXPECT_TRUE(conv.errors.empty());
        // The 14 bytes of the PING command follow the snapshot, so a converter that read ahead and
        // kept them would end at size() + 14.
        EXPECT_EQ(conv.pos, snapshot.size());
        EXPECT_EQ(conv.lastProgress, static_cast<int64_t>(snapshot.size()));
        EXPECT_FALSE(conv.progressBackwards);
        // The flag stays clear only on success; the failure and cancellation tests below expect it
        // to be set.
        EXPECT_FALSE(conv.discarded);
        rdbtest::expectSameData(src, dst);  // keys as they stand, prefix and tag setting or not
    }
}

// The forms each destination version gets, checked on the wire and by the data they build.
TEST(RdbConvert, CommandFormsFollowTheDestinationVersion) {
    // The snapshot is taken once and converted for each version, so differences between the runs
    // come from the version string alone.
    RedisServer src(serverOptions({"hash-max-listpack-entries 0"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populate(src);
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());

    struct VersionCase {
        const char* version;
        // The flags follow the Redis release that brought each form: variadic RPUSH, SADD and ZADD
        // came in 2.4, PEXPIREAT in 2.6, HSET with several pairs in 4.0 and the PXAT option of SET
        // in 6.2. So 3.2 gets HMSET but still PEXPIREAT, and 2.2 gets neither variadic commands
        // nor millisecond expiry.
        bool pxat, multiHset, pexpire, variadic;
    };
    const VersionCase cases[] = {
        {"7.0", true, true, true, true},
        {"6.2", true, true, true, true},
        {"6.0", false, true, true, true},
        {"3.2", false, false, true, true},
        {"2.2", false, false, false, false},
    };
    for (const VersionCase& v : cases) {
        SCOPED_TRACE(v.version);
        RecordingDest rec;
        Conversion wire(snapshot);
        ASSERT_EQ(wire.run({rec.fd()}, v.version), RDB_CONVERT_OK);
        std::set<std::string> names;
        bool sawPxat = false, sawMultiElement = false, sawMultiHset = false;
        for (const auto& cmd : rec.finish()) {
            names.insert(cmd[0]);
            // Five words are the whole form: SET, key, value, PXAT and the time.
            if (cmd[0] == "SET" && cmd.size() == 5 && cmd[3] == "PXAT") sawPxat = true;
            // The sizes count the command name and the key. RPUSH and SADD with one element have 3
            // words, ZADD with one score and member has 4, and so does HSET with one field and
            // value; anything longer carries several.
            if ((cmd[0] == "RPUSH" || cmd[0] == "SADD") && cmd.size() > 3) sawMultiElement = true;
            if (cmd[0] == "ZADD" && cmd.size() > 4) sawMultiElement = true;
            if (cmd[0] == "HSET" && cmd.size() > 4) sawMultiHset = true;
            // The converter must leave the connection in the database its owner chose, so no
            // SELECT may appear.
            EXPECT_EQ(cmd[0].find("SELECT"), std::string::npos);
        }
        EXPECT_EQ(sawPxat, v.pxat);
        EXPECT_EQ(sawMultiHset, v.multiHset);
        // The names are kept in a set, so count is 0 or 1. HMSET has to appear exactly when HSET
        // with several pairs is not available, and the two expiry commands below exclude each
        // other in the same way.
        EXPECT_EQ(names.count("HMSET") == 1, !v.multiHset);
        EXPECT_EQ(names.count("PEXPIREAT") == 1, v.pexpire);
        EXPECT_EQ(names.count("EXPIREAT") == 1, !v.pexpire);
        EXPECT_EQ(sawMultiElement, v.variadic);

        // Keys left by the previous version would hide a key that this version failed to write.
        must(dst, {"FLUSHALL"});
        std::vector<int> fds = rdbtest::openSockets(dst, 2);
        // The same conversion is run again into a live server, which still accepts the older
        // forms, so their effect can be compared as well as their wording.
        Conversion real(snapshot);
        EXPECT_EQ(real.run(fds, v.version), RDB_CONVERT_OK) << (real.errors.empty() ? "" : real.errors[0]);
        rdbtest::closeSockets(fds);
        rdbtest::expectSameData(src, dst);  // the far expiry is a whole second: EXPIREAT keeps it
    }
}

TEST(RdbConvert, MaxBulkLenSplitsStringsAndRefusesLongerElements) {
    RedisServer src(serverOptions({"rdbcompression yes"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    must(src, {"SET", "long:zip", std::string(20001, 'q')});
    // This string is split and also has an expiry, which the comparison below checks: splitting
    // must not lose it.
    must(src, {"SET", "long:noise", rdbtest::noise(5000, 9), "PXAT", kFarExpiry});
    // A value of exactly the limit has to go out whole. The count of APPEND commands below leaves
    // no room for one here.
    must(src, {"SET", "exact", std::string(1000, 'e')});
    must(src, {"SET", "short", "abc"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());

    RecordingDest rec;
    Conversion wire(snapshot);
    ASSERT_EQ(wire.run({rec.fd()}, "7.0", 0, 1000), RDB_CONVERT_OK);
    size_t appends = 0;
    for (const auto& cmd : rec.finish()) {
        for (const std::string& a : cmd) EXPECT_LE(a.size(), 1000u) << cmd[0];
        if (cmd[0] == "APPEND") ++appends;
    }
    EXPECT_EQ(appends, 20u + 4u);  // 20001 bytes: 1 SET + 20 APPEND; 5000 bytes: 1 SET + 4 APPEND

    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion real(snapshot);
    EXPECT_EQ(real.run(fds, "7.0", 0, 1000), RDB_CONVERT_OK);
    rdbtest::closeSockets(fds);
    rdbtest::expectSameData(src, dst);

    // A collection element cannot be split: a clear failure instead of a bulk above the limit.
    must(src, {"RPUSH", "list", "ok", std::string(1001, 'l')});
    std::string withList = rdbtest::captureSnapshot(src);
    RecordingDest rec2;
    Conversion refused(withList);
    EXPECT_EQ(refused.run({rec2.fd()}, "7.0", 0, 1000), RDB_CONVERT_FAILED);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_NE(refused.errors[0].find("max_bulk_len"), std::string::npos) << refused.errors[0];
    EXPECT_NE(refused.errors[0].find("'list'"), std::string::npos) << refused.errors[0];
    EXPECT_TRUE(isGeneralErrorText(refused.errors[0]));
    // What was sent before the refusal is held to the limit as well, so the long element must not
    // have reached the wire in any form.
    for (const auto& cmd : rec2.finish()) {
        for (const std::string& a : cmd) EXPECT_LE(a.size(), 1000u);
    }
}

// With counters on, integers and decimals are added to what the destination holds, while text that
// only resembles a number has to be copied byte for byte. The destination is given some values
// first so that adding and replacing give different results.
TEST(RdbConvert, NumericAsCounterAddsUpIntoTheDestination) {
    RedisServer src(serverOptions({"hash-max-listpack-entries 0"})), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    must(src, {"SET", "c:int", "10", "PXAT", kFarExpiry});
    must(src, {"SET", "c:neg", "-5"});
    must(src, {"SET", "c:float", "1.5"});
    must(src, {"SET", "c:text", "abc"});
    // These three look numeric but would not come back as they were: 007 would lose its zeros,
    // twenty nines exceed the 64-bit range, and 1e3 would turn into 1000. The same holds for the
    // -0 in field f4 below.
    must(src, {"SET", "c:lead", "007"});
    must(src, {"SET", "c:huge", "99999999999999999999"});
    must(src, {"SET", "c:exp", "1e3"});
    must(src, {"HSET", "hc", "f1", "3", "f2", "x", "f3", "2.25", "f4", "-0"});
    must(src, {"HSET", "hl", "a", "4", "b", "text"});  // a listpack: integers stored as such
    // Raising the limit does not turn an existing hashtable back into a listpack, so hl is deleted
    // and built again. The key hc is left alone and stays a hashtable, which puts both hash
    // encodings in one snapshot.
    must(src, {"CONFIG", "SET", "hash-max-listpack-entries", "128"});
    must(src, {"DEL", "hl"});
    must(src, {"HSET", "hl", "a", "4", "b", "text"});
    ASSERT_EQ(encoding(src, "hl"), "listpack");
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());

    // The sums checked below are 10 + 5 = 15, 1.5 + 1.25 = 2.75, 3 + 4 = 7, 2.25 + 0.25 = 2.5 and
    // 4 + 1 = 5. The fractions are exact in binary, so the results can be compared as text. Keys
    // absent here start from nothing, so c:neg ends at -5.
    must(dst, {"SET", "c:int", "5"});
    must(dst, {"SET", "c:float", "1.25"});
    must(dst, {"HSET", "hc", "f1", "4", "f3", "0.25"});
    must(dst, {"HSET", "hl", "a", "1"});
    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion conv(snapshot);
    ASSERT_EQ(conv.run(fds, "7.0", 1), RDB_CONVERT_OK) << (conv.errors.empty() ? "" : conv.errors[0]);
    rdbtest::closeSockets(fds);

    const std::vector<std::pair<std::string, std::string>> strings = {
        {"c:int", "15"}, {"c:neg", "-5"}, {"c:float", "2.75"}, {"c:text", "abc"},
        {"c:lead", "007"}, {"c:huge", "99999999999999999999"}, {"c:exp", "1e3"}};
    for (const auto& kv : strings) EXPECT_EQ(dst.command({"GET", kv.first}).str, kv.second) << kv.first;
    // The destination's own c:int had no expiry, so this one can only have come from the snapshot.
    EXPECT_EQ(dst.command({"PEXPIRETIME", "c:int"}).integer, std::stoll(kFarExpiry));
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"f1", "7"}, {"f2", "x"}, {"f3", "2.5"}, {"f4", "-0"}};
    for (const auto& kv : fields) EXPECT_EQ(dst.command({"HGET", "hc", kv.first}).str, kv.second) << kv.first;
    EXPECT_EQ(dst.command({"HGET", "hl", "a"}).str, "5");
    EXPECT_EQ(dst.command({"HGET", "hl", "b"}).str, "text");
}

TEST(RdbConvert, TruncatedAndCorruptedSnapshotsFailWithAGeneralText) {
    RedisServer src(serverOptions({"list-max-listpack-size 4", "list-compress-depth 1"}));
    ASSERT_TRUE(src.start());
    must(src, {"SET", "s", std::string(300, 'x')});
    must(src, {"SET", "n", "12"});
    must(src, {"RPUSH", "l", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", std::string(100, 'k'), "7"});
    must(src, {"HSET", "h", "f", "v", "g", "1"});
    must(src, {"ZADD", "z", "1.5", "m", "2", "n"});
    must(src, {"SADD", "si", "1", "2", "300000"});
    must(src, {"PEXPIREAT", "l", kFarExpiry});
    std::string snapshot = rdbtest::captureSnapshot(src);
    // The size also keeps the subtractions in the cuts below from wrapping around, as they are
    // unsigned.
    ASSERT_GT(snapshot.size(), 100u);

    // The conversion is taken by reference and its result by value, so a call can run it within
    // the argument list: the run has finished before the body looks at the errors it left.
    auto expectFailure = [](Conversion& c, int rc, const std::string& what) {
        EXPECT_EQ(rc, RDB_CONVERT_FAILED) << what;
        ASSERT_EQ(c.errors.size(), 1u) << what;
        EXPECT_TRUE(isGeneralErrorText(c.errors[0])) << what << ": " << c.errors[0];
        EXPECT_TRUE(c.discarded) << what;
    };
    // The cuts fall on the parts of the format: nothing at all, after the 5-byte magic, after the
    // 9-byte header, among the records, just before the end marker with its 8-byte checksum, and
    // one byte short of a whole checksum.
    const size_t cuts[] = {0, 5, 9, 20, snapshot.size() / 2, snapshot.size() - 9, snapshot.size() - 1};
    for (size_t cut : cuts) {
        Conversion c(snapshot.substr(0, cut));
        expectFailure(c, c.run({}), "cut at " + std::to_string(cut));
    }
    // Every single flipped byte is caught: by a decoder or by the checksum.
    for (size_t i = 0; i < snapshot.size(); ++i) {
        std::string bad = snapshot;
        // XOR with a nonzero value changes the byte whatever it was, so no round tests an intact
        // snapshot.
        bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        RecordingDest rec;
        Conversion c(bad);
        expectFailure(c, c.run({rec.fd()}), "flip at " + std::to_string(i));
        // The assertions inside the lambda return from the lambda only, so the loop has to stop
        // itself; otherwise one defect could be reported once for every byte.
        if (::testing::Test::HasFailure()) break;
    }
    Conversion notASnapshot(std::string("*1\r\n$4\r\nPING\r\n"));
    expectFailure(notASnapshot, notASnapshot.run({}), "not a snapshot");
}

// With the checksum off, nothing but the decoders stands between a damaged byte and the output. A
// changed character in a value is still a valid snapshot, so success is accepted too. What has to
// hold is that a run ends in one of the two results, with one error text on failure, and never
// reads past the input.
TEST(RdbConvert, SnapshotsWithoutChecksumSurviveCorruption) {
    RedisServer src(serverOptions({"rdbchecksum no", "list-max-listpack-size 4", "list-compress-depth 1"}));
    ASSERT_TRUE(src.start());
    must(src, {"SET", "s", std::string(300, 'x')});
    must(src, {"RPUSH", "l", "a", "b", "c", "d", "e", "f", "g", std::string(100, 'k'), "7"});
    must(src, {"HSET", "h", "f", "v", "g", "1"});
    must(src, {"ZADD", "z", "1.5", "m"});
    must(src, {"SADD", "si", "1", "300000"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_FALSE(snapshot.empty());
    // The first 9 bytes are the magic and the version, so the damage starts at the first record.
    for (size_t i = 9; i < snapshot.size(); ++i) {
        // The masks flip all bits, the highest and the lowest. On a length byte of 0x05 they give
        // 0xfa, a special encoding, 0x85, a longer form of length, and 0x04, a length one short
        // that shifts all that follows.
        for (unsigned char x : {0xff, 0x80, 0x01}) {
            std::string bad = snapshot;
            bad[i] = static_cast<char>(bad[i] ^ x);
            Conversion c(bad);
            int rc = c.run({});
            ASSERT_TRUE(rc == RDB_CONVERT_OK || (rc == RDB_CONVERT_FAILED && c.errors.size() == 1)) << i;
            ASSERT_LE(c.pos, bad.size());
        }
    }
}

TEST(RdbConvert, DestinationErrorReplyReachesTheCallbackVerbatim) {
    RedisServer src(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populate(src);
    std::string snapshot = rdbtest::captureSnapshot(src);
    // A snapshot key replaces the destination's, but a counter adds to it: a list where the
    // snapshot has an integer is refused by the destination.
    must(dst, {"RPUSH", "s:int", "a list where the snapshot has an integer"});
    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion conv(snapshot);
    // The 1 turns counters on, which this test depends on: s:int is then added to the list put
    // there above instead of replacing it.
    EXPECT_EQ(conv.run(fds, "7.0", 1), RDB_CONVERT_FAILED);
    rdbtest::closeSockets(fds);
    ASSERT_EQ(conv.errors.size(), 1u);
    // The text is the server's own, without the "-" that marks an error on the wire and with
    // nothing added by the converter.
    EXPECT_EQ(conv.errors[0], "WRONGTYPE Operation against a key holding the wrong kind of value");
}

// Cancellation has its own result code and leaves the error callback uncalled, so a caller can
// tell it from a failure. It has to be noticed in two places: between records and while blocked on
// a socket.
TEST(RdbConvert, CancellationReturnsWithoutAnErrorText) {
    RedisServer src(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    must(src, {"DEBUG", "POPULATE", "20000"});
    std::string snapshot = rdbtest::captureSnapshot(src);

    // Between records, with a live destination.
    std::vector<int> fds = rdbtest::openSockets(dst, 2);
    Conversion mid(snapshot);
    // The condition is true from the middle of the snapshot on, so the run has to stop with part
    // of the input unread.
    mid.cancelWhen = [](const Conversion& c) { return c.pos > c.data.size() / 2; };
    EXPECT_EQ(mid.run(fds, "7.0"), RDB_CONVERT_CANCELLED);
    rdbtest::closeSockets(fds);
    EXPECT_TRUE(mid.errors.empty());
    EXPECT_TRUE(mid.discarded);
    EXPECT_LT(mid.pos, snapshot.size());

    // While waiting on a destination that never answers.
    RecordingDest silent(false);
    Conversion waiting(snapshot);
    // 20000 commands overfill the socket: after a second the converter is surely waiting on it.
    auto start = std::chrono::steady_clock::now();
    // Time decides here, since a condition on the position might never come true once the
    // converter has stopped reading to wait for its socket.
    waiting.cancelWhen = [start](const Conversion&) {
        return std::chrono::steady_clock::now() - start > std::chrono::seconds(1);
    };
    EXPECT_EQ(waiting.run({silent.fd()}, "7.0"), RDB_CONVERT_CANCELLED);
    EXPECT_TRUE(waiting.errors.empty());
}

TEST(RdbConvert, StalledOrClosedDestinationFails) {
    RedisServer src(serverOptions());
    ASSERT_TRUE(src.start());
    must(src, {"DEBUG", "POPULATE", "100"});
    std::string snapshot = rdbtest::captureSnapshot(src);

    // The limit is set for the process and not for one conversion. It is put back right after the
    // run, ahead of the ASSERT, so that a failure here cannot leave later tests with 300 ms.
    rdb_set_dst_stall_limit_ms(300);
    RecordingDest silent(false);
    Conversion stalled(snapshot);
    EXPECT_EQ(stalled.run({silent.fd()}, "7.0"), RDB_CONVERT_FAILED);
    rdb_set_dst_stall_limit_ms(60000);
    ASSERT_EQ(stalled.errors.size(), 1u);
    EXPECT_NE(stalled.errors[0].find("no progress"), std::string::npos) << stalled.errors[0];
    EXPECT_TRUE(isGeneralErrorText(stalled.errors[0]));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // With the peer closed, writing to pair[0] fails at once, so this run ends through the socket
    // error and not through the stall limit.
    close(pair[1]);  // the destination went away
    Conversion gone(snapshot);
    EXPECT_EQ(gone.run({pair[0]}, "7.0"), RDB_CONVERT_FAILED);
    close(pair[0]);
    ASSERT_EQ(gone.errors.size(), 1u);
    EXPECT_TRUE(isGeneralErrorText(gone.errors[0])) << gone.errors[0];

    // A version that cannot be parsed is refused before the snapshot is touched, which is why the
    // position stays 0.
    Conversion badVersion(snapshot);
    EXPECT_EQ(badVersion.run({}, "unknown"), RDB_CONVERT_FAILED);
    ASSERT_EQ(badVersion.errors.size(), 1u);
    EXPECT_EQ(badVersion.pos, 0u);
}

TEST(RdbConvert, FunctionLibrariesAreLoaded) {
    RedisServer src(serverOptions()), dst(serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    // The first line of the library, up to the newline, names the engine and the library; the
    // function it registers returns a fixed number, so calling it on the destination proves that
    // the code arrived and loaded.
    must(src, {"FUNCTION", "LOAD", "#!lua name=convlib\nredis.register_function('convfn', function() return 42 end)"});
    must(src, {"SET", "k", "v"});
    std::string snapshot = rdbtest::captureSnapshot(src);
    std::vector<int> fds = rdbtest::openSockets(dst, 1);
    Conversion conv(snapshot);
    EXPECT_EQ(conv.run(fds, "7.0"), RDB_CONVERT_OK) << (conv.errors.empty() ? "" : conv.errors[0]);
    rdbtest::closeSockets(fds);
    EXPECT_EQ(dst.command({"FCALL", "convfn", "0"}).integer, 42);
    EXPECT_EQ(dst.command({"GET", "k"}).str, "v");

    // Function libraries came with Redis 7.0, so a 6.2 destination has no command to load one. The
    // conversion has to fail and say why, instead of dropping the library silently.
    Conversion old(snapshot);
    EXPECT_EQ(old.run({}, "6.2"), RDB_CONVERT_FAILED);
    ASSERT_EQ(old.errors.size(), 1u);
    EXPECT_NE(old.errors[0].find("function"), std::string::npos);
}

}  // namespace
