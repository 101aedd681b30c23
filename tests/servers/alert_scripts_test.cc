// The alert and event scripts run by a real store (redis-server on a unix socket with a password):
// state hashes, event records on "event_queue", e-mail switches and the queue bound.
#include "servers/alert_scripts.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/servers/store_fixture.h"
#include "tests/support/redis_server.h"

using testsupport::RedisServer;
using testsupport::RespReply;

namespace {

// Runs the alert and event scripts against a live store and checks what they leave behind. Each
// test starts from an emptied store, seeds the settings hashes it needs, runs a script through
// eval, then reads the state hash with hget and the queue with llen and lastEvent. The one server
// is shared by the whole suite, so isolation rests on the flush in SetUp and, inside a looping
// test, on a flush per case.
class AlertScripts : public ::testing::Test {
protected:
    // The suite owns the server through this static pointer: it is started once before the first
    // test and deleted after the last.
    static void SetUpTestSuite() { store_ = storefixture::startStore(); }
    static void TearDownTestSuite() {
        delete store_;
        store_ = nullptr;
    }
    // A failed flush is fatal here, so the test body does not run on another test's leftovers.
    void SetUp() override { ASSERT_TRUE(store_->command({"FLUSHALL"}).isOk()); }

    // The "0" tells EVAL that no keys follow, so every argument lands in ARGV and its position is
    // the whole contract with the script. A script failure comes back as an error reply, which the
    // caller has to check.
    RespReply eval(const char* script, const std::vector<std::string>& argv) {
        std::vector<std::string> args{"EVAL", script, "0"};
        args.insert(args.end(), argv.begin(), argv.end());
        return store_->command(args);
    }
    std::string hget(const std::string& key, const std::string& field) {
        return store_->command({"HGET", key, field}).str;
    }
    long long llen() { return store_->command({"LLEN", "event_queue"}).integer; }
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result; after
    // a parse failure the test goes on with whatever was parsed.
    Json::Value json(const std::string& text) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(text);
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << text << ": " << errs;
        return v;
    }
    // Scripts push new events at the head of the list, so index 0 is the latest one.
    Json::Value lastEvent() { return json(store_->command({"LINDEX", "event_queue", "0"}).str); }

    static RedisServer* store_;
};
RedisServer* AlertScripts::store_ = nullptr;

TEST_F(AlertScripts, ConnectionAlertOnThenOffForASource) {
    // The alert's settings are looked up by the database part of the id alone: source "5:2" uses
    // "...:5", while its state hash keeps the full "5:2".
    store_->command({"HSET", "bdb:alert:replica_src_syncer_connection_error:5", "enabled", "enabled"});
    store_->command({"HSET", "bdb:5", "email_alerts", "enabled"});
    auto r = eval(kLuaAlertOn, {"1700000000", "40", "syncer_connection_error", "replica_src", "5:2",
                                "{\"host\":\"src.local\"}"});
    ASSERT_FALSE(r.isError()) << r.describe();
    const std::string key = "replica_src:alert:syncer_connection_error:5:2";
    EXPECT_EQ(hget(key, "state"), "on");
    EXPECT_EQ(hget(key, "change_time"), "1700000000");
    EXPECT_EQ(hget(key, "severity"), "40");
    Json::Value cv = json(hget(key, "change_value"));
    EXPECT_TRUE(cv["state"].asBool());
    EXPECT_EQ(cv["host"].asString(), "src.local");
    ASSERT_EQ(llen(), 1);
    Json::Value ev = lastEvent();
    EXPECT_EQ(ev["object"].asString(), "replica_src:5:2");
    EXPECT_EQ(ev["type"].asString(), "syncer_connection_error");
    // ARGV holds strings, so this shows that the script converts the time to a JSON number before
    // encoding it.
    EXPECT_TRUE(ev["time"].isNumeric());
    EXPECT_EQ(ev["time"].asInt64(), 1700000000);
    EXPECT_TRUE(ev["severity"].isNumeric());
    EXPECT_EQ(ev["severity"].asInt(), 40);
    EXPECT_TRUE(ev["email"].asBool());
    EXPECT_EQ(ev["originator_uid"].asInt(), 0);
    EXPECT_EQ(ev["originator_username"].asString(), "system");
    EXPECT_EQ(ev["host"].asString(), "src.local");

    // The same state again changes nothing and queues nothing.
    eval(kLuaAlertOn, {"1700000005", "40", "syncer_connection_error", "replica_src", "5:2", "{}"});
    EXPECT_EQ(hget(key, "change_time"), "1700000000");
    EXPECT_EQ(llen(), 1);

    eval(kLuaAlertOff, {"1700000010", "20", "syncer_connection_error", "replica_src", "5:2", "{}"});
    EXPECT_EQ(hget(key, "state"), "off");
    EXPECT_EQ(hget(key, "severity"), "20");
    EXPECT_FALSE(json(hget(key, "change_value"))["state"].asBool());
    EXPECT_EQ(llen(), 2);
}

