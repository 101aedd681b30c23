// The end-to-end harness against real servers, without ferrowd: the writer and the checker around
// a native replica of the source (caught up and equal, then each kind of doubled, lost or stray
// write made on the replica side is reported), and the scenario's configuration read back by the
// program's own configuration reader and used to reach the store the scenario started.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "runtime/config_file.h"
#include "servers/ccs_access.h"
#include "tests/support/captured_log.h"
#include "tests/support/data_checker.h"
#include "tests/support/data_writer.h"
#include "tests/support/e2e_scenario.h"
#include "tests/support/server_info.h"
#include "tests/support/store_rows.h"
#include "tests/support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A substring match, so a test can name just the telling part of a longer message.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// An empty list gives "", so comparing the result with "" checks that there are no differences and
// prints them all when there are.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The scenario's destination is turned into a replica of its source, which gives a correct copy
// without ferrowd. Each fault is then made on that copy alone, and the checker has to name it.
TEST(E2eHarness, WriterAndCheckerAroundANativeReplica) {
    E2eScenario s;
    ASSERT_TRUE(s.start());
    DataWriter writer(s.source());
    // A second, paced writer on keys of its own, as a scenario with several key spaces has.
    DataWriter paced(s.source(), {"{p}fw", 2, 7, std::chrono::milliseconds(1)});
    ASSERT_TRUE(writer.start());
    ASSERT_TRUE(paced.start());
    // Writes before the replica attaches reach it by full synchronisation, the rest by the stream.
    ASSERT_TRUE(writer.waitForWrites(0, 300, 30s)) << writer.failure();
    RedisServer& replica = s.destination();
    // Replicas refuse writes by default; without this setting the faults injected below would be
    // rejected with an error.
    ASSERT_TRUE(replica.command({"CONFIG", "SET", "replica-read-only", "no"}).isOk());
    ASSERT_TRUE(replica.command({"REPLICAOF", s.source().host(), std::to_string(s.source().port())}).isOk());
    std::string link;
    // The link reads "up" only once the initial synchronisation is over, so the next 300 writes
    // are sure to arrive by the stream.
    ASSERT_TRUE(waitFor([&] { return infoField(replica, "replication", "master_link_status", &link) && link == "up"; },
                        30s));
    ASSERT_TRUE(writer.waitForWrites(writer.writes(), 300, 30s)) << writer.failure();
    ASSERT_TRUE(paced.waitForWrites(0, 20, 30s)) << paced.failure();
    ASSERT_TRUE(writer.pause());
    ASSERT_TRUE(paced.pause());
    // The baseline for two later checks: that the count stood still while paused, and that writing
    // went on after resume().
    const uint64_t paused = writer.writes();

    DataChecker checker(s.source(), replica);
    std::string why;
    EXPECT_TRUE(checker.waitForOffset([&] { return replOffset(replica); }, 30s, &why)) << why;
    EXPECT_TRUE(checker.caughtUpAndEqual(writer.expected(), 30s));
    EXPECT_TRUE(checker.caughtUpAndEqual(paced.expected(), 30s));
    EXPECT_EQ("{p}fw:list:1", paced.listKey(1));

    // Paused means idle: nothing was written during the checks.
    EXPECT_EQ(paused, writer.writes());
    writer.resume();
    ASSERT_TRUE(writer.waitForWrites(paused, 200, 30s)) << writer.failure();
    ASSERT_TRUE(writer.pause());
    // Taken while the writer is paused, so it is exact. It stays valid for all the cases below
    // because this writer is not resumed again.
    const ExpectedData expected = writer.expected();
    ASSERT_TRUE(checker.caughtUpAndEqual(expected, 30s));
    ASSERT_FALSE(expected.strings.empty());
    ASSERT_FALSE(expected.counters.empty());
    ASSERT_FALSE(expected.lists.empty());
    // Three kinds of key with the default four of each make 12. At least 800 writes have been made
    // by now, so every key is expected to have been used.
    EXPECT_EQ(expected.strings.size() + expected.counters.size() + expected.lists.size(), 12u);
    EXPECT_EQ("", writer.failure());

    // These bindings refer into `expected`, which therefore has to outlive the cases. The first
    // key of each kind is the one damaged.
    const auto& [str, value] = *expected.strings.begin();
    const auto& [ctr, count] = *expected.counters.begin();
    const auto& [list, n] = *expected.lists.begin();
    const std::string c = std::to_string(count), len = std::to_string(n);
    // `fault` is run on the replica and `undo` must restore the exact content, since each case
    // starts from an equal copy. `reported` is the part of the checker's message to look for.
    struct Case {
        std::string name;
        std::vector<std::string> fault, undo;
        std::string reported;
        bool beyondRepair;  // the wait for the data stops early
    };
    // With a list of 50, the doubled RPUSH appends "50" again: 51 entries, the last one '50' where
    // 51 was due, and RPOP takes it off. A lost RPUSH leaves 49, which a late write could still
    // complete, so only surplus or misplaced entries count as beyond repair. The same holds for
    // counters: one too many stays wrong, one too few may just be late.
    const std::vector<Case> cases = {
        {"doubled RPUSH", {"RPUSH", list, len}, {"RPOP", list},
         "destination list " + list + " has " + std::to_string(n + 1) + " entries, expected 1.." + len +
             "; entry " + std::to_string(n + 1) + " is '" + len + "' (a write doubled)", true},
        {"doubled INCR", {"INCR", ctr}, {"DECR", ctr},
         "destination counter " + ctr + " is " + std::to_string(count + 1) + ", expected " + c + " (a write doubled)",
         true},
        {"lost RPUSH", {"RPOP", list}, {"RPUSH", list, len}, "expected 1.." + len + " (a write missing)", false},
        {"lost INCR", {"DECR", ctr}, {"INCR", ctr}, "expected " + c + " (a write missing)", false},
        {"reordered list", {"LSET", list, "0", "2"}, {"LSET", list, "0", "1"}, "entry 1 is '2' (out of sequence)",
         true},
        {"changed string", {"SET", str, "other"}, {"SET", str, value}, "string " + str + " holds 'other'", false},
        {"stray key", {"SET", "stray", "1"}, {"DEL", "stray"}, "key 'stray' only on the destination", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_FALSE(replica.command(k.fault).isError());
        // The general digest difference and the specific message are both required: the first
        // shows that the damage was noticed, the second that it was explained.
        std::vector<std::string> diff = checker.differences(expected);
        EXPECT_TRUE(contains(diff, "DEBUG DIGEST differs")) << joined(diff);
        EXPECT_TRUE(contains(diff, k.reported)) << joined(diff);
        // rfind at position 0 matches only a message that begins with "source ". Writes on a
        // replica do not travel back to its master, so no such message may appear.
        for (const std::string& d : diff) EXPECT_NE(0u, d.rfind("source ", 0)) << "the source is untouched: " << d;
        if (k.beyondRepair) {
            // The long deadline is not meant to run out. Later writes only add, so they cannot
            // bring down a value that is already too high, and the reason text tells this early
            // stop from an ordinary timeout.
            EXPECT_FALSE(checker.waitForData(expected, 60s, &why));
            EXPECT_NE(std::string::npos, why.find("went past the writes")) << why;
        }
        ASSERT_FALSE(replica.command(k.undo).isError());
        // Proves that the undo was exact; otherwise the damage would carry over into the next
        // case.
        EXPECT_EQ("", joined(checker.differences(expected)));
    }
    writer.stop();
    paced.stop();
    EXPECT_EQ("", paced.failure());
}

// Two masters, the destination holding their union (copied here with DUMP and RESTORE).
TEST(E2eHarness, UnionOfSourcesComparedKeyByKey) {
    // The two writers use different prefixes, so the sources share no key and their union is well
    // defined.
    E2eScenario::Options o;
    o.sources = 2;
    E2eScenario s(o);
    ASSERT_TRUE(s.start());
    DataWriter a(s.source(0), {"a", 2, 3, {}});
    DataWriter b(s.source(1), {"b", 2, 4, {}});
    for (DataWriter* w : {&a, &b}) {
        ASSERT_TRUE(w->start());
        ASSERT_TRUE(w->waitForWrites(0, 100, 30s)) << w->failure();
        // The expected content stays exact after stop(), as it does after pause(), and these
        // writers are not needed again.
        w->stop();
    }
    for (int i = 0; i < 2; ++i) {
        RespReply keys = s.source(i).command({"KEYS", "*"});
        ASSERT_EQ(RespReply::Type::Array, keys.type);
        for (const RespReply& k : keys.elements) {
            RespReply dump = s.source(i).command({"DUMP", k.str});
            // The DUMP payload is binary and is passed on unchanged; the 0 means no expiry.
            // RESTORE without REPLACE refuses an existing key, so each OK also shows that the
            // sources had no key in common.
            ASSERT_TRUE(s.destination().command({"RESTORE", k.str, "0", dump.str}).isOk());
        }
    }
    DataChecker checker({&s.source(0), &s.source(1)}, s.destination());
    // Called once per writer because each ExpectedData covers one source's keys.
    EXPECT_TRUE(checker.caughtUpAndEqual(a.expected(), 30s));
    EXPECT_TRUE(checker.caughtUpAndEqual(b.expected(), 30s));

    const std::string lost = b.expected().lists.begin()->first;
    // The reply 1 confirms that the list was there, so the deletion is a real loss.
    ASSERT_EQ(1, s.destination().command({"DEL", lost}).integer);
    ASSERT_TRUE(s.destination().command({"SET", a.stringKey(0), "changed"}).isOk());
    // Only b's expectations are passed, yet the change to a key of a must be reported too: the key
    // by key comparison covers both sources. The deleted list shows up twice, as a key missing on
    // the destination and as a list with 0 entries.
    std::vector<std::string> diff = checker.differences(b.expected());
    EXPECT_TRUE(contains(diff, "key '" + lost + "' only on source 2")) << joined(diff);
    EXPECT_TRUE(contains(diff, "key '" + a.stringKey(0) + "' differs from source 1")) << joined(diff);
    EXPECT_TRUE(contains(diff, "destination list " + lost + " has 0 entries")) << joined(diff);
}

// Follows one configuration from the scenario's JSON through a file, the program's reader and its
// loader, then uses the resulting record to connect.
TEST(E2eHarness, ScenarioConfigurationIsWhatFerrowdReads) {
    E2eScenario::Options o;
    o.sources = 2;
    o.dbUid = 7;
    // Characters with a meaning in URLs and a space, to show that the password reaches the record
    // unaltered.
    o.source.password = "p@ss:w/rd 1";
    E2eScenario s(o);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.configDir() + "/brn-", s.config().root()["brn_unix_sock_prefix"].asString());
    FerrowdConfig cfg = s.config();
    // The default socket prefix was checked above; here it is replaced, so the check on the record
    // cannot pass by way of the default.
    cfg.gradual("enabled").supportOssCluster(true).statReportSha("0123abcd").brnUnixSocketPrefix(s.configDir() + "/b-");
    TempDir dir("fwcfg");
    ASSERT_TRUE(dir.write("config.json", cfg.json()));

    Json::Value root;
    std::string errors;
    ASSERT_TRUE(readConfigDocument(dir.file("config.json").c_str(), &root, &errors)) << errors;
    int level = -1;
    ASSERT_TRUE(root["log_level"].isString());
    EXPECT_TRUE(log_level_from_name(root["log_level"].asCString(), &level));
    EXPECT_EQ(LVL_DEBUG, level);

    // Must exist before the configuration is loaded, as the dogstatsd line is logged during
    // loading. It also collects the output of the store connection for the last check.
    CapturedLog log(LVL_INFO);
    std::unique_ptr<GlobalConfig> rec(loadJsonConfig(root));
    ASSERT_NE(nullptr, rec) << cfg.json();
    EXPECT_TRUE(log.contains("using dogstatsd with port : " + std::to_string(s.dogstatsd().port())));
    EXPECT_EQ(s.dogstatsd().port(), rec->dogstatsd_port);
    EXPECT_EQ(s.destination().port(), rec->dstAddrInfo.port);
    EXPECT_STREQ("127.0.0.1", rec->dstAddrInfo.domain);
    EXPECT_STREQ("7", rec->bdb_uid.str_rep);
    ASSERT_EQ(2u, rec->sources.size());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The record's map is keyed by uid, counting from 1, while the scenario counts sources
        // from 0.
        ASSERT_EQ(1u, rec->sources.count(i + 1));
        const ServerAddrInfo& src = *rec->sources.at(i + 1);
        EXPECT_EQ(s.source(i).port(), src.port);
        EXPECT_STREQ("p@ss:w/rd 1", src.psw);
        EXPECT_EQ(0u, src.compressionLevel);
    }
    EXPECT_FALSE(rec->peerReplication);
    EXPECT_TRUE(rec->ccsLog);
    EXPECT_EQ(s.store().unixPath(), rec->ccs_unix_sock_path);
    EXPECT_EQ(s.configDir(), rec->config_path);
    EXPECT_EQ(s.logPath(), rec->log_file);
    EXPECT_EQ("0123abcd", rec->stat_report_sha);
    EXPECT_EQ((uint32_t)GRADUAL_ENABLED, rec->gradul_full_sync_mode);
    EXPECT_TRUE(rec->support_oss_cluster);
    EXPECT_EQ(s.configDir() + "/b-", rec->brn_unix_sock_prefix);

    // The store access the record describes works: password from the directory, unix socket.
    GlobalConfig* saved = GlobalCTX::st_config;
    // The record is made the global configuration for this call only. The old pointer is put back
    // before the next ASSERT, which would leave the test and let `rec` be freed while the global
    // still pointed to it. For the same reason the call itself is under EXPECT.
    GlobalCTX::st_config = rec.get();
    redisContext* ctx = nullptr;
    EXPECT_EQ(1, ccsConnect(rec->ccsLog, rec->ccs_unix_sock_path.c_str(), &ctx));
    GlobalCTX::st_config = saved;
    ASSERT_NE(nullptr, ctx);
    auto* r = static_cast<redisReply*>(redisCommand(ctx, "HSET %s state on", "replica_src:alert:t:7"));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(REDIS_REPLY_INTEGER, r->type);
    freeReplyObject(r);
    redisFree(ctx);
    // Read back over the scenario's own connection under the key StoreRows builds, which shows
    // that both sides reached the same store and agree on the key's form.
    EXPECT_EQ("on", alertState(s.store(), StoreRows::alertKey("replica_src", "t", "7")));
    EXPECT_FALSE(log.contains(s.storePassword()));
}

