// The SIGHUP comparison: pairs of configurations give difference bits, uid vectors and log lines;
// a re-read file that changes what the process cannot follow, or that cannot be used, is refused
// while the running record stays as it was and the process runs on.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/config_file.h"
#include "runtime/config_reload.h"
#include "tests/runtime/json_text.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace {

const char* const kBase = R"({
    "destination": {"db_uid": 3, "url": "redis://:dstpw@127.0.0.1:7001"},
    "sources": [{"uid": 1, "compression": 0, "url": "redis://:pw1@127.0.0.1:7002"},
                {"uid": 2, "compression": 1, "url": "redis://127.0.0.1:7003"},
                {"uid": 4, "compression": 0, "url": "redis://127.0.0.1:7004"}]
})";

using testjson::parse;

std::string text_of(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

std::unique_ptr<GlobalConfig> record(const Json::Value& v) {
    return std::unique_ptr<GlobalConfig>(loadJsonConfig(v, JSON_CONFIG_RELOAD));
}

// The lines of the log that begin their message with `prefix`, message text only.
std::vector<std::string> messages(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    std::stringstream ss(log);
    for (std::string line; std::getline(ss, line);) {
        size_t at = line.find(prefix);
        if (at != std::string::npos)
            out.push_back(line.substr(at));
    }
    return out;
}

void set_tls(Json::Value* src, const testsupport::TestCertificates& certs, const std::string& ca) {
    (*src)["encryption"] = true;
    (*src)["ssl"]["client_key"] = certs.clientKeyFile();
    (*src)["ssl"]["client_cert"] = certs.clientCertFile();
    (*src)["ssl"]["server_cert"] = ca;
}

TEST(ConfigReloadCompare, PairsGiveBitsUidsAndLines) {
    testsupport::TestCertificates certs;
    ASSERT_TRUE(certs.generate());
    using Mutate = std::function<void(Json::Value*, Json::Value*)>;  // (running, new)
    struct Case {
        std::string name;
        Mutate mutate;
        uint32_t bits;
        std::vector<uint32_t> changed, removed, added;
        std::vector<std::string> lines;
    };
    const std::string g = "log_config_change: global configuration, ";
    const std::vector<Case> cases = {
        {"identical", [](Json::Value*, Json::Value*) {}, 0, {}, {}, {}, {}},
        {"one removed, one added",
         [](Json::Value*, Json::Value* n) {
             Json::Value removed;
             (*n)["sources"].removeIndex(1, &removed);
             Json::Value added;
             added["uid"] = 9;
             added["url"] = "redis://127.0.0.1:7009";
             (*n)["sources"].append(added);
         },
         CONFIG_DIFF_SRC_ADDED | CONFIG_DIFF_SRC_REMOVED, {}, {2}, {9}, {g + "source added", g + "source removed"}},
        {"first and last removed, two added around",
         [](Json::Value*, Json::Value* n) {
             Json::Value s = parse(R"([{"uid": 0, "url": "redis://h:1"}, {"uid": 2, "compression": 1,
                 "url": "redis://127.0.0.1:7003"}, {"uid": 3, "url": "redis://h:3"}, {"uid": 7, "url": "redis://h:7"}])");
             (*n)["sources"] = s;
         },
         CONFIG_DIFF_SRC_ADDED | CONFIG_DIFF_SRC_REMOVED, {}, {1, 4}, {0, 3, 7},
         {g + "source added", g + "source removed"}},
        {"password only", [](Json::Value*, Json::Value* n) { (*n)["sources"][0]["url"] = "redis://u:other@127.0.0.1:7002"; },
         0, {}, {}, {}, {}},
        {"host, port and compression",
         [](Json::Value*, Json::Value* n) {
             (*n)["sources"][0]["url"] = "redis://localhost:7002";
             (*n)["sources"][1]["compression"] = 6;
             (*n)["sources"][2]["url"] = "redis://127.0.0.1:7104";
         },
         CONFIG_DIFF_SRC_URL | CONFIG_DIFF_SRC_COMPRESSION, {1, 2, 4}, {}, {},
         {g + "source url changed", g + "source compression changed"}},
        {"max_bulk_len", [](Json::Value*, Json::Value* n) { (*n)["destination"]["max_bulk_len"] = 1024; },
         CONFIG_DIFF_MAX_BULK_LEN, {}, {}, {}, {g + "max bulk len changed"}},
        {"process-wide settings, lines in their order",
         [](Json::Value*, Json::Value* n) {
             (*n)["destination"]["use_restore"] = true;
             (*n)["destination"]["numeric_as_counter"] = true;
             (*n)["destination"]["max_bulk_len"] = 5;
             (*n)["gradual"] = "disabled";
             (*n)["crdb_config_version"] = 4;
         },
         CONFIG_DIFF_USE_RESTORE | CONFIG_DIFF_NUMERIC_AS_COUNTER | CONFIG_DIFF_MAX_BULK_LEN |
             CONFIG_DIFF_GRADUAL_SYNC_MODE | CONFIG_DIFF_CRDB_CONFIG_VERSION,
         {}, {}, {},
         {g + "use restore changed", g + "use numeric as counter changed", g + "max bulk len changed",
          g + "gradual sync mode changed", g + "crdb config changed"}},
        {"settings that are not compared",
         [](Json::Value*, Json::Value* n) {
             Json::Value extra = parse(R"({"ccs_unix_sock_path": "/run/c.sock", "brn_unix_sock_prefix": "/run/b-",
                 "use_ccs": true, "gradual_src": "enabled", "gradual_src_max_sources": 3,
                 "gradual_sync_max_shards_per_source": 4, "last_req_delta_timeout": 9,
                 "crdt_ghost_replica_ids": [5], "dogstatsd_port": 8125, "distribution": {"node": "Main"},
                 "main_heartbeat_limit": 0, "connection_alarm_timeout_seconds": 4, "stat_report_sha": "x"})");
             for (const auto& key : extra.getMemberNames())
                 (*n)[key] = extra[key];
             (*n)["destination"]["perform_flush_on_full_sync"] = false;
             (*n)["destination"]["remove_tag_from_hash_and_index_name"] = true;
         },
         0, {}, {}, {}, {}},
        {"TLS added",
         [&](Json::Value*, Json::Value* n) { set_tls(&(*n)["sources"][1], certs, certs.caFile()); },
         CONFIG_DIFF_SRC_SSL, {2}, {}, {}, {g + "source ssl changed"}},
        {"TLS dropped",
         [&](Json::Value* r, Json::Value*) { set_tls(&(*r)["sources"][1], certs, certs.caFile()); },
         CONFIG_DIFF_SRC_SSL, {2}, {}, {}, {g + "source ssl changed"}},
        {"TLS files unchanged",
         [&](Json::Value* r, Json::Value* n) {
             set_tls(&(*r)["sources"][1], certs, certs.caFile());
             set_tls(&(*n)["sources"][1], certs, certs.caFile());
         },
         0, {}, {}, {}, {}},
        {"TLS CA file renamed",
         [&](Json::Value* r, Json::Value* n) {
             set_tls(&(*r)["sources"][1], certs, certs.caFile());
             set_tls(&(*n)["sources"][1], certs, certs.otherCaFile());
         },
         CONFIG_DIFF_SRC_SSL, {2}, {}, {}, {g + "source ssl changed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value r = parse(kBase), n = parse(kBase);
        c.mutate(&r, &n);
        testsupport::CapturedLog log(LVL_INFO);
        auto running = record(r);
        auto next = record(n);
        ASSERT_NE(nullptr, running);
        ASSERT_NE(nullptr, next);
        log.clear();
        std::vector<uint32_t> changed, removed, added;
        uint32_t bits = compare(next.get(), running.get(), &changed, &removed, &added);
        EXPECT_EQ(c.bits, bits);
        EXPECT_EQ(c.changed, changed);
        EXPECT_EQ(c.removed, removed);
        EXPECT_EQ(c.added, added);
        log_config_change(LVL_INFO, "global configuration", bits);
        const std::string text = log.contents();
        EXPECT_EQ(c.lines, messages(text, "log_config_change: ")) << text;
        std::string counts = "comparing " + std::to_string(next->sources.size()) + " sources with configured " +
                             std::to_string(running->sources.size()) + " sources\n";
        EXPECT_NE(std::string::npos, text.find(counts)) << text;
        EXPECT_EQ(std::string::npos, text.find("pw1")) << text;
        EXPECT_TRUE(next->sslContexts.empty());
    }
}

