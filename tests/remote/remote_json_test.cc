// JSON forms of hub messages and of the records inside them: every message type and every carried
// record written, sent as text, parsed and read back; the start values of what a configuration
// does not carry; times across daylight-saving time; refusals of malformed peer texts (one error
// line, no message, nothing thrown); a reflected state applied to a mirror again and again; and the
// masking of passwords in the texts that log lines show.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "core/SslConfig.h"
#include "hiredis-wrapper/hiredis-utils.h"
#include "remote/IRemoteMessage.h"
#include "remote/RemoteAcknowledge.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteLogMessage.h"
#include "remote/RemoteMessage.h"
#include "remote/RemoteNotification.h"
#include "remote/RemoteSyncerJson.h"
#include "remote/hub_text.h"
#include "runtime/SyncerConfig.h"
#include "runtime/msg_int.h"
#include "runtime/msg_protocols_info.h"
#include "runtime/msg_str.h"
#include "runtime/msg_types.h"
#include "runtime/ovc_additional_info.h"
#include "servers/SyncerAlert.h"
#include "syncers/ReflectedState.h"
#include "tests/support/captured_log.h"

namespace {

using testsupport::CapturedLog;

// Both passwords are chosen to break careless text handling. The source one has quotes and a
// backslash that JSON must escape, and the destination one would act as a format if a printf-style
// call took it as such. The masking test searches for their escaped forms, so a change here must
// be repeated there.
const char kSrcPsw[] = "a\"b\\\"c";  // a"b\"c
const char kDstPsw[] = "%s%n";

// Each text goes through snprintf with the size of its array, so a longer value is cut and still
// ends in a zero byte. With `tls` false `pems` stays empty, which gives the tests one address that
// writes an object there and one that writes null.
void fillAddr(ServerAddrInfo& a, const char* ip, int32_t port, const char* psw, bool tls) {
    snprintf(a.domain, sizeof(a.domain), "%s", ip);
    snprintf(a.service, sizeof(a.service), "redis");
    snprintf(a.user, sizeof(a.user), "repl");
    snprintf(a.ip_addr, sizeof(a.ip_addr), "%s", ip);
    a.addr32bit = 0xc0a80005;  // 192.168.0.5: negative as a signed number
    snprintf(a.psw, sizeof(a.psw), "%s", psw);
    a.port = port;
    snprintf(a.hslot_str, sizeof(a.hslot_str), "0-8191");
    a.uid = 3;
    a.compressionLevel = 6;
    a.redis_version = 98324;
    a.redis_version_str = "6.0.20";
    a.redis_major_minor_version_str = "6.0";
    a.ai_family = AF_INET;
    // 2 to the 40th does not fit in 32 bits, so the round trip fails if this member is narrowed on
    // the way.
    a.used_memory = 1ull << 40;
    if (tls) a.pems = std::make_shared<SslConfig>("/tls/key.pem", "/tls/cert.pem", "/tls/ca.pem");
    snprintf(a.replication_tls_sni, sizeof(a.replication_tls_sni), "sni.local");
    a.mDomainIsIP = false;
}

// Every field of the configuration set away from its start value, carried or not.
SyncerConfig* fullConfig() {
    // The caller gets a bare pointer and takes over the object. A new field belongs here with a
    // value unlike its start value, or the checks of what is carried and what is not cannot tell
    // the two apart.
    auto* c = new SyncerConfig();
    SyncerParams& m = c->m;
    fillAddr(m.dstAddrInfo, "10.0.0.5", 12000, kDstPsw, true);
    m.n_rdbDstSockets = 4;
    ccs_uid_init(&m.bdb_uid, 7);
    m.crdb_config_version = 9;
    m.ccsLog = true;
    m.peerReplication = true;
    m.unhide_dst_conn = true;
    m.try_rdb_restore = true;
    m.numeric_as_counter = true;
    // This is 512 * 1024 * 1024, far from the 4096 that the configuration test puts into the
    // process's own settings, so the value read back shows where it came from.
    m.max_bulk_len = 536870912;
    m.perform_flushdb_on_full_sync = true;
    m.remove_tag_from_hash_and_index_name = true;
    m.crdt_syncer_auto_oom_unlatch = true;
    m.gradul_full_sync_mode = GRADUAL_ENABLED;
    m.gradual_sync_max_shards_per_source = 3;
    m.gradual_src_mode = 1;
    m.gradual_src_max_sources = 2;
    m.last_req_delta_timeout = 45;
    m.crdt_causal_consistency = true;
    m.support_oss_cluster = true;
    m.generate_text_monitor = true;
    m.distribution = true;
    m.testing = true;
    m.n_local_port = 3334;
    m.node = "n7";
    m.syncer_hub_port = 7000;
    m.placement_port = 7001;
    m.connection_alarm_timeout_seconds = 30;
    m.main_heartbeat_limit = 20;
    m.key_prefix = "pre:";
    fillAddr(c->mSrcAddrInfo, "10.0.0.6", 12001, kSrcPsw, false);
    return c;
}

// The records behind one shard syncer's reflected state.
struct SyncerFields {
    SyncerStat stat;
    uint32_t state = st_clean;
    SyncerErrors errors;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // The view keeps the addresses of the members above and reads them later, so what is set in
    // `stat`, `state` or `errors` shows through it. Pass an instance by reference, because the
    // view in a copy would still point at the members of the first one.
    ReflectedState view{&stat, &state, &errors, &mutex, nullptr};
};

// Gives each number its own value, so two members swapped by the writer or the reader would show
// up as wrong values.
void fillSyncer(SyncerFields& s) {
    s.state = st_in_sync;
    s.stat.dstStats.state = st_in_sync;
    s.stat.dstStats.total_rbd = 1000;
    s.stat.dstStats.rbd_processed = 900;
    s.stat.dstStats.last_reqt = {1784000000, 123456};
    // 999999 is the largest microsecond part a timeval may have, and it needs all six digits of
    // the fraction in the text.
    s.stat.dstStats.last_resp = {1784000001, 999999};
    // This is 18446744073709551614, above the signed 64-bit range, so it survives only if it is
    // written and read as unsigned.
    s.stat.dstStats.dst_repl_offset = ~0ull - 1;
    s.stat.dstStats.dst_repl_offset_actual = 77;
    s.stat.dstStats.dst_lag = 12;
    s.stat.srcStats.output_buf = 1;
    s.stat.srcStats.master_repl_offset = 2;
    s.stat.srcStats.src_repl_offset = 3;
    s.stat.srcStats.src_repl_offset_last_cmd = 4;
    s.stat.srcStats.ingress_bytes = 5;
    s.stat.srcStats.ingress_bytes_decompressed = 6;
    s.stat.srcStats.rdb_size = 7;
    s.stat.srcStats.rdb_transferred = 8;
    // The id is exactly 40 characters long, the most that `psync_run_id` keeps, so a limit that is
    // one too small would cut it.
    s.stat.srcStats.setRunId("8de3a8c0b2cf0f2c1e3a1f0a9d7b6c5e4f3a2b1c");
    // Priorities are added as 10, 99, 11. The highest sits in the middle, at index 1, so code that
    // takes the first or the last entry as the current one fails the checks.
    s.errors.add(SyncerErrors::Entry(10, 1, "general-error", "first"));
    s.errors.add(SyncerErrors::Entry(99, 32, "authentication-error", "refused \"AUTH\""));
    s.errors.add(SyncerErrors::Entry(11, 2, "connection-error", "third"));
}

// Written, sent as text, parsed and read back; the message read, written again, gives the same text,
// so every carried member came back. The read message, or null.
std::unique_ptr<IRemoteMessage> roundTrip(const IRemoteMessage& msg) {
    std::string text = hub_text_of(msg);
    EXPECT_EQ(text.back(), '\n');
    // The first newline must also be the last character. A raw line break inside a value would
    // split the message in two for a reader that works line by line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    Json::Value v;
    EXPECT_TRUE(hub_text_parse(text, &v)) << text;
    // The result is a bare pointer that belongs to the caller, and null stands for a refused
    // message.
    std::unique_ptr<IRemoteMessage> back(IRemoteMessage::InstructionFromJson(v));
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. The failure is recorded by hand and null is passed on, which callers check with
    // ASSERT_TRUE.
    if (!back) {
        ADD_FAILURE() << "refused: " << text;
        return nullptr;
    }
    EXPECT_STREQ(back->GetType(), msg.GetType());
    // Equal texts prove only that what was written came back. A member the writer leaves out is
    // absent from both texts, so callers compare important members directly as well.
    EXPECT_EQ(hub_text_of(*back), text);
    return back;
}

// What the transport does with a received text: a text that does not parse is an object without
// "Type".
IRemoteMessage* receive(const std::string& text) {
    Json::Value v;
    // The result of the parse is ignored on purpose: the refusal, with its error line, is left to
    // InstructionFromJson, which finds no type in `v`. The caller owns the message returned, if
    // there is one.
    hub_text_parse(text, &v);
    return IRemoteMessage::InstructionFromJson(v);
}

RemoteNotification* createdNotification() {
    auto* n = new RemoteNotification("RemoteShardSyncer:2_1", REMOTE_COMPONENT_CREATED);
    n->Config = fullConfig();
    // The largest unsigned 32-bit number, which a signed conversion would turn into -1, a value
    // the refusal cases expect to be rejected.
    n->Uid = 4294967295u;
    n->IsOnlySource = true;
    n->IsFullSyncAllowedWhenPsync = true;
    n->UseSSLCtx = true;
    n->IsPeerReplication = true;
    n->Serial = 12;
    n->RunID = 1766100000;
    n->Channel = "Main";
    return n;
}

TEST(RemoteJsonRoundTrip, EveryMessageAndRecordType) {
    SyncerFields syncer;
    fillSyncer(syncer);
    Json::Value report(Json::objectValue);
    report["state"] = "st_in_sync";
    report["errors"] = Json::Value(Json::arrayValue);
    // The report gets the same three errors as the reflected state, so nested objects and escaped
    // quotes also pass through the free-form part of the message.
    RemoteSyncerJson::ErrorsToJsonArray(syncer.view.getErrorList(), report["errors"]);

    ccs_uid_t uid;
    // Builds a uid of four numbers, 7, 2, 4294967295 and 1, for the alert case. The third one
    // checks that the parts are handled as unsigned.
    ccs_uid_init(&uid, 7);
    ccs_uid_push(&uid, 2);
    ccs_uid_push(&uid, 4294967295u);
    ccs_uid_push(&uid, 1);
    // The configuration case hands out this object's bare pointer, so it is declared before the
    // cases and outlives them.
    std::unique_ptr<SyncerConfig> config(fullConfig());

    struct Case {
        const char* name;
        // Each case holds a function instead of a finished message, because a vector filled from
        // an initializer list copies its elements and a unique_ptr cannot be copied. The loop
        // takes over the pointer the function returns.
        std::function<IRemoteMessage*()> make;
    };
    const std::vector<Case> cases = {
        {"message with text, state and report",
         [&] {
             // The attachment is a local of the lambda and is gone before the message is written.
             // The constructor therefore has to take what it needs from it during the call, and
             // the same holds for the other attachments built this way.
             MSG_str s("CONSISTENT");
             auto* m = new RemoteMessage("RemoteShardSyncer:2_1", "MSG_consistent_answer", &s, &syncer.view, report);
             m->Serial = -1;
             m->RunID = -1;
             return m;
         }},
        {"message with protocol versions",
         [&] {
             // 2147483647 is the largest signed 32-bit number, here as a member of an unsigned
             // set.
             MSG_protocolsInfo p({1, 2, 2147483647u}, 2, 3);
             return new RemoteMessage("RemoteShardSyncer:1_0", "ACTION_connect", &p, nullptr, Json::Value());
         }},
        {"message with an empty version set",
         [&] {
             MSG_protocolsInfo p;
             return new RemoteMessage("RemoteShardSyncer:1_0", "ACTION_connect", &p, nullptr, Json::Value());
         }},
        {"message with an alert",
         [&] {
             // The last argument is itself JSON text. It must travel as a string with its quotes
             // escaped and not turn into a nested object.
             SyncerAlert a(SYNCER_ALERT_CONNECTION, true, true, "crdt_src", uid, "{\"shard\" : 2}");
             return new RemoteMessage("RemoteShardSyncer:1_0", "MSG_alert", &a, nullptr, Json::Value());
         }},
        {"message with a configuration",
         [&] { return new RemoteMessage("RemoteShardSyncer:1_0", "ACTION_reconfigure", config.get(), nullptr, Json::Value()); }},
        {"state report without attachment",
         [&] {
             auto* m = new RemoteMessage("RemoteShardSyncer:1_0", "MSG_NONE", nullptr, &syncer.view, Json::Value());
             // Serial and RunID take the two ends of the signed 32-bit range. The lowest is
             // written as a subtraction because 2147483648 is not an int, so negating it would
             // give a wider type.
             m->Serial = 2147483647;
             m->RunID = -2147483647 - 1;
             return m;
         }},
        {"component created", [&] { return createdNotification(); }},
        {"component destructed",
         [&] { return new RemoteNotification("RemoteShardSyncer:1_0", REMOTE_COMPONENT_DESTRUCTED); }},
        {"set psync info",
         [&] {
             auto* n = new RemoteNotification("RemoteShardSyncer:1_0", REMOTE_SET_PSYNC_INFO);
             n->mPsync_run_id = "8de3a8c0b2cf0f2c1e3a1f0a9d7b6c5e4f3a2b1c";
             // All 64 bits are set, the largest offset there can be. A signed conversion would
             // make it -1.
             n->mDst_repl_offset = ~0ull;
             return n;
         }},
        {"exit event",
         [&] {
             auto* e = new RemoteEventMessage(REMOTE_EXIT_EVENT, -2147483647 - 1, "Can't create RDB thread");
             e->Serial = -1;
             e->RunID = -1;
             return e;
         }},
        {"log message", [&] { return new RemoteLogMessage("line with \"quotes\" and \xc3\xa9"); }},
        {"acknowledge",
         [&] {
             auto* a = new RemoteAcknowledge();
             a->Serial = 5;
             a->RunID = -1;
             a->Channel = "n2";
             return a;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IRemoteMessage> msg(c.make());
        std::unique_ptr<IRemoteMessage> back = roundTrip(*msg);
        // Must stop the test here, since the lines below dereference `back`.
        ASSERT_TRUE(back);
        // These shared members are compared as values, which also catches one that is left out of
        // the text on both sides.
        EXPECT_EQ(back->Serial, msg->Serial);
        EXPECT_EQ(back->RunID, msg->RunID);
        EXPECT_EQ(back->Channel, msg->Channel);
        EXPECT_EQ(back->GetComponentKey(), msg->GetComponentKey());
    }

    // A few fields read back by hand, beyond the text comparison.
    MSG_str s("x");
    RemoteMessage m("k", "MSG_consistent_answer", &s, &syncer.view, report);
    std::unique_ptr<IRemoteMessage> back = roundTrip(m);
    ASSERT_TRUE(back);
    // The cast is valid because the message read back is known to be of the type written:
    // roundTrip has compared the type names.
    auto* rm = static_cast<RemoteMessage*>(back.get());
    EXPECT_EQ(rm->GetMsgType(), (uint32_t)MSG_consistent_answer);
    ASSERT_NE(rm->mAdditional_info, nullptr);
    EXPECT_STREQ(static_cast<MSG_str*>(rm->mAdditional_info)->str(), "x");
    ReflectedStateRecord r;
    // The message keeps the reflected state as JSON, and turning it into a record is a separate
    // step that can fail by itself. A message can thus be accepted although its state is later
    // refused.
    ASSERT_TRUE(RemoteSyncerJson::FromJson(r, rm->mReflectedState));
    EXPECT_EQ(r.mState, (uint32_t)st_in_sync);
    // Index 1 is the entry with priority 99. It travels with the list, so the reader has the same
    // current error as the sender.
    EXPECT_EQ(r.mErrQueue.mTopIndex, 1);
    ASSERT_EQ(r.mErrQueue.list.size(), 3u);
    EXPECT_EQ(r.mErrQueue.list[1].mInternalMSG, "refused \"AUTH\"");
    EXPECT_EQ(r.mSyncerStat.dstStats.last_resp.tv_usec, 999999);
    EXPECT_EQ(r.mSyncerStat.dstStats.dst_repl_offset, ~0ull - 1);
    EXPECT_STREQ(r.mSyncerStat.srcStats.psync_run_id, "8de3a8c0b2cf0f2c1e3a1f0a9d7b6c5e4f3a2b1c");
    EXPECT_EQ(hub_text_write(rm->mDetailedReportJSON), hub_text_write(report));

    // Attachments that stay inside their process write only their type.
    MSG_int sig(15);
    Json::Value only;
    RemoteSyncerJson::ToJson(&sig, only);
    // The 15 given to the constructor must not appear in the text, only the type number.
    EXPECT_EQ(hub_text_write(only), "{\"addintionalInfoType\":5}\n");
    OvcAdditionalInfo ovc(1, nullptr);
    Json::Value clock;
    RemoteSyncerJson::ToJson(&ovc, clock);
    EXPECT_EQ(hub_text_write(clock), "{\"addintionalInfoType\":4}\n");
}

// Restores the time zone of the process when a case changed it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = getenv("TZ");
        mHad = old != nullptr;
        // Copied into a string at once, because the setenv below may change or release the memory
        // that getenv points to.
        if (mHad) mOld = old;
        setenv("TZ", tz, 1);
        // The C library takes over a changed TZ when tzset is called, and the destructor does the
        // same after putting the old value back.
        tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was not set is removed again and not set to an empty text, since the C
        // library treats the two differently.
        if (mHad)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool mHad = false;
    std::string mOld;
};

TEST(RemoteJsonRecords, ConfigurationCarriesItsFieldsAndStartsTheRest) {
    std::unique_ptr<SyncerConfig> sent(fullConfig());
    Json::Value v;
    RemoteSyncerJson::ToJson(sent.get(), v);
    EXPECT_TRUE(v["mSrcAddrInfo"]["pems"].isNull());
    EXPECT_TRUE(v["m"]["dstAddrInfo"]["pems"].isObject());

    GlobalConfig process;
    process.max_bulk_len = 4096;
    GlobalConfig* saved = GlobalCTX::st_config;
    // Reading a configuration falls back on this process-wide pointer. It now refers to a local
    // object, so the saved value has to be put back before that object goes out of scope.
    GlobalCTX::st_config = &process;

    Json::Value parsed;
    // Goes through text and does not reuse `v`, so the reader sees the number types the parser
    // makes and not those the writer stored.
    ASSERT_TRUE(hub_text_parse(hub_text_write(v), &parsed));
    SyncerConfig* read = nullptr;
    ASSERT_TRUE(RemoteSyncerJson::FromJson(&read, parsed));
    // From here `got` owns the first configuration, so `read` can be overwritten by the next call
    // without losing it.
    std::unique_ptr<SyncerConfig> got(read);
    const SyncerParams& m = got->m;
    // Carried.
    EXPECT_STREQ(m.dstAddrInfo.psw, kDstPsw);
    EXPECT_STREQ(got->mSrcAddrInfo.psw, kSrcPsw);
    // The source address stays unresolved even though its numeric address arrives, as the next
    // check shows.
    EXPECT_FALSE(got->mSrcAddrInfo.isResolved());
    // The value is 3232235525. Read as a signed number it would be -1062731771.
    EXPECT_EQ(got->mSrcAddrInfo.addr32bit, 0xc0a80005u);
    ASSERT_TRUE(m.dstAddrInfo.pems);
    EXPECT_EQ(m.dstAddrInfo.pems->caFile, "/tls/ca.pem");
    EXPECT_FALSE(got->mSrcAddrInfo.pems);
    EXPECT_EQ(m.max_bulk_len, 536870912);
    EXPECT_EQ(m.gradul_full_sync_mode, (uint32_t)GRADUAL_ENABLED);
    EXPECT_EQ(m.n_local_port, 3334u);
    EXPECT_STREQ(m.bdb_uid.str_rep, "7");
    EXPECT_TRUE(m.perform_flushdb_on_full_sync);
    // Not carried: the start values of a configuration made for reading.
    EXPECT_FALSE(m.crdt_syncer_auto_oom_unlatch);
    EXPECT_FALSE(m.remove_tag_from_hash_and_index_name);
    EXPECT_FALSE(m.support_oss_cluster);
    EXPECT_FALSE(m.generate_text_monitor);
    EXPECT_FALSE(m.distribution);
    EXPECT_FALSE(m.testing);
    EXPECT_TRUE(m.node.empty());
    EXPECT_FALSE(m.key_prefix.has_value());
    // The sender had 7000 here, 7001 for the placement port, 20 for the heartbeat limit and 30 for
    // the alarm timeout. Getting -1, -1, 180 and 0 shows that none of them travelled.
    EXPECT_EQ(m.syncer_hub_port, -1);
    EXPECT_EQ(m.placement_port, -1);
    EXPECT_EQ(m.main_heartbeat_limit, 180u);
    EXPECT_EQ(m.connection_alarm_timeout_seconds, 0u);

    // A sender that does not know the bulk bound: this process's own setting.
    parsed["m"].removeMember("max_bulk_len");
    // The same JSON without that one member is still accepted, and the bound becomes 4096 from the
    // swapped settings instead of the 536870912 that was sent.
    ASSERT_TRUE(RemoteSyncerJson::FromJson(&read, parsed));
    EXPECT_EQ(read->m.max_bulk_len, 4096);
    delete read;
    GlobalCTX::st_config = saved;

    // Null gives no configuration; a null pointer writes nothing.
    ASSERT_TRUE(RemoteSyncerJson::FromJson(&read, Json::Value()));
    // `read` still held the address of the object just deleted, so null shows that the call stores
    // its result even when there is nothing to build.
    EXPECT_EQ(read, nullptr);
    Json::Value none;
    // The cast picks the overload, because a plain nullptr would not say which kind of record is
    // meant.
    RemoteSyncerJson::ToJson(static_cast<const SyncerConfig*>(nullptr), none);
    EXPECT_TRUE(none.isNull());
}

TEST(RemoteJsonRecords, TimesStatesSetsAndCutTexts) {
    // The expected difference below holds only in a zone with summer time, so the zone is fixed
    // for this test and restored when it ends.
    ScopedTimeZone berlin("Europe/Berlin");
    struct tm july = {};
    july.tm_year = 2026 - 1900;
    july.tm_mon = 6;
    july.tm_mday = 15;
    july.tm_hour = 12;
    july.tm_min = 34;
    july.tm_sec = 56;
    // -1 lets mktime find out from the zone whether summer time applies. A fixed 0 would shift
    // this July time by an hour.
    july.tm_isdst = -1;
    timeval t{mktime(&july), 654321};
    Json::Value text;
    // The last argument gives the direction: false writes the value into the JSON, true reads it
    // back from there. The other ToFromJson functions used here follow the same rule.
    RemoteSyncerJson::ToFromJsonTime(t, text, false);
    EXPECT_EQ(text.asString(), "2026-07-15 12:34:56.654321");
    timeval back{0, 0};
    ASSERT_TRUE(RemoteSyncerJson::ToFromJsonTime(back, text, true));
    EXPECT_EQ(back.tv_sec, t.tv_sec);
    EXPECT_EQ(back.tv_usec, t.tv_usec);
    Json::Value winter("2026-01-15 12:34:56.000001");
    ASSERT_TRUE(RemoteSyncerJson::ToFromJsonTime(back, winter, true));
    // From 15 January to 15 July there are 181 days. The clock is an hour ahead in July, so the
    // same time of day comes an hour earlier and the difference is 15638400 - 3600 = 15634800
    // seconds.
    EXPECT_EQ(t.tv_sec - back.tv_sec, 181 * 86400 - 3600);  // an hour of summer time between them
    // In turn: no date at all, no fraction, a fraction of seven digits, and no time of day.
    for (const char* bad : {"yesterday", "2026-07-15 12:34:56", "2026-07-15 12:34:56.1000000", "2026-07-15"}) {
        Json::Value b(bad);
        EXPECT_FALSE(RemoteSyncerJson::ToFromJsonTime(back, b, true)) << bad;
    }

    uint32_t state = 0;
    Json::Value name("st_in_Sync");
    // Names are matched with their case, so the capital S makes this one unknown. An unknown name
    // is not an error: the read succeeds and gives st_unkown. A number in place of the name is
    // refused, as the bad states further down show.
    ASSERT_TRUE(RemoteSyncerJson::ToFromJsonState(state, name, true));
    EXPECT_EQ(state, (uint32_t)st_unkown);
    // A number outside the table is written under the same name as an unknown state, so the output
    // is a valid name whatever the value.
    state = 1000;
    RemoteSyncerJson::ToFromJsonState(state, name, false);
    EXPECT_EQ(name.asString(), "st_unkown");

    // An empty version set writes null and reads back empty; duplicates collapse.
    MSG_protocolsInfo empty;
    Json::Value pv;
    RemoteSyncerJson::ToFromJson(empty, pv, false);
    EXPECT_TRUE(pv["mSupportedProtocolVersion"].isNull());
    // JsonCpp turns a null value into an array on the first append, so the null written above can
    // be extended directly.
    pv["mSupportedProtocolVersion"].append(3);
    pv["mSupportedProtocolVersion"].append(1);
    pv["mSupportedProtocolVersion"].append(3);
    ASSERT_TRUE(RemoteSyncerJson::ToFromJson(empty, pv, true));
    EXPECT_EQ(empty.mSupportedProtocolVersion, (std::set<uint32_t>{1, 3}));
    pv["mSupportedProtocolVersion"].append(-1);
    // One bad element refuses the whole set, although 3, 1 and 3 before it are fine.
    EXPECT_FALSE(RemoteSyncerJson::ToFromJson(empty, pv, true));

    // A 60-character run id keeps 40; a long object type keeps 19.
    SyncerSrcStats src;
    Json::Value sv(Json::objectValue);
    sv["psync_run_id"] = std::string(40, 'a') + std::string(20, 'b');
    // A text that is too long is cut and not refused. The switch from a to b after 40 characters
    // shows where the cut falls. The other members are absent, and that is accepted too.
    ASSERT_TRUE(RemoteSyncerJson::ToFromJson(src, sv, true));
    EXPECT_EQ(std::string(src.psync_run_id), std::string(40, 'a'));

    // An owned text pointer: null writes null, reading makes a new copy.
    char* owned = nullptr;
    Json::Value ov;
    RemoteSyncerJson::ToFromJsonPtr(owned, ov, false);
    EXPECT_TRUE(ov.isNull());
    ov = "params";
    ASSERT_TRUE(RemoteSyncerJson::ToFromJsonPtr(owned, ov, true));
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(owned, "params");
    ov = 5;
    EXPECT_FALSE(RemoteSyncerJson::ToFromJsonPtr(owned, ov, true));
    // Released with free, so the reader must allocate with malloc or strdup and not with new.
    // After the refused read above, the pointer must still be null or hold such a block.
    free(owned);

    // Error histories: the list is replaced, indexes are kept inside it.
    SyncerErrors errors;
    errors.add(SyncerErrors::Entry(10, 1, "general-error", "old"));
    Json::Value ev(Json::objectValue);
    // Both indexes point outside the list of two entries that follows, as a peer could send them.
    // The top index 5 becomes -1, meaning no current entry, and the old index 9 becomes 2.
    ev["mTopIndex"] = 5;
    ev["mOldIndex"] = 9;
    ev["list"].append(Json::Value(Json::objectValue));
    ev["list"][0]["mPriority"] = 11;
    // An entry without members is accepted, so the list grows to two. The entry added before the
    // read is gone.
    ev["list"].append(Json::Value(Json::objectValue));
    ASSERT_TRUE(RemoteSyncerJson::ToFromJson(errors, ev, true));
    EXPECT_EQ(errors.list.size(), 2u);
    EXPECT_EQ(errors.list[0].mPriority, 11u);
    EXPECT_EQ(errors.mTopIndex, -1);
    EXPECT_EQ(errors.mOldIndex, 2u);
    SyncerErrors::Entry none;
    // With a top index of -1 there is no current error, and the call says so instead of reaching
    // into the list.
    EXPECT_FALSE(errors.getCurrent(none));
}

TEST(RemoteJsonRecords, ErrorsArrayKeepsListOrder) {
    SyncerFields syncer;
    fillSyncer(syncer);
    Json::Value arr;
    // `arr` starts as null and becomes an array in the call. The entries come out in the order
    // they were added, so the highest priority, 99, is at index 1 and not at the front.
    RemoteSyncerJson::ErrorsToJsonArray(syncer.view.getErrorList(), arr);
    ASSERT_TRUE(arr.isArray());
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[0]["mInternalMSG"].asString(), "first");
    EXPECT_EQ(arr[1]["mPriority"].asUInt(), 99u);
    EXPECT_EQ(arr[1]["mErrorCode"].asInt(), 32);
    EXPECT_EQ(arr[2]["mExternalMSG"].asString(), "connection-error");
}

// The text of a message whose JSON form was changed by `edit`.
std::string edited(const IRemoteMessage& msg, const std::function<void(Json::Value&)>& edit) {
    Json::Value v(Json::objectValue);
    // The edit works on a fresh JSON form and leaves the message alone, so one message can serve
    // many cases, each with a single defect.
    msg.ToJson(v);
    edit(v);
    return hub_text_write(v);
}

TEST(RemoteJsonRefusals, MalformedPeerTextsGiveNoMessageAndOneLine) {
    std::unique_ptr<RemoteNotification> created(createdNotification());
    SyncerFields syncer;
    fillSyncer(syncer);
    MSG_str s("CONSISTENT");
    RemoteMessage message("RemoteShardSyncer:1_0", "MSG_consistent_answer", &s, &syncer.view, Json::Value());
    RemoteEventMessage event(REMOTE_MAIN_HEARTBEAT_EVENT, -1, "");

    // 10,000 levels are well beyond JsonCpp's default depth limit of 1000, which it reports by
    // throwing. The receiving side must still come back with null and one error line.
    std::string nested(10000, '[');
    nested += std::string(10000, ']');
    struct Case {
        const char* name;
        std::string text;
        const char* tag;  // the type tag the error line names
    };
    const std::vector<Case> cases = {
        {"no Type", edited(event, [](Json::Value& v) { v.removeMember("Type"); }), ""},
        {"Type Notice", edited(event, [](Json::Value& v) { v["Type"] = "Notice"; }), "Notice"},
        {"Type a number", edited(event, [](Json::Value& v) { v["Type"] = 3; }), ""},
        {"Serial as text", edited(event, [](Json::Value& v) { v["Serial"] = "5"; }), "EventMessage"},
        {"Serial past 32 bits", edited(event, [](Json::Value& v) { v["Serial"] = Json::Int64(2147483648ll); }),
         "EventMessage"},
        {"no RunID", edited(event, [](Json::Value& v) { v.removeMember("RunID"); }), "EventMessage"},
        {"no Channel", edited(event, [](Json::Value& v) { v.removeMember("Channel"); }), "EventMessage"},
        {"mCode as a fraction", edited(event, [](Json::Value& v) { v["mCode"] = 1.5; }), "EventMessage"},
        {"Uid -1", edited(*created, [](Json::Value& v) { v["Uid"] = -1; }), "Notification"},
        {"mDst_repl_offset as text", edited(*created, [](Json::Value& v) { v["mDst_repl_offset"] = "7"; }),
         "Notification"},
        {"Config an array", edited(*created, [](Json::Value& v) { v["Config"] = Json::Value(Json::arrayValue); }),
         "Notification"},
        {"levels 7", edited(*created, [](Json::Value& v) { v["Config"]["m"]["bdb_uid"]["levels"] = 7; }),
         "Notification"},
        {"port past 32 bits",
         edited(*created, [](Json::Value& v) { v["Config"]["mSrcAddrInfo"]["port"] = Json::Int64(1ll << 40); }),
         "Notification"},
        {"pems a text", edited(*created, [](Json::Value& v) { v["Config"]["m"]["dstAddrInfo"]["pems"] = "x"; }),
         "Notification"},
        {"attachment type 4", edited(message, [](Json::Value& v) { v["mAdditional_info"]["addintionalInfoType"] = 4; }),
         "Message"},
        {"attachment type 6", edited(message, [](Json::Value& v) { v["mAdditional_info"]["addintionalInfoType"] = 6; }),
         "Message"},
        {"attachment a text", edited(message, [](Json::Value& v) { v["mAdditional_info"] = "MSG_str"; }), "Message"},
        {"mStr a number", edited(message, [](Json::Value& v) { v["mAdditional_info"]["mStr"] = 1; }), "Message"},
        {"reflected state an array",
         edited(message, [](Json::Value& v) { v["mReflectedState"] = Json::Value(Json::arrayValue); }), "Message"},
        {"report a text", edited(message, [](Json::Value& v) { v["mDetailedReportJSON"] = "{}"; }), "Message"},
        {"10,000 nested arrays", nested, ""},
        {"a top-level array", "[{\"Type\":\"Acknowledge\",\"Channel\":\"n\",\"Serial\":1,\"RunID\":1}]", ""},
        {"text after the object", "{\"Type\":\"Acknowledge\",\"Channel\":\"n\",\"Serial\":1,\"RunID\":1} x", ""},
        {"no JSON", "SIGTERM", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of exactly one line is not disturbed by the
        // cases before it.
        CapturedLog log;
        IRemoteMessage* msg = receive(c.text);
        EXPECT_EQ(msg, nullptr);
        // Does nothing for the expected null, and frees the message if one was wrongly accepted.
        delete msg;
        EXPECT_EQ(log.count("Error - received"), 1u) << log.contents();
        // A text without a usable type has an empty tag, which leaves two spaces side by side in
        // the expected line. A type that is a text but unknown, such as Notice, is still named.
        const std::string named = *c.tag ? std::string(" ") + c.tag + " instruction" : "unknown  instruction type";
        EXPECT_EQ(log.count(named), 1u) << log.contents();
    }

    // The reflected state itself is only applied when it reads whole.
    const std::vector<std::function<void(Json::Value&)>> badStates = {
        [](Json::Value& v) { v["mState"] = 10; },
        [](Json::Value& v) { v["mSyncerStat"]["dstStats"]["last_reqt"] = "soon"; },
        [](Json::Value& v) { v["mErrQueue"]["list"][0]["mPriority"] = -1; },
        [](Json::Value& v) { v["mErrQueue"]["list"] = "none"; },
        [](Json::Value& v) {
            // An empty entry is fine by itself, as the error history checks show, so it is the
            // number of entries, 101, that must cause the refusal.
            for (int i = 0; i < 101; ++i) v["mErrQueue"]["list"][i] = Json::Value(Json::objectValue);
        },
        [](Json::Value& v) { v["mShardHeartbeatStatus"] = "true"; },
    };
    for (size_t i = 0; i < badStates.size(); ++i) {
        SCOPED_TRACE(i);
        // Works on a copy, so each defect is tested alone and does not add to the one before.
        Json::Value v = message.mReflectedState;
        badStates[i](v);
        ReflectedStateRecord r;
        EXPECT_FALSE(RemoteSyncerJson::FromJson(r, v));
    }

    // Attachment types this process does not know: a message without attachment.
    CapturedLog log;
    // Type 9 gives a message without attachment, while types 4 and 6 above refuse the whole
    // message. A peer that sends a number unknown here can therefore still be understood in the
    // rest of its message.
    std::unique_ptr<IRemoteMessage> nine(
        receive(edited(message, [](Json::Value& v) { v["mAdditional_info"]["addintionalInfoType"] = 9; })));
    ASSERT_TRUE(nine);
    EXPECT_EQ(static_cast<RemoteMessage*>(nine.get())->mAdditional_info, nullptr);
    std::unique_ptr<IRemoteMessage> negative(
        receive(edited(message, [](Json::Value& v) { v["mAdditional_info"]["addintionalInfoType"] = -3; })));
    ASSERT_TRUE(negative);
    EXPECT_EQ(static_cast<RemoteMessage*>(negative.get())->mAdditional_info, nullptr);
    EXPECT_EQ(log.count("Error - received"), 0u);

    // Missing type members read as empty, 0 or false; a name out of the table is MSG_NONE.
    std::unique_ptr<IRemoteMessage> bare(
        receive("{\"Type\":\"Message\",\"Channel\":\"n2\",\"Serial\":0,\"RunID\":5,\"Key\":\"ACTION_Connect\"}"));
    ASSERT_TRUE(bare);
    auto* bm = static_cast<RemoteMessage*>(bare.get());
    // The key has a capital C, unlike the ACTION_connect used elsewhere, so it matches no name.
    // The message is still accepted.
    EXPECT_EQ(bm->GetMsgType(), (uint32_t)MSG_NONE);
    EXPECT_TRUE(bm->ComponentKey.empty());
    EXPECT_TRUE(bm->mReflectedState.isNull());
    std::unique_ptr<IRemoteMessage> ack(receive("{\"Type\":\"Acknowledge\",\"Channel\":\"n2\",\"Serial\":3,\"RunID\":-1}"));
    ASSERT_TRUE(ack);
    // An acknowledge belongs to no component, so it answers with this fixed text instead of an
    // empty key.
    EXPECT_EQ(ack->GetComponentKey(), "N/A");
    std::unique_ptr<IRemoteMessage> note(
        receive("{\"Type\":\"Notification\",\"Channel\":\"Main\",\"Serial\":1,\"RunID\":5,\"Config\":null}"));
    ASSERT_TRUE(note);
    auto* nn = static_cast<RemoteNotification*>(note.get());
    // A null configuration is valid and gives a null pointer, whereas an array in its place is
    // refused.
    EXPECT_EQ(nn->Config, nullptr);
    EXPECT_EQ(nn->mDst_repl_offset, 0u);
    EXPECT_FALSE(nn->IsOnlySource);
}

// A delegate applies the node's report every second: its mirror keeps the node's three entries and
// their current one, however often the same history arrives.
TEST(RemoteJsonReflected, ThreeErrorsApplied600Times) {
    SyncerFields remote;
    fillSyncer(remote);
    Json::Value state(Json::objectValue);
    RemoteSyncerJson::ToJson(remote.view, state);
    // Written once and parsed anew in each pass, so all 600 passes start from identical input.
    const std::string text = hub_text_write(state);

    // One mirror takes whole fresh records, the other reads the history into its own record.
    SyncerFields mirror;
    // Lives through all passes and is not cleared between them. A reader that appended would end
    // with 3 * 600 = 1800 entries instead of 3.
    SyncerErrors inPlace;
    for (int i = 0; i < 600; ++i) {
        Json::Value parsed;
        ASSERT_TRUE(hub_text_parse(text, &parsed));
        ReflectedStateRecord r;
        ASSERT_TRUE(RemoteSyncerJson::FromJson(r, parsed));
        // The view was given this mutex, so it is held while the three records behind the view are
        // replaced. The guard lasts for one pass and is gone before the view is asked for its
        // values below.
        MutexGuard g(&mirror.mutex);
        mirror.stat = r.mSyncerStat;
        mirror.state = r.mState;
        mirror.errors = r.mErrQueue;
        ASSERT_TRUE(RemoteSyncerJson::ToFromJson(inPlace, parsed["mErrQueue"], true));
    }
    ASSERT_EQ(inPlace.list.size(), 3u);
    EXPECT_EQ(inPlace.mTopIndex, 1);
    std::vector<SyncerErrors::Entry> list = mirror.view.getErrorList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].mInternalMSG, "third");
    SyncerErrors::Entry top;
    ASSERT_TRUE(mirror.view.getTopError(top));
    // The current entry is still the one with priority 99 in the middle of the list, so applying
    // the same history again does not move it.
    EXPECT_EQ(top.mPriority, 99u);
    EXPECT_EQ(top.mExternalMSG, "authentication-error");
    EXPECT_EQ(mirror.view.getState(), (uint32_t)st_in_sync);
    // The text is the run id, a space and the offset. The offset is 2 to the 64th minus 2, which
    // would print as -2 if it were formatted as signed.
    EXPECT_EQ(mirror.view.psyncInfoText(), "8de3a8c0b2cf0f2c1e3a1f0a9d7b6c5e4f3a2b1c 18446744073709551614");
}

