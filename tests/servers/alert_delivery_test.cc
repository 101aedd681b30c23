// Alert delivery against a real store (redis-server on a unix socket with a password): the alerts
// map, the delay of connection alerts, clearing, resending and the EVAL count.
#include "servers/alert_delivery.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/GlobalCTX.h"
#include "core/ServerAddrInfo.h"
#include "tests/servers/store_fixture.h"
#include "tests/support/redis_server.h"

using testsupport::RedisServer;

namespace {

// The tests raise and clear alerts through a local map and a live Redis connection, then check the
// return code, the hash or event left in the store, and how many EVALs were spent. The map
// remembers what the store still has to be told, and sendDueAlerts settles that once it gets a
// connection and a delay has run out. A null context plays the broken connection. Time comes from
// this variable, which stands still until a test moves it, so delays are exact. The server is
// shared by the suite; SetUp empties it before each test.
time_t g_fakeNow = 1700000000;
time_t fakeNow() { return g_fakeNow; }

// Builds the id whose parts end the store keys: uid(5, 2) shows up as 5:2, while a src of 0 pushes
// nothing and leaves a database-level id, seen as 5.
ccs_uid_t uid(uint32_t db, uint32_t src) {
    ccs_uid_t u;
    ccs_uid_init(&u, db);
    if (src) ccs_uid_push(&u, src);
    return u;
}

class AlertDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { store_ = storefixture::startStore(); }
    static void TearDownTestSuite() {
        delete store_;
        store_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(store_->command({"FLUSHALL"}).isOk());
        // FLUSHALL leaves command statistics alone, so they are reset separately; without this,
        // evalCalls would carry over the counts of earlier tests.
        ASSERT_TRUE(store_->command({"CONFIG", "RESETSTAT"}).isOk());
        // oom_error takes no id, so the 5 in its event object, bdb:5, comes from this
        // configuration.
        ccs_uid_init(&cfg_.bdb_uid, 5);
        saved_ = GlobalCTX::st_config;
        // The global pointer is swapped to the fixture's own configuration, so tests can change
        // cfg_ freely; TearDown puts the previous pointer back.
        GlobalCTX::st_config = &cfg_;
        g_fakeNow = 1700000000;
        alerts_set_clock(fakeNow);
        ctx_ = redisConnectUnix(store_->unixPath().c_str());
        ASSERT_TRUE(ctx_ && !ctx_->err);
        redisReply* r = (redisReply*)redisCommand(ctx_, "AUTH %s", storefixture::kStorePassword);
        ASSERT_TRUE(r && r->type == REDIS_REPLY_STATUS);
        freeReplyObject(r);
        ASSERT_EQ(src_.parseUrl("redis://src.example:6379"), 1);
    }
    void TearDown() override {
        alerts_set_clock(nullptr);
        GlobalCTX::st_config = saved_;
        if (ctx_) redisFree(ctx_);
    }
    // Reads the counter from text such as cmdstat_eval:calls=3,usec=40: the prefix is 19
    // characters long and stoll stops at the comma. Redis lists no line for a command not yet
    // called, so a missing one means 0. Scripts that end in an error count too, which the refusal
    // tests rely on.
    long long evalCalls() {
        auto r = store_->command({"INFO", "commandstats"});
        auto pos = r.str.find("cmdstat_eval:calls=");
        if (pos == std::string::npos) return 0;
        return std::stoll(r.str.substr(pos + 19));
    }
    std::string hget(const std::string& key, const std::string& field) {
        return store_->command({"HGET", key, field}).str;
    }
    long long queueLen() { return store_->command({"LLEN", "event_queue"}).integer; }
    // Parses the element at index 0, where the newest event sits: after two sends,
    // EventsUseTheEventScripts finds the second one here. Bad JSON is recorded as a failure but
    // does not stop the test.
    Json::Value lastEvent() {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(store_->command({"LINDEX", "event_queue", "0"}).str);
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs;
        return v;
    }

    static RedisServer* store_;
    GlobalConfig cfg_;
    GlobalConfig* saved_ = nullptr;
    redisContext* ctx_ = nullptr;
    ServerAddrInfo src_;
    alerts_map_t alerts_;
};
RedisServer* AlertDelivery::store_ = nullptr;