TEST(ConfigReloadCompare, LinesFollowTheirOwnOrderAndTheLevel) {
    testsupport::CapturedLog log(LVL_INFO);
    log_config_change(LVL_INFO, "global configuration", 0x7ff);
    log_config_change(LVL_DEBUG, "hidden", 0x7ff);
    log_config_change(LVL_INFO, "none", 0);
    const std::string g = "log_config_change: global configuration, ";
    const std::vector<std::string> expected = {
        g + "source url changed",      g + "source compression changed",     g + "source ssl changed",
        g + "source added",            g + "source removed",                 g + "use restore changed",
        g + "use numeric as counter changed", g + "max bulk len changed",    g + "gradual sync mode changed",
        g + "crdb config changed",     g + "gradual src mode changed",
    };
    EXPECT_EQ(expected, messages(log.contents(), "log_config_change: ")) << log.contents();
}

// ---- reloadConfigFile against the running record ------------------------------------------

class ConfigReload : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedLog = g_log;
        ASSERT_TRUE(mDir.ok());
        mPath = mDir.file("config.json");
        ASSERT_TRUE(mDir.write("config.json", kBase));
        ::testing::internal::CaptureStderr();
        int rc = loadConfigFile(mPath.c_str());
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(0, rc) << err;
        mRunning = GlobalCTX::st_config;
        // The test reads the log lines of the reload from a log of its own.
        delete g_log;
        g_log = mSavedLog;
        mLog = std::make_unique<testsupport::CapturedLog>(LVL_INFO);
        mRunningLog = g_log;
    }
    void TearDown() override {
        mLog.reset();
        if (g_log != mSavedLog) {
            delete g_log;
            g_log = mSavedLog;
        }
        delete GlobalCTX::st_config;
        GlobalCTX::st_config = nullptr;
    }
    // Writes the new file and reloads it; the standard error written meanwhile goes to *err.
    std::unique_ptr<GlobalConfig> reload(const std::string& text, std::string* err = nullptr) {
        EXPECT_TRUE(mDir.write("config.json", text));
        return reloadAsItIs(err);
    }
    std::unique_ptr<GlobalConfig> reloadAsItIs(std::string* err = nullptr) {
        mLog->clear();
        ::testing::internal::CaptureStderr();
        std::unique_ptr<GlobalConfig> next(reloadConfigFile());
        std::string e = ::testing::internal::GetCapturedStderr();
        if (err != nullptr)
            *err = e;
        // The running record and the log stay as they were, whatever the file held.
        EXPECT_EQ(mRunning, GlobalCTX::st_config);
        EXPECT_EQ(mRunningLog, g_log);
        EXPECT_EQ("redis://:dstpw@127.0.0.1:7001", GlobalCTX::st_config->dst_url);
        EXPECT_EQ(3u, GlobalCTX::st_config->sources.size());
        return next;
    }
    std::string logText() const { return mLog->contents(); }

    brontel_log* mSavedLog = nullptr;
    brontel_log* mRunningLog = nullptr;
    testsupport::TempDir mDir{"fwreload"};
    std::string mPath;
    GlobalConfig* mRunning = nullptr;
    std::unique_ptr<testsupport::CapturedLog> mLog;
};