TEST(RemoteJsonMasking, PasswordsNeverShowAndTheRestStays) {
    std::unique_ptr<RemoteNotification> created(createdNotification());
    const std::string text = hub_text_of(*created);
    const std::string masked = hub_text_mask_psw(text);

    // The JSON-escaped forms of both passwords, as they stand in the text.
    const std::string srcEscaped = "\"psw\":\"a\\\"b\\\\\\\"c\"";
    // JSON does not escape percent signs, so this password stands in the text unchanged.
    const std::string dstEscaped = "\"psw\":\"%s%n\"";
    // The passwords must be shown to be in the unmasked text first. Otherwise the searches below
    // would pass even if the text had never held them.
    ASSERT_NE(text.find(srcEscaped), std::string::npos) << text;
    ASSERT_NE(text.find(dstEscaped), std::string::npos) << text;
    EXPECT_EQ(masked.find("a\\\"b"), std::string::npos);
    // Looks for the tail of the source password. A mask that took the escaped quote after the a
    // for the end of the value would leave this part readable.
    EXPECT_EQ(masked.find("b\\\\"), std::string::npos);
    EXPECT_EQ(masked.find("%s%n"), std::string::npos);
    EXPECT_EQ(masked.find("\\\"c"), std::string::npos);

    std::string expected = text;
    for (const std::string& secret : {srcEscaped, dstEscaped}) {
        size_t at = expected.find(secret);
        // The position needs no check, since both texts were found above. Only these two values
        // are replaced, so the comparison that follows also proves that key order, other values
        // and the final newline are unchanged.
        expected.replace(at, secret.size(), "\"psw\":\"" SECRET_MASK "\"");
    }
    EXPECT_EQ(masked, expected);

    // At any depth, in arrays too, whatever the value's type.
    EXPECT_EQ(hub_text_mask_psw("{\"a\":[{\"psw\":7},{\"b\":{\"psw\":{\"psw\":1}}}],\"psw\":null}"),
              "{\"a\":[{\"psw\":\"****\"},{\"b\":{\"psw\":\"****\"}}],\"psw\":\"****\"}\n");
    // A text that does not parse is replaced as a whole, since the place of a password in it is
    // not known. Only its length is shown: the ten characters here lack the closing brace. Unlike
    // masked JSON, this result has no newline at the end.
    EXPECT_EQ(hub_text_mask_psw("{\"psw\":\"x\""), "<unparsable, 10 bytes>");
    EXPECT_EQ(hub_text_mask_psw(""), "<unparsable, 0 bytes>");
}

}  // namespace