TEST_F(AlertScripts, NeverSetAlertGoingOffQueuesNoEventAndThresholdIsKept) {
    // The state is still recorded, but without an earlier "on" there is no change to announce.
    eval(kLuaAlertOff, {"10", "20", "syncer_general_error", "replica_src", "3:1", "{}"});
    EXPECT_EQ(hget("replica_src:alert:syncer_general_error:3:1", "state"), "off");
    EXPECT_EQ(llen(), 0);

    // For a database alert the settings and the state share one hash, so the script must add its
    // fields without replacing threshold and enabled.
    store_->command({"HSET", "bdb:alert:syncer_lag:4", "threshold", "30", "enabled", "enabled"});
    eval(kLuaAlertOn, {"11", "40", "syncer_lag", "bdb", "4", "{}"});
    Json::Value cv = json(hget("bdb:alert:syncer_lag:4", "change_value"));
    EXPECT_EQ(cv["threshold"].asString(), "30");
    // The database's e-mail switch is off: no e-mail despite the alert being enabled.
    EXPECT_FALSE(lastEvent()["email"].asBool());
}

TEST_F(AlertScripts, EmailSwitchFromClusterSettings) {
    struct Case {
        const char* settings;
        bool email;
    } cases[] = {
        {"{\"cluster_syncer_x\":true}", true},
        {"{\"cluster_syncer_x\":false}", false},
        {"{\"cluster_syncer_x\":{\"enabled\":true}}", true},
        {"{\"cluster_syncer_x\":{\"enabled\":false}}", false},
        {"{}", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // Without this flush the alert would still be on from the previous case, no event would be
        // queued, and lastEvent would return the old record.
        store_->command({"FLUSHALL"});
        store_->command({"HSET", "cluster", "alert_settings", c.settings});
        // An empty object id leaves no trailing colon in the key or in the object name. The
        // setting consulted is "cluster_" plus the alert name.
        auto r = eval(kLuaAlertOn, {"12", "40", "syncer_x", "cluster", "", "{}"});
        ASSERT_FALSE(r.isError()) << r.describe();
        EXPECT_EQ(hget("cluster:alert:syncer_x", "state"), "on") << c.settings;
        Json::Value ev = lastEvent();
        EXPECT_EQ(ev["object"].asString(), "cluster");
        EXPECT_EQ(ev["email"].asBool(), c.email) << c.settings;
    }
}

TEST_F(AlertScripts, DatabaseAndChildEvents) {
    store_->command({"HSET", "bdb:7", "email_alerts", "enabled"});
    // The fractional time 100.9 is cut to 100. The e-mail flag follows the database's switch
    // alone, as no alert settings exist here.
    auto r = eval(kLuaAddBdbEvent, {"100.9", "40", "replica_src_syncer_oom_error", "7", "0", "system", "", "{}"});
    ASSERT_FALSE(r.isError()) << r.describe();
    Json::Value ev = lastEvent();
    EXPECT_EQ(ev["object"].asString(), "bdb:7");
    EXPECT_EQ(ev["time"].asInt64(), 100);
    EXPECT_TRUE(ev["email"].asBool());
    EXPECT_EQ(ev["originator_email"].asString(), "");

    r = eval(kLuaAddBdbChildEvent,
             {"101", "40", "syncer_full_sync", "8", "replica_src", "3", "0", "system", "", "{\"key\":\"a\\\"b\"}"});
    ASSERT_FALSE(r.isError()) << r.describe();
    ev = lastEvent();
    // Parent 8 and child 3 form the object name. E-mail is off because only database 7 was given
    // the switch.
    EXPECT_EQ(ev["object"].asString(), "replica_src:8:3");
    EXPECT_FALSE(ev["email"].asBool());
    // A quote inside a parameter survives as valid JSON.
    EXPECT_EQ(ev["key"].asString(), "a\"b");
}

TEST_F(AlertScripts, FullQueueDropsTheOldest64AndAppendsAMarker) {
    std::vector<std::string> fill{"RPUSH", "event_queue"};
    // RPUSH keeps argument order, so n runs from 0 at the head to 1024 at the tail: 1025 records,
    // one over the bound.
    for (int i = 0; i < 1025; ++i) fill.push_back("{\"n\":" + std::to_string(i) + "}");
    store_->command(fill);
    eval(kLuaAddBdbEvent, {"200", "40", "some_event", "1", "0", "system", "", "{}"});
    // Records 0 to 63 leave the head, 961 remain and the marker makes 962, so the event that met
    // the full queue is not stored itself.
    EXPECT_EQ(llen(), 1025 - 64 + 1);
    EXPECT_EQ(json(store_->command({"LINDEX", "event_queue", "0"}).str)["n"].asInt(), 64);
    Json::Value marker = json(store_->command({"LINDEX", "event_queue", "-1"}).str);
    EXPECT_EQ(marker["type"].asString(), "event queue full, lost at least 64 messages");
    EXPECT_EQ(marker["object"].asString(), "cluster");
    EXPECT_EQ(marker["time"].asInt64(), 200);
    EXPECT_EQ(marker["severity"].asInt(), 40);
    EXPECT_FALSE(marker["email"].asBool());

    // At exactly 1024 records the event is pushed normally.
    store_->command({"FLUSHALL"});
    // Keeps the two command words and records 0 to 1023.
    fill.resize(2 + 1024);
    store_->command(fill);
    eval(kLuaAddBdbEvent, {"201", "40", "some_event", "1", "0", "system", "", "{}"});
    // The length is tested before the push, so the queue can reach 1025, and the next event would
    // trigger the drop.
    EXPECT_EQ(llen(), 1025);
    EXPECT_EQ(lastEvent()["type"].asString(), "some_event");
}

}  // namespace