TEST_F(ConfigReload, RefusedChanges) {
    struct Case {
        std::string name;
        std::function<void(Json::Value*)> mutate;
        std::string error;
        std::string line = "";  // another line the log must hold
    };
    const std::vector<Case> cases = {
        {"db uid", [](Json::Value* v) { (*v)["destination"]["db_uid"] = 4; }, "cannot change bdb uid"},
        {"destination password",
         [](Json::Value* v) { (*v)["destination"]["url"] = "redis://:other@127.0.0.1:7001"; }, "cannot change dst url"},
        {"destination port", [](Json::Value* v) { (*v)["destination"]["url"] = "redis://:dstpw@127.0.0.1:7005"; },
         "cannot change dst url"},
        {"proxy flag", [](Json::Value* v) { (*v)["destination"]["is_proxy"] = true; }, "cannot change dst is_proxy"},
        {"unparsable destination url", [](Json::Value* v) { (*v)["destination"]["url"] = "redis://:dstpw@127.0.0.1"; },
         "error loading config file\n", "problem with input dst: 'redis://:****@127.0.0.1'\n"},
        {"invalid value", [](Json::Value* v) { (*v)["dogstatsd_port"] = 70000; }, "error loading config file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value v = parse(kBase);
        c.mutate(&v);
        EXPECT_EQ(nullptr, reload(text_of(v)));
        const std::string text = logText();
        EXPECT_NE(std::string::npos, text.find("reloadConfigFile: reloading")) << text;
        EXPECT_NE(std::string::npos, text.find("error  : ")) << text;
        EXPECT_NE(std::string::npos, text.find("reloadConfigFile: err ='" + c.error + "'")) << text;
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_EQ(std::string::npos, text.find("dstpw")) << text;
    }
}

TEST_F(ConfigReload, ModeChangeIsRefused) {
    // Both records of a valid pair share the destination URL and so the mode; the running record is
    // marked peer here to reach the mode check itself.
    mRunning->peerReplication = true;
    EXPECT_EQ(nullptr, reload(kBase));
    mRunning->peerReplication = false;
    EXPECT_NE(std::string::npos,
              logText().find("reloadConfigFile: err ='peer replication cannt be changed to non-peer replication and "
                             "vice versa (old = 1, new = 0)'"))
        << logText();
}

TEST_F(ConfigReload, AcceptedFileIsOnlyCompared) {
    Json::Value v = parse(kBase);
    v["log_level"] = "debug";
    v["log_file"] = mDir.file("other.log");
    v["destination"]["max_bulk_len"] = 77;
    v["sources"][2]["url"] = "redis://127.0.0.1:7444";
    auto next = reload(text_of(v));
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(77, next->max_bulk_len);
    EXPECT_EQ(0, mRunning->max_bulk_len);
    // The log settings of the file are not applied again.
    EXPECT_EQ(LVL_INFO, g_log->level);

    std::vector<uint32_t> changed, removed, added;
    uint32_t bits = compare(next.get(), mRunning, &changed, &removed, &added);
    EXPECT_EQ(CONFIG_DIFF_MAX_BULK_LEN | CONFIG_DIFF_SRC_URL, bits);
    EXPECT_EQ(std::vector<uint32_t>{4}, changed);
    log_config_change(LVL_INFO, "global configuration", bits);
    EXPECT_EQ((std::vector<std::string>{"log_config_change: global configuration, source url changed",
                                        "log_config_change: global configuration, max bulk len changed"}),
              messages(logText(), "log_config_change: "));

    // The same file once more compares equal.
    next = reload(kBase);
    ASSERT_NE(nullptr, next);
    changed.clear();
    EXPECT_EQ(0u, compare(next.get(), mRunning, &changed, &removed, &added));
}

TEST_F(ConfigReload, UnusableFilesAreRefused) {
    std::string err;
    EXPECT_EQ(nullptr, reload("{\"destination\": ", &err));
    EXPECT_NE(std::string::npos, err.find("Failed to parse configuration\n* Line ")) << err;
    EXPECT_EQ(nullptr, reload("[1, 2]", &err));
    EXPECT_NE(std::string::npos, err.find("json config file error: the configuration should be a JSON object\n"))
        << err;
    EXPECT_NE(std::string::npos, logText().find("reloadConfigFile: err ='error loading config file\n")) << logText();

    ASSERT_EQ(0, unlink(mPath.c_str()));
    EXPECT_EQ(nullptr, reloadAsItIs(&err));
    EXPECT_NE(std::string::npos, err.find("Failed to parse configuration\ncannot open '" + mPath + "'")) << err;
}

TEST_F(ConfigReload, UnloadableTlsFileRefusesTheReload) {
    testsupport::TestCertificates certs;
    ASSERT_TRUE(certs.generate());
    struct Case {
        std::string name;
        std::string key, cert, ca;
        std::string line;  // "" = accepted
    };
    const std::vector<Case> cases = {
        {"usable files", certs.clientKeyFile(), certs.clientCertFile(), certs.caFile(), ""},
        {"missing CA file", certs.clientKeyFile(), certs.clientCertFile(), certs.dir() + "/none.crt",
         "source 4: error loading caFile : " + certs.dir() + "/none.crt"},
        {"key of another certificate", certs.serverKeyFile(), certs.clientCertFile(), certs.caFile(),
         "source 4: error loading keyfile : " + certs.serverKeyFile()},
        {"missing certificate", certs.clientKeyFile(), certs.caFile() + ".missing", certs.caFile(),
         "source 4: error loading cert_file : " + certs.caFile() + ".missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value v = parse(kBase);
        v["sources"][2]["encryption"] = true;
        v["sources"][2]["ssl"]["client_key"] = c.key;
        v["sources"][2]["ssl"]["client_cert"] = c.cert;
        v["sources"][2]["ssl"]["server_cert"] = c.ca;
        std::string err;
        auto next = reload(text_of(v), &err);
        EXPECT_EQ(std::string::npos, err.find("sslContextInit")) << "a context was made: " << err;
        if (c.line.empty()) {
            ASSERT_NE(nullptr, next) << logText();
            EXPECT_TRUE(next->sslContexts.empty());
            ASSERT_NE(nullptr, next->sources.at(4)->pems);
            EXPECT_EQ(c.ca, next->sources.at(4)->pems->caFile);
            continue;
        }
        EXPECT_EQ(nullptr, next);
        EXPECT_NE(std::string::npos, logText().find(c.line)) << logText();
        EXPECT_NE(std::string::npos, logText().find("reloadConfigFile: err ='error loading config file\n"))
            << logText();
    }
}

TEST_F(ConfigReload, WithoutAFileThereIsNothingToReload) {
    const char* saved = configFilePath;
    configFilePath = nullptr;
    EXPECT_EQ(nullptr, reloadConfigFile());
    configFilePath = saved;
    EXPECT_NE(std::string::npos, logText().find("error  : ")) << logText();
    EXPECT_NE(std::string::npos, logText().find("reloadConfigFile: the process was started without a configuration"))
        << logText();
    EXPECT_EQ(std::string::npos, logText().find("reloadConfigFile: reloading"));
}

TEST(ConfigReloadTls, UnchangedTlsSourceOfTheRunningProcessIsNotReported) {
    testsupport::TestCertificates certs;
    ASSERT_TRUE(certs.generate());
    testsupport::TempDir dir("fwreload");
    ASSERT_TRUE(dir.ok());
    Json::Value v = parse(kBase);
    set_tls(&v["sources"][1], certs, certs.caFile());
    ASSERT_TRUE(dir.write("config.json", text_of(v)));
    brontel_log* savedLog = g_log;
    ::testing::internal::CaptureStderr();
    int rc = loadConfigFile(dir.file("config.json").c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, rc) << err;
    EXPECT_NE(std::string::npos, err.find("sslContextInit with keyfile=" + certs.clientKeyFile())) << err;
    delete g_log;
    g_log = savedLog;
    GlobalConfig* running = GlobalCTX::st_config;
    EXPECT_EQ(1u, running->sslContexts.count(2));
    {
        testsupport::CapturedLog log(LVL_INFO);
        ::testing::internal::CaptureStderr();
        std::unique_ptr<GlobalConfig> next(reloadConfigFile());
        err = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(nullptr, next) << log.contents();
        EXPECT_EQ(std::string::npos, err.find("sslContextInit")) << "the reload made a context: " << err;
        EXPECT_TRUE(next->sslContexts.empty());
        std::vector<uint32_t> changed, removed, added;
        EXPECT_EQ(0u, compare(next.get(), running, &changed, &removed, &added));
        EXPECT_TRUE(changed.empty());
    }
    delete GlobalCTX::st_config;
    GlobalCTX::st_config = nullptr;
}

}  // namespace