TEST_F(AlertDelivery, ConnectionAlertRaisedAndClearedInTheStore) {
    store_->command({"HSET", "bdb:alert:replica_src_syncer_connection_error:5", "enabled", "enabled"});
    store_->command({"HSET", "bdb:5", "email_alerts", "enabled"});
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::connection_error("replica_src", src_, uid(5, 2)));
    EXPECT_EQ(raiseAlert(alerts_, ctx_, *a), 1);
    const std::string key = "replica_src:alert:syncer_connection_error:5:2";
    EXPECT_EQ(hget(key, "state"), "on");
    EXPECT_EQ(hget(key, "severity"), "40");
    EXPECT_EQ(hget(key, "change_time"), "1700000000");
    ASSERT_EQ(queueLen(), 1);
    Json::Value ev = lastEvent();
    EXPECT_EQ(ev["object"].asString(), "replica_src:5:2");
    EXPECT_TRUE(ev["email"].asBool());
    EXPECT_EQ(ev["url"].asString(), "redis://src.example:6379");
    ASSERT_NE(getAlert(alerts_, SYNCER_ALERT_CONNECTION), nullptr);

    // A second raise of the same code changes nothing and sends nothing.
    EXPECT_EQ(raiseAlert(alerts_, ctx_, *a), 0);
    EXPECT_EQ(evalCalls(), 1);

    // Clearing writes the off state with severity 20 in place of 40 and costs one more EVAL;
    // clearing again finds nothing held and returns 0 without running a script.
    EXPECT_EQ(clearAlert(alerts_, ctx_, SYNCER_ALERT_CONNECTION), 1);
    EXPECT_EQ(hget(key, "state"), "off");
    EXPECT_EQ(hget(key, "severity"), "20");
    EXPECT_EQ(getAlert(alerts_, SYNCER_ALERT_CONNECTION), nullptr);
    EXPECT_EQ(clearAlert(alerts_, ctx_, SYNCER_ALERT_CONNECTION), 0);
    EXPECT_EQ(evalCalls(), 2);
}

TEST_F(AlertDelivery, ConnectionAlertWaitsForItsDelay) {
    cfg_.connection_alarm_timeout_seconds = 30;
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::connection_error("replica_src", src_, uid(5, 2)));
    EXPECT_EQ(raiseAlert(alerts_, ctx_, *a), 1);
    EXPECT_EQ(evalCalls(), 0);
    // The raise returned 1 although nothing was sent yet. The delay ends at exactly 30 seconds: at
    // 29 nothing goes out, at 30 one EVAL does, and a further pass finds nothing due.
    g_fakeNow += 29;
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 0);
    g_fakeNow += 1;
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 1);
    EXPECT_EQ(hget("replica_src:alert:syncer_connection_error:5:2", "state"), "on");
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 1);

    // Other codes are never delayed.
    std::unique_ptr<SyncerAlert> g(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    EXPECT_EQ(raiseAlert(alerts_, ctx_, *g), 1);
    EXPECT_EQ(evalCalls(), 2);
}

TEST_F(AlertDelivery, ClearingADelayedAlertSendsNothing) {
    cfg_.connection_alarm_timeout_seconds = 30;
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::connection_error("replica_src", src_, uid(5, 2)));
    EXPECT_EQ(raiseAlert(alerts_, ctx_, *a), 1);
    // The store was never told that the alert is on, so dropping the map entry completes the
    // clear, and 1 is returned without a script.
    EXPECT_EQ(clearAlert(alerts_, ctx_, SYNCER_ALERT_CONNECTION), 1);
    EXPECT_EQ(evalCalls(), 0);
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(AlertDelivery, GeneralAlertNamesTheSourceTypeByMode) {
    struct Case {
        bool peer;
        const char* key;
    } cases[] = {{false, "BDB:alert:replica_src_syncer_general_error:5"},
                 {true, "BDB:alert:crdt_src_syncer_general_error:5"}};
    for (const auto& c : cases) {
        cfg_.peerReplication = c.peer;
        // A fresh map for each mode: both alerts have the same code, and raising a code that is
        // already held returns 0.
        alerts_map_t alerts;
        std::unique_ptr<SyncerAlert> a(
            syncer_alert_control::factory::from_error_message("ERR something odd", uid(5, 0), src_));
        ASSERT_TRUE(a);
        EXPECT_EQ(raiseAlert(alerts, ctx_, *a), 1);
        EXPECT_EQ(hget(c.key, "state"), "on") << c.key;
    }
}

TEST_F(AlertDelivery, EventsUseTheEventScripts) {
    std::unique_ptr<SyncerAlert> oom(syncer_alert_control::factory::oom_error());
    EXPECT_EQ(sendToCCS(oom.get(), ctx_, true), 1);
    Json::Value ev = lastEvent();
    EXPECT_EQ(ev["type"].asString(), "replica_src_syncer_oom_error");
    EXPECT_EQ(ev["object"].asString(), "bdb:5");
    EXPECT_EQ(ev["severity"].asInt(), 40);
    EXPECT_EQ(ev["originator_username"].asString(), "system");

    // The quote and the backslash must be escaped on the way into the JSON event; otherwise
    // parsing would fail or the key would come back changed.
    std::unique_ptr<SyncerAlert> cs(
        syncer_alert_control::factory::cross_slot_error("set", "we\"ird\\key", src_, uid(5, 3)));
    EXPECT_EQ(sendToCCS(cs.get(), ctx_, true), 1);
    ev = lastEvent();
    EXPECT_EQ(ev["type"].asString(), "syncer_cross_slot_error");
    EXPECT_EQ(ev["object"].asString(), "replica_src:5:3");
    EXPECT_EQ(ev["key"].asString(), "we\"ird\\key");
    EXPECT_EQ(queueLen(), 2);
}