TEST(E2eHarness, StoreRowsAndCommandCounts) {
    E2eScenario s;
    ASSERT_TRUE(s.start());
    const StoreRows rows = s.rows();
    // The numbers are the default database uid 1, then the source uid, then the shard: source 2,
    // shard 3 gives replica_src:1:2:3.
    EXPECT_EQ("replica_src:1", rows.mainKey());
    EXPECT_EQ("replica_src:1:2", rows.sourceKey(2));
    EXPECT_EQ("replica_src:1:2:3", rows.shardKey(2, 3));
    EXPECT_EQ("replica_src:alert:syncer_general_error:1",
              StoreRows::alertKey("replica_src", "syncer_general_error", "1"));

    struct PsyncCase {
        std::string text;
        bool ok;
        unsigned long long offset;
    };
    // Valid text is an id, a space and a whole number. A missing offset, trailing characters
    // ("12x"), empty text and an id of 41 characters are refused; "? 0" parses, though it names no
    // position.
    const std::vector<PsyncCase> psync = {
        {"8a1f0c 12345", true, 12345}, {"? 0", true, 0},        {"8a1f0c", false, 0},
        {"8a1f0c 12x", false, 0},      {"", false, 0},          {std::string(41, 'a') + " 1", false, 0},
    };
    for (const PsyncCase& k : psync) {
        SCOPED_TRACE(k.text);
        std::string id;
        unsigned long long offset = 0;
        EXPECT_EQ(k.ok, parsePsyncInfo(k.text, &id, &offset));
        if (k.ok) {
            EXPECT_EQ(k.offset, offset);
        }
    }
    // Through the store: a position, no position, no field.
    const std::string shard = rows.shardKey(1, 1);
    ASSERT_EQ(1, s.store().command({"HSET", shard, "psync_info", "8a1f0c 12345"}).integer);
    EXPECT_EQ(12345, psyncOffset(s.store(), shard));
    // HSET returns the number of fields it created, so 0 shows that the earlier value was
    // overwritten and not that a second field was added.
    ASSERT_EQ(0, s.store().command({"HSET", shard, "psync_info", "? 0"}).integer);
    // parsePsyncInfo() accepts "? 0", but psyncOffset() turns it into -1, the same answer as for a
    // missing field.
    EXPECT_EQ(-1, psyncOffset(s.store(), shard));
    ASSERT_EQ(1, s.store().command({"HDEL", shard, "psync_info"}).integer);
    EXPECT_EQ(-1, psyncOffset(s.store(), shard));

    std::map<std::string, std::string> row;
    ASSERT_EQ(2, s.store().command({"HSET", rows.mainKey(), "status", "in-sync", "last_error", ""}).integer);
    ASSERT_TRUE(hashFields(s.store(), rows.mainKey(), &row));
    EXPECT_EQ((std::map<std::string, std::string>{{"status", "in-sync"}, {"last_error", ""}}), row);
    // `row` still holds two fields from the call before, so this also checks that it is cleared.
    // An absent key counts as success with no fields.
    ASSERT_TRUE(hashFields(s.store(), "absent", &row));
    EXPECT_TRUE(row.empty());

    RedisServer& dst = s.destination();
    ASSERT_TRUE(dst.command({"FLUSHALL"}).isOk());
    // The FLUSHALL before it gives the reset something to clear: without a working reset the next
    // count would be 1 and the last one 3.
    ASSERT_TRUE(resetStats(dst));
    EXPECT_EQ(0, commandCalls(dst, "flushall"));
    ASSERT_TRUE(dst.command({"FLUSHALL"}).isOk());
    ASSERT_TRUE(dst.command({"FLUSHALL"}).isOk());
    EXPECT_EQ(2, commandCalls(dst, "flushall"));
}

}  // namespace
}  // namespace testsupport
