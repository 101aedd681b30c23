// Alert records: the makers with their exact parameter texts, the deduction from destination
// error replies, names and recoverability, escaping of outside texts, clones and appendParam.
#include "servers/SyncerAlert.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "core/GlobalCTX.h"
#include "core/ServerAddrInfo.h"

namespace {

// Publishes a configuration with database uid 7 (peer mode on request) for the test's duration.
class ConfigScope {
public:
    // The alert makers take no configuration argument, so the database uid they put into a record,
    // as in the "7" expected of the oom alert, comes from this published object.
    explicit ConfigScope(bool peer) {
        ccs_uid_init(&cfg_.bdb_uid, 7);
        cfg_.peerReplication = peer;
        // The earlier pointer must be saved before it is overwritten, or the destructor would
        // restore this object's own address.
        saved_ = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg_;
    }
    // The destructor body runs before cfg_ is destroyed, so the global pointer never refers to a
    // dead configuration. Scopes may nest, as long as they end in reverse order.
    ~ConfigScope() { GlobalCTX::st_config = saved_; }

private:
    // Held by value while the global points at it: a scope has to outlive each call that builds an
    // alert.
    GlobalConfig cfg_;
    GlobalConfig* saved_;
};

// A failed parse is reported with its URL, but the address is still returned. ASSERT_EQ is not
// possible here because it needs a function returning void.
ServerAddrInfo addr(const char* url) {
    ServerAddrInfo a;
    EXPECT_EQ(a.parseUrl(url), 1) << url;
    return a;
}

// Builds a two-level uid, database first and source second: uid(7, 2) is expected to read "7:2".
ccs_uid_t uid(uint32_t db, uint32_t src) {
    ccs_uid_t u;
    ccs_uid_init(&u, db);
    ccs_uid_push(&u, src);
    return u;
}

// Parses `text` as one JSON object; false when it is not valid JSON or no object.
bool parseObject(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder b;
    // By default a repeated member silently replaces the earlier one; here it makes the parse
    // fail.
    b["rejectDupKeys"] = true;
    // Text after the closing brace would otherwise be accepted, so a record closed too early could
    // pass.
    b["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    if (!r->parse(text.data(), text.data() + text.size(), out, &errs)) return false;
    return out->isObject();
}

// The values a record must hold. Where a table has nullptr for params, the text is built at run
// time and has to be filled in before check() compares it; the pointer only borrows that text.
struct Expect {
    uint32_t code;
    int onOff;
    int purpose;
    const char* objType;
    const char* uidText;
    const char* params;
};

// A null alert ends this function but not the calling test, so callers go on to their next case
// and their cleanup.
void check(const SyncerAlert* a, const Expect& e, const std::string& label) {
    ASSERT_NE(a, nullptr) << label;
    EXPECT_EQ(a->mAlertCode, e.code) << label;
    EXPECT_EQ(a->mIsOnOFF, e.onOff) << label;
    EXPECT_EQ(a->mIndicatePurpose, e.purpose) << label;
    EXPECT_STREQ(a->mObjType, e.objType) << label;
    EXPECT_STREQ(a->mUid.str_rep, e.uidText) << label;
    EXPECT_EQ(a->mParams, e.params) << label;
    EXPECT_EQ(a->getType(), 2u);
    Json::Value v;
    // Parsing comes on top of the exact comparison because an expected text that is itself
    // malformed would match an equally malformed record.
    EXPECT_TRUE(parseObject(a->mParams, &v)) << label << ": " << a->mParams;
}

TEST(SyncerAlertMakers, EachMakerSetsItsFieldsAndExactParameters) {
    namespace f = syncer_alert_control::factory;
    for (bool peer : {false, true}) {
        ConfigScope cfg(peer);
        const char* src = peer ? "crdt_src" : "replica_src";
        // The replica address carries a password, and the expected url member leaves it out:
        // ":pw@" must not reach the alert.
        ServerAddrInfo a = addr(peer ? "peer://10.0.0.5:12000" : "redis://:pw@src.example.local:6379");
        const char* url = peer ? R"({"url" : "peer://10.0.0.5:12000"})" : R"({"url" : "redis://src.example.local:6379"})";
        ccs_uid_t u = uid(7, 2);
        struct Case {
            const char* name;
            SyncerAlert* alert;
            // Records about the whole database, oom and hostname, expect uid "7"; the others keep
            // the uid passed in, "7:2". The general alert also keeps the object type exactly as
            // given, here in upper case.
            Expect e;
        } cases[] = {
            {"cross_slot", f::cross_slot_error("set", "b", a, u), {0, 0, 1, src, "7:2", nullptr}},
            {"compression", f::compression_unsup_error(a, u), {1, 0, 1, src, "7:2", url}},
            {"oom", f::oom_error(), {2, 0, 1, "bdb", "7", "{}"}},
            {"general", f::general_error("BDB", u), {3, 1, 1, "BDB", "7:2", "{}"}},
            {"connection", f::connection_error(src, a, u), {4, 1, 0, src, "7:2", url}},
            {"authentication", f::authentication_error(a, u), {5, 0, 1, src, "7:2", url}},
            {"bulk_len", f::invalid_bulk_len_error(a, u), {6, 0, 1, src, "7:2", url}},
            {"bad_data", f::bad_data_format_error(a, u), {7, 0, 1, src, "7:2", url}},
            {"encryption", f::encryption_error(a, u), {8, 0, 1, src, "7:2", url}},
            {"hostname", f::hostname_too_long_error(63, "node-1"),
             {9, 0, 1, "bdb", "7", R"({"hostname_max_len" : 63,"hostname" : "node-1"})"}},
        };
        // Skipping the first character of url drops its opening brace, so its member joins the cmd
        // and key members and its closing brace ends the combined object.
        std::string crossSlot = std::string(R"({"cmd" : "set", "key" : "b", )") + (url + 1);
        cases[0].e.params = crossSlot.c_str();
        for (auto& c : cases) {
            check(c.alert, c.e, std::string(c.name) + (peer ? " peer" : " replica"));
            // The makers hand over ownership of a heap object.
            delete c.alert;
        }
    }
}

TEST(SyncerAlertFromError, DestinationErrorRepliesMapToAlerts) {
    ConfigScope cfg(false);
    ServerAddrInfo a = addr("redis://127.0.0.1:7000");
    ccs_uid_t u = uid(7, 3);
    // Without braces, so that the same member can end a cross-slot record or stand alone in
    // plainUrl.
    const char* url = R"("url" : "redis://127.0.0.1:7000")";
    struct Case {
        const char* error;
        Expect e;
    } cases[] = {
        {"CROSSSLOT Keys in request don't hash to the same slot (context='multi', command='set', original-slot='1', "
         "wrong-slot='2', first-key='a', violating-key='b')",
         {0, 0, 1, "replica_src", "7:3", nullptr}},
        {"CROSSSLOT Keys in request don't hash to the same slot (context='', command='mset', key='k')",
         {0, 0, 1, "replica_src", "7:3", nullptr}},
        {"CROSSSLOT Keys in request don't hash to the same slot", {0, 0, 1, "replica_src", "7:3", nullptr}},
        {"OOM command not allowed when used memory > 'maxmemory'.", {2, 0, 1, "bdb", "7", "{}"}},
        {"ERR Protocol error: invalid bulk length", {6, 0, 1, "replica_src", "7:3", nullptr}},
        {"ERR BAD DATA FORMAT in payload", {7, 0, 1, "replica_src", "7:3", nullptr}},
        {"ERR unknown command 'FOO'", {3, 1, 1, "BDB", "7:3", "{}"}},
    };
    // Same order as the first three replies. The first has both first-key 'a' and violating-key
    // 'b', and the violating one is reported; the second has only key='k'; the third has no
    // details, which gives empty strings rather than missing members.
    const std::string cross[] = {
        std::string(R"({"cmd" : "set", "key" : "b", )") + url + "}",
        std::string(R"({"cmd" : "mset", "key" : "k", )") + url + "}",
        std::string(R"({"cmd" : "", "key" : "", )") + url + "}",
    };
    const std::string plainUrl = std::string("{") + url + "}";
    // The indexes follow the row order above, so inserting or moving a reply means adjusting them.
    // Rows 3 and 6 already hold "{}".
    cases[0].e.params = cross[0].c_str();
    cases[1].e.params = cross[1].c_str();
    cases[2].e.params = cross[2].c_str();
    cases[4].e.params = plainUrl.c_str();
    cases[5].e.params = plainUrl.c_str();
    for (const auto& c : cases) {
        std::unique_ptr<SyncerAlert> got(syncer_alert_control::factory::from_error_message(c.error, u, a));
        check(got.get(), c.e, c.error);
    }
}

TEST(SyncerAlertEscaping, OutsideTextsCannotBreakTheRecord) {
    ConfigScope cfg(false);
    ServerAddrInfo a = addr("redis://127.0.0.1:7000");
    // A key holding a quote, a backslash, a brace and a control character, echoed in an error reply.
    std::string error =
        "CROSSSLOT Keys in request don't hash to the same slot (context='', command='set', original-slot='1', "
        "wrong-slot='2', first-key='a', violating-key='x\", \"evil\" : \"1\\}\t')";
    // Copied unescaped, the key's first quote would end its JSON string and the rest would be read
    // as a separate "evil" member.
    std::unique_ptr<SyncerAlert> al(syncer_alert_control::factory::from_error_message(error.c_str(), uid(7, 1), a));
    ASSERT_NE(al, nullptr);
    Json::Value v;
    ASSERT_TRUE(parseObject(al->mParams, &v)) << al->mParams;
    // Exactly cmd, key and url.
    EXPECT_EQ(v.size(), 3u);
    EXPECT_FALSE(v.isMember("evil"));
    ASSERT_TRUE(v["key"].isString());
    EXPECT_EQ(v["key"].asString(), "x\", \"evil\" : \"1\\}\t");
    EXPECT_EQ(v["cmd"].asString(), "set");

    // Members appended later still land inside the object, after the escaped brace.
    al->appendParam("\"shard\" : 2");
    ASSERT_TRUE(parseObject(al->mParams, &v)) << al->mParams;
    EXPECT_EQ(v["shard"].asInt(), 2);
    EXPECT_EQ(v["key"].asString(), "x\", \"evil\" : \"1\\}\t");

    // The hostname also comes from outside and needs the same escaping; this one holds a quote and
    // a backslash.
    std::unique_ptr<SyncerAlert> host(syncer_alert_control::factory::hostname_too_long_error(63, "h\"o\\st"));
    ASSERT_TRUE(parseObject(host->mParams, &v)) << host->mParams;
    EXPECT_EQ(v["hostname"].asString(), "h\"o\\st");
    EXPECT_EQ(v["hostname_max_len"].asUInt(), 63u);
}

TEST(SyncerAlertNames, NameAndRecoverabilityByCode) {
    struct Case {
        uint32_t code;
        const char* name;
        bool recoverable;
    } cases[] = {
        {0, "syncer_cross_slot_error", false},        {1, "syncer_compression_unsup_error", false},
        {2, "syncer_oom_error", false},               {3, "syncer_general_error", true},
        {4, "syncer_connection_error", true},         {5, "syncer_authentication_error", true},
        {6, "syncer_invalid_bulk_len_error", false},  {7, "syncer_bad_data_format_error", false},
        {8, "syncer_encryption_error", true},         {9, "syncer_hostname_too_long_error", false},
        {10, "UNEXPECTED ALERT CODE", true},          {12, "UNEXPECTED ALERT CODE", true},
    };
    ccs_uid_t u = uid(1, 1);
    for (const auto& c : cases) {
        SyncerAlert a(c.code, false, false, "bdb", u, nullptr);
        EXPECT_STREQ(a.name(), c.name) << c.code;
        // Codes without a name of their own, 10 and 12 here, count as recoverable.
        EXPECT_EQ(isRecoverableAlert(&a), c.recoverable) << c.code;
        // The null parameter text given to the constructor becomes an empty object, so the record
        // stays valid JSON.
        EXPECT_EQ(a.mParams, "{}");
        // Keeps the unknown codes from indexing past the end of the table.
        if (c.code < SYNCER_ALERT_CODES) {
            EXPECT_EQ(alertCodeTable[c.code].severity, 40u);
        }
    }
}

TEST(SyncerAlertRecord, ObjectTypeIsCutAndClonesOwnTheirText) {
    ccs_uid_t u = uid(7, 2);
    SyncerAlert a(SYNCER_ALERT_CONNECTION, true, false, "abcdefghijklmnopqrstuvwxy", u, R"({"url" : "x"})");
    // Of the 25 letters given, the first 19 are kept, a to s.
    EXPECT_STREQ(a.mObjType, "abcdefghijklmnopqrs");
    auto* c = a.clone();
    EXPECT_STREQ(c->mObjType, "abcdefghijklmnopqrs");
    EXPECT_EQ(c->getType(), 2u);
    EXPECT_TRUE(ccs_uid_equals(&c->mUid, &a.mUid));
    // Changing the clone and then deleting it must both leave the original's text intact; a shared
    // buffer would show up in one of the two comparisons.
    c->appendParam("\"shard\" : 1");
    EXPECT_EQ(a.mParams, R"({"url" : "x"})");
    delete c;
    EXPECT_EQ(a.mParams, R"({"url" : "x"})");
    EXPECT_EQ(a.toString(), R"(SyncerAlert:syncer_connection_error obj_type:abcdefghijklmnopqrs obj_uid:7:2 params:{"url" : "x"})");
}

TEST(SyncerAlertRecord, AppendParamAddsMembersBeforeTheClosingBrace) {
    ccs_uid_t u = uid(7, 2);
    struct Case {
        const char* before;
        const char* member;
        const char* after;
    } cases[] = {
        {"{}", "\"a\" : 1", R"({"a" : 1})"},
        {R"({"a" : 1})", "\"b\" : 2", R"({"a" : 1,"b" : 2})"},
        {R"({"k" : "}"})", "\"b\" : 2", R"({"k" : "}","b" : 2})"},
        {"", "\"a\" : 1", R"({"a" : 1})"},
        {"{}", nullptr, "{}"},
    };
    for (const auto& c : cases) {
        SyncerAlert a(SYNCER_ALERT_GENERAL, true, true, "BDB", u, c.before);
        a.mParams = c.before;  // an empty text is held as given
        // The new member goes in before the last brace, not the first: {"k" : "}"} becomes {"k" :
        // "}","b" : 2}. A comma is added only when members are already there, an empty text gets
        // its own braces, and a null member changes nothing.
        a.appendParam(c.member);
        EXPECT_EQ(a.mParams, c.after) << c.before;
    }
}

}  // namespace