TEST_F(AlertDelivery, WithoutAStoreAlertsWaitAndAreDeliveredLater) {
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    // With no connection the direct send reports 0, while raiseAlert returns 1 because the map
    // keeps the alert until a pass with a connection delivers it.
    EXPECT_EQ(sendToCCS(a.get(), nullptr, true), 0);
    EXPECT_EQ(raiseAlert(alerts_, nullptr, *a), 1);
    sendDueAlerts(alerts_, nullptr);
    EXPECT_EQ(evalCalls(), 0);
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 1);
    EXPECT_EQ(hget("BDB:alert:replica_src_syncer_general_error:5", "state"), "on");
}

TEST_F(AlertDelivery, RefusedAlertIsResentUntilAccepted) {
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    // The store refuses scripts while its alert hash has the wrong type.
    const std::string key = "BDB:alert:replica_src_syncer_general_error:5";
    store_->command({"SET", key, "not a hash"});
    // The EVALs add up as follows: the refused raise is 1, the refused resend 2, and the accepted
    // one after the DEL 3. The last pass adds none, so an accepted alert is no longer pending.
    EXPECT_EQ(raiseAlert(alerts_, ctx_, *a), -1);
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 2);
    store_->command({"DEL", key});
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(hget(key, "state"), "on");
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 3);
}

TEST_F(AlertDelivery, ClearWithoutAStoreIsSentOnceTheConnectionIsBack) {
    const std::string key = "BDB:alert:replica_src_syncer_general_error:5";
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    ASSERT_EQ(raiseAlert(alerts_, ctx_, *a), 1);
    ASSERT_EQ(hget(key, "state"), "on");

    // The connection is down: the "off" cannot be sent, so the clear is kept and not reported as
    // done; the alert no longer counts as held.
    EXPECT_EQ(clearAlert(alerts_, nullptr, SYNCER_ALERT_GENERAL), -1);
    EXPECT_EQ(getAlert(alerts_, SYNCER_ALERT_GENERAL), nullptr);
    // A repeated clear returns 0 but does not cancel the owed one: the later pass with a
    // connection still sends the off.
    EXPECT_EQ(clearAlert(alerts_, nullptr, SYNCER_ALERT_GENERAL), 0);
    sendDueAlerts(alerts_, nullptr);
    EXPECT_EQ(evalCalls(), 1);
    EXPECT_EQ(hget(key, "state"), "on");

    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 2);
    EXPECT_EQ(hget(key, "state"), "off");
    EXPECT_TRUE(alerts_.empty());
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 2);
}

TEST_F(AlertDelivery, RefusedClearIsResentUntilAccepted) {
    const std::string key = "BDB:alert:replica_src_syncer_general_error:5";
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    ASSERT_EQ(raiseAlert(alerts_, ctx_, *a), 1);
    // The raise was accepted before its hash is replaced by a string, so it is the clear that gets
    // refused. EVALs: raise 1, clear 2, failed resend 3.
    store_->command({"DEL", key});
    store_->command({"SET", key, "not a hash"});
    EXPECT_EQ(clearAlert(alerts_, ctx_, SYNCER_ALERT_GENERAL), -1);
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 3);
    store_->command({"DEL", key});
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(hget(key, "state"), "off");
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(AlertDelivery, RaiseAndClearWhileDisconnectedSendNothing) {
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    EXPECT_EQ(raiseAlert(alerts_, nullptr, *a), 1);
    // This returns 1, where a clear of an alert the store holds returns -1 without a connection:
    // the on never went out, so no off is owed.
    EXPECT_EQ(clearAlert(alerts_, nullptr, SYNCER_ALERT_GENERAL), 1);
    EXPECT_TRUE(alerts_.empty());
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 0);
    EXPECT_EQ(store_->command({"EXISTS", "BDB:alert:replica_src_syncer_general_error:5"}).integer, 0);
}

TEST_F(AlertDelivery, RaiseWhileItsClearIsOwedKeepsTheStoreOn) {
    const std::string key = "BDB:alert:replica_src_syncer_general_error:5";
    std::unique_ptr<SyncerAlert> a(syncer_alert_control::factory::general_error("BDB", uid(5, 0)));
    ASSERT_EQ(raiseAlert(alerts_, ctx_, *a), 1);
    ASSERT_EQ(clearAlert(alerts_, nullptr, SYNCER_ALERT_GENERAL), -1);
    // Raised again before the "off" went out: the store still shows it on, which is right again.
    EXPECT_EQ(raiseAlert(alerts_, nullptr, *a), 1);
    ASSERT_NE(getAlert(alerts_, SYNCER_ALERT_GENERAL), nullptr);
    // The new raise cancelled the owed off and the store already shows on, so this pass sends
    // nothing and the count stays at the 1 of the first raise.
    sendDueAlerts(alerts_, ctx_);
    EXPECT_EQ(evalCalls(), 1);
    EXPECT_EQ(hget(key, "state"), "on");
    // Its later clear is sent as for any alert the store holds.
    EXPECT_EQ(clearAlert(alerts_, ctx_, SYNCER_ALERT_GENERAL), 1);
    EXPECT_EQ(hget(key, "state"), "off");
}

}  // namespace
