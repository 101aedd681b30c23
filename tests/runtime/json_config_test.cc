// Start-up from a JSON configuration file: the ferrowd binary run with "-f" on every file of the
// fixture directory tests/runtime/json_configs (exit code, the stream that carries the message:
// the file's log or standard error), and the record loadJsonConfig builds in-process.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/config_file.h"
#include "tests/runtime/json_text.h"
#include "tests/support/captured_log.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;

// Start-up has read the configuration once the main manager is about to be built; the run then
// goes on (towards a store or sources that do not answer) until the test stops it.
const char* const kReachedManager = "run new syncer";
// Lines of the running manager that level error still shows.
const char* const kManagerRuns[] = {"established of BaseSrcMngr:", "ccsInit failed"};
// The exit code recorded for a run that the test stopped after start-up.
constexpr int kRanManager = -2;
const std::string kFixtures = std::string(FERROWD_SOURCE_DIR) + "/tests/runtime/json_configs/";

enum Stream { LOG, STDERR };

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

struct FileCase {
    std::string file;  // in the fixture directory, without ".json"
    int code;
    Stream stream;          // where the message goes
    std::string message;    // a text that stream must hold (and the other must not)
    bool reaches = false;   // start-up goes on to the end (the message is only a warning)
    std::string lacks = "hunter2";  // a text no stream may hold
};

struct FileRun {
    int code = -1;
    std::string err, log;
};

// Runs ferrowd -f on a copy of the fixture whose placeholders name the run's own files.
FileRun run_fixture(const std::string& name, const testsupport::TestCertificates* certs) {
    FileRun r;
    std::string json;
    EXPECT_TRUE(testsupport::readFile(kFixtures + name + ".json", &json)) << name;
    testsupport::FerrowdProcess p;
    EXPECT_TRUE(p.available()) << p.binary();
    const std::string logPath = p.dir().file("ferrowd.log");
    replace_all(&json, "@LOG@", logPath);
    if (certs != nullptr) {
        replace_all(&json, "@KEY@", certs->clientKeyFile());
        replace_all(&json, "@CERT@", certs->clientCertFile());
        replace_all(&json, "@CA@", certs->caFile());
        replace_all(&json, "@CERTDIR@", certs->dir());
    }
    p.watchLogFile(logPath);
    if (!p.startWithConfig(json))
        return r;
    bool reached = false;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            reached = p.waitForLine(kReachedManager, 0ms);
            for (const char* line : kManagerRuns) reached = reached || p.waitForLine(line, 0ms);
            return reached || !p.running();
        },
        20s));
    if (reached && p.running()) {
        p.kill();
        r.code = kRanManager;
    } else {
        EXPECT_TRUE(p.wait(20s));
        r.code = p.exitCode();
    }
    r.err = p.stderrText();
    testsupport::readFile(logPath, &r.log);
    return r;
}

void check_run(const FileCase& c, const FileRun& r) {
    EXPECT_EQ(c.code, r.code);
    const std::string& in = c.stream == LOG ? r.log : r.err;
    const std::string& other = c.stream == LOG ? r.err : r.log;
    EXPECT_NE(std::string::npos, in.find(c.message)) << "stderr:\n" << r.err << "log:\n" << r.log;
    EXPECT_EQ(std::string::npos, other.find(c.message)) << "stderr:\n" << r.err << "log:\n" << r.log;
    EXPECT_EQ(c.reaches, r.code == kRanManager) << r.log;
    if (!c.lacks.empty()) {
        EXPECT_EQ(std::string::npos, r.err.find(c.lacks)) << r.err;
        EXPECT_EQ(std::string::npos, r.log.find(c.lacks)) << r.log;
    }
}

TEST(JsonConfigFile, FixtureTable) {
    const std::string e = "json config file error: ";
    const std::vector<FileCase> cases = {
        {"comment_line", kRanManager, LOG, kReachedManager, true},
        {"top_level_array", 1, STDERR, e + "the configuration should be a JSON object\n"},
        {"truncated", 1, STDERR, "Failed to parse configuration\n* Line "},
        {"log_file_number", 1, STDERR, e + "log_file should be a string\n"},
        {"log_level_unknown", kRanManager, STDERR, e + "log_level should be 'debug', 'info', 'warning' or 'error'\n", true},
        {"crdb_config_version_zero", 1, LOG,
         "error in loadJsonConfig: " + e + "crdb_config_version should be non negative number\n"},
        {"crdb_config_version_string", 1, LOG, e + "crdb_config_version should be non negative number\n"},
        {"ghost_ids_not_array", 1, LOG, e + "crdt_ghost_replica_ids should be an array\n"},
        {"ghost_ids_string_entry", 1, STDERR, e + "any entry in crdt_ghost_replica_ids field should be integer\n"},
        {"ghost_ids_negative_entry", 1, STDERR, e + "any entry in crdt_ghost_replica_ids field should be integer\n"},
        {"causal_consistency_string", 1, STDERR, e + "crdt_causal_consistency should be boolean value\n"},
        {"gradual_unknown_word", kRanManager, STDERR, e + "\"gradual\" - pls specify 'auto', 'enabled' or 'disabled'", true},
        {"max_shards_negative", 1, LOG, e + "gradual_sync_max_shards_per_source should be a positive greater\n"},
        {"gradual_src_number", kRanManager, STDERR, e + "\"gradual_src\" - pls specify 'enabled' or 'disabled'", true},
        {"max_sources_fraction", 1, LOG, e + "gradual_src_max_sources should be a positive greater\n"},
        {"last_req_delta_timeout_zero", 1, LOG,
         e + "last_req_delta_timeout is obligatory and should be a positive greater\n"},
        {"destination_missing", 1, LOG, e + "destination field is obligatory and should be an object\n"},
        {"destination_string", 1, LOG, e + "destination field is obligatory and should be an object\n"},
        {"db_uid_zero", 1, LOG, e + "destination->db_uid is obligatory and should be a positive greater\n"},
        {"db_uid_missing", 1, LOG, e + "destination->db_uid is obligatory and should be a positive greater\n"},
        {"db_uid_above_32_bits", 1, LOG, e + "destination->db_uid is obligatory and should be a positive greater\n"},
        {"dst_url_missing", 1, LOG, e + "destination->url is obligatory and should be a (valid url) string\n"},
        {"dst_url_number", 1, LOG, e + "destination->url is obligatory and should be a (valid url) string\n"},
        {"dst_url_unparsable", 1, STDERR, "problem with input dst: 'redis://:****@127.0.0.1'\n"},
        {"sources_missing", 1, STDERR, e + "sources field is obligatory and should be an array\n"},
        {"sources_object", 1, STDERR, e + "sources field is obligatory and should be an array\n"},
        {"sources_empty", 1, LOG, "error in loadJsonConfig: One or more sources not specified\n"},
        {"source_not_object", 1, STDERR, e + "any entry in sources field should be an object\n"},
        {"source_uid_negative", 1, STDERR, e + "a source entry should have a non-negative integer field\n"},
        {"source_uid_string", 1, STDERR, e + "a source entry should have a non-negative integer field\n"},
        {"source_compression_7", 1, STDERR,
         e + "the compression field of a source  should have a value between 0 and 6\n"},
        {"source_compression_minus_1", 1, STDERR,
         e + "the compression field of a source  should have a value between 0 and 6\n"},
        {"source_url_missing", 1, STDERR, e + "a source entry should have a url field\n"},
        {"source_url_unparsable", 1, STDERR, e + "cannot parse source url 'redis://admin:****@127.0.0.1'\n"},
        {"source_ssl_not_object", 1, STDERR, e + "the 'ssl' field should be an object\n"},
        {"source_ssl_key_not_string", 1, STDERR,
         e + "ssl object should have a string values (full valid accessible path) for fields: 'client_key', "
             "'client_cert' and 'server_cert'redis://:****@127.0.0.1:7002'\n"},
        {"source_uid_duplicated", 1, STDERR,
         e + "duplicated source uid ( 1), second one is with url='redis://u:****@127.0.0.1:7003'\n"},
        {"source_tls_without_ssl", kRanManager, LOG, kReachedManager, true},
        {"ccs_path_number", 1, LOG, e + "ccs unix path should be a string\n"},
        {"brn_prefix_array", 1, LOG, e + "brn unix prefix should be a string\n"},
        {"dogstatsd_port_65535", kRanManager, LOG, "using dogstatsd with port : 65535", true},
        {"dogstatsd_port_65536", 1, LOG, e + "dogstatsd_port should be unsigned integer lower then 65536\n"},
        {"dogstatsd_port_negative", 1, LOG, e + "dogstatsd_port should be unsigned integer lower then 65536\n"},
        {"dogstatsd_port_string", 1, LOG, e + "dogstatsd_port should be unsigned integer lower then 65536\n"},
        {"distribution_string", kRanManager, LOG, "dogstatsd disabled", true},
        {"distribution_node_missing", 1, LOG, e + "distribution.node should be string value\n"},
        {"distribution_hub_port_string", 1, LOG, e + "distribution.syncer_hub_port should be integer value\n"},
        {"distribution_placement_port_fraction", 1, LOG, e + "distribution.placement_port should be integer value\n"},
        {"config_path_bool", 1, LOG, e + "config_path should be a string\n"},
        {"config_path_empty", 1, LOG, "error in loadJsonConfig: config path is empty!\n"},
        {"oss_cluster_string", 1, STDERR, e + "support_oss_cluster_val should be boolean value\n"},
        {"text_monitor_number", 1, STDERR, e + "generate_text_monitor should be boolean value\n"},
        {"alarm_timeout_string", 1, STDERR, e + "connection_alarm_timeout_seconds should be integer value\n"},
        {"alarm_timeout_negative", 1, STDERR, e + "connection_alarm_timeout_seconds should be integer value\n"},
        {"heartbeat_limit_zero", kRanManager, LOG, kReachedManager, true},
        {"heartbeat_limit_negative", 1, STDERR, e + "main_heartbeat_limit should be positive integer value\n"},
        {"mixed_modes", 1, LOG, "error in loadJsonConfig: Mixed master/slave and multi-master endpoints specified\n"},
        {"peer_without_crdb_config_version", 1, LOG,
         "error in loadJsonConfig: crdb_config_version should be specified (value > 0), for peer replication\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        check_run(c, run_fixture(c.file, nullptr));
    }
}

TEST(JsonConfigFile, TlsSources) {
    testsupport::TestCertificates certs;
    ASSERT_TRUE(certs.generate());
    const std::vector<FileCase> cases = {
        {"source_tls", kRanManager, STDERR, "sslContextInit with keyfile=" + certs.clientKeyFile(), true},
        {"source_tls_ca_missing", 2, STDERR, "error loading caFile : ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        check_run(c, run_fixture(c.file, &certs));
    }
}

TEST(JsonConfigFile, ValidFileReachesTheEndOfStartUp) {
    testsupport::FerrowdProcess p;
    ASSERT_TRUE(p.available()) << p.binary();
    const std::string logPath = p.dir().file("ferrowd.log");
    p.watchLogFile(logPath);
    const std::string json = "{\"log_file\": \"" + logPath +
                             "\", \"log_level\": \"info\", \"ccs_unix_sock_path\": \"/run/fw/ccs.sock\","
                             " \"destination\": {\"db_uid\": 3, \"url\": \"redis://:hunter2@127.0.0.1:7001\"},"
                             " \"sources\": [{\"uid\": 1, \"url\": \"redis://127.0.0.1:7002\"}]}";
    ASSERT_TRUE(p.startWithConfig(json, {"--TESTING"}));
    ASSERT_TRUE(p.waitForLine(kReachedManager, 20s));
    p.kill();
    std::string log;
    ASSERT_TRUE(testsupport::readFile(logPath, &log));
    EXPECT_EQ("", p.stderrText());
    const std::string linePrefix = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} info   : \\[[0-9]+\\] ";
    EXPECT_TRUE(std::regex_search(log, std::regex(linePrefix + "\\(config_file\\.cc\\.[0-9]+\\) read:dogstatsd "
                                                               "disabled\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(linePrefix + "\\(main\\.cc\\.[0-9]+\\) run:syncer_release_info "
                                                               "git revision: [0-9a-f]{40} ")))
        << log;
    size_t a = log.find("Creating Main SyncerMngr !!\n");
    size_t b = log.find("CCS UNIX socket path set to: /run/fw/ccs.sock\n");
    size_t c = log.find("BRN UNIX socket prefix set to: /tmp/vantrel-brontel-\n");
    ASSERT_NE(std::string::npos, a) << log;
    ASSERT_NE(std::string::npos, b) << log;
    ASSERT_NE(std::string::npos, c) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(std::string::npos, log.find("hunter2"));
}

// ---- the record built in-process ----------------------------------------------------------

using testjson::parse;

const char* const kMinimal =
    "\"destination\": {\"db_uid\": 3, \"url\": \"redis://127.0.0.1:7001\"},"
    " \"sources\": [{\"uid\": 1, \"url\": \"redis://127.0.0.1:7002\"}]";

// Reads `{<kMinimal>, <extra>}`; the standard error written meanwhile goes to *err.
std::unique_ptr<GlobalConfig> load(const std::string& extra, std::string* err = nullptr,
                                   json_config_use_t use = JSON_CONFIG_STARTUP) {
    Json::Value root = parse("{" + std::string(kMinimal) + (extra.empty() ? "" : ", ") + extra + "}");
    ::testing::internal::CaptureStderr();
    std::unique_ptr<GlobalConfig> cfg(loadJsonConfig(root, use));
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err != nullptr)
        *err = text;
    return cfg;
}

TEST(JsonConfigRecord, DefaultsOfAMinimalFile) {
    testsupport::CapturedLog log(LVL_INFO);
    auto cfg = load("");
    ASSERT_NE(nullptr, cfg);
    EXPECT_TRUE(log.contains("dogstatsd disabled"));
    EXPECT_EQ("", cfg->log_file);
    EXPECT_EQ("redis://127.0.0.1:7001", cfg->dst_url);
    EXPECT_EQ(7001, cfg->dstAddrInfo.port);
    EXPECT_STREQ("3", cfg->bdb_uid.str_rep);
    EXPECT_EQ(1u, cfg->bdb_uid.levels);
    EXPECT_EQ("/tmp/vantrel-ccs.sock", cfg->ccs_unix_sock_path);
    EXPECT_EQ("/tmp/vantrel-brontel-", cfg->brn_unix_sock_prefix);
    EXPECT_EQ("/etc/opt/norvane", cfg->config_path);
    EXPECT_EQ("", cfg->stat_report_sha);
    EXPECT_TRUE(cfg->crdt_ghost_replica_ids.empty());
    EXPECT_EQ(0u, cfg->crdb_config_version);
    EXPECT_FALSE(cfg->crdt_causal_consistency);
    EXPECT_TRUE(cfg->crdt_syncer_auto_oom_unlatch);
    EXPECT_FALSE(cfg->ccsLog);
    EXPECT_EQ((uint32_t)GRADUAL_AUTO, cfg->gradul_full_sync_mode);
    EXPECT_EQ(1u, cfg->gradual_sync_max_shards_per_source);
    EXPECT_EQ(0u, cfg->gradual_src_mode);
    EXPECT_EQ(1u, cfg->gradual_src_max_sources);
    EXPECT_EQ(60u, cfg->last_req_delta_timeout);
    EXPECT_FALSE(cfg->unhide_dst_conn);
    EXPECT_FALSE(cfg->try_rdb_restore);
    EXPECT_FALSE(cfg->numeric_as_counter);
    EXPECT_EQ(0, cfg->max_bulk_len);
    EXPECT_TRUE(cfg->perform_flushdb_on_full_sync);
    EXPECT_FALSE(cfg->remove_tag_from_hash_and_index_name);
    EXPECT_FALSE(cfg->peerReplication);
    EXPECT_FALSE(cfg->distribution);
    EXPECT_EQ("", cfg->node);
    EXPECT_EQ(-1, cfg->syncer_hub_port);
    EXPECT_EQ(-1, cfg->placement_port);
    EXPECT_FALSE(cfg->support_oss_cluster);
    EXPECT_FALSE(cfg->generate_text_monitor);
    EXPECT_EQ(0u, cfg->connection_alarm_timeout_seconds);
    EXPECT_EQ(180u, cfg->main_heartbeat_limit);
    EXPECT_EQ(0u, cfg->dogstatsd_port);
    EXPECT_EQ(2u, cfg->n_rdbDstSockets);
    EXPECT_EQ(3333u, cfg->n_local_port);
    ASSERT_EQ(1u, cfg->sources.size());
    const ServerAddrInfo& src = *cfg->sources.at(1);
    EXPECT_EQ(0u, src.compressionLevel);
    EXPECT_EQ(nullptr, src.pems);
    EXPECT_STREQ("", src.replication_tls_sni);
}

TEST(JsonConfigRecord, EveryKeyTakesEffect) {
    testsupport::CapturedLog log(LVL_INFO);
    Json::Value root = parse(R"({
        "log_file": "/var/log/fw.log", "crdb_config_version": 7, "crdt_ghost_replica_ids": [4, 2, 2147483647],
        "crdt_causal_consistency": true, "crdt_syncer_auto_oom_unlatch": false, "use_ccs": true,
        "gradual": "Enabled", "gradual_sync_max_shards_per_source": 0, "gradual_src": "ENABLED",
        "gradual_src_max_sources": 4294967295, "last_req_delta_timeout": 30,
        "destination": {"db_uid": 2147483647, "is_proxy": true, "use_restore": true, "numeric_as_counter": true,
                        "max_bulk_len": 9223372036854775807, "url": "peer://:pw@[::1]:7001",
                        "perform_flush_on_full_sync": false, "remove_tag_from_hash_and_index_name": true},
        "sources": [{"uid": 9, "compression": 6, "url": "peer://127.0.0.1:7009"},
                    {"uid": 0, "url": "peer://127.0.0.1:7000", "replication_tls_sni": "db.example"}],
        "ccs_unix_sock_path": "/run/ccs.sock", "brn_unix_sock_prefix": "/run/brn-", "stat_report_sha": "abc",
        "dogstatsd_port": 8125, "distribution": {"node": "node2", "syncer_hub_port": 9000, "placement_port": -5},
        "ephemeral_config_path": "/etc/fw", "support_oss_cluster": true, "generate_text_monitor": true,
        "connection_alarm_timeout_seconds": 2147483647, "main_heartbeat_limit": 0
    })");
    std::unique_ptr<GlobalConfig> cfg(loadJsonConfig(root));
    ASSERT_NE(nullptr, cfg);
    EXPECT_TRUE(log.contains("using dogstatsd with port : 8125"));
    EXPECT_EQ("/var/log/fw.log", cfg->log_file);
    EXPECT_EQ(7u, cfg->crdb_config_version);
    EXPECT_EQ((std::vector<uint32_t>{4, 2, 2147483647u}), cfg->crdt_ghost_replica_ids);
    EXPECT_TRUE(cfg->crdt_causal_consistency);
    EXPECT_FALSE(cfg->crdt_syncer_auto_oom_unlatch);
    EXPECT_TRUE(cfg->ccsLog);
    EXPECT_EQ((uint32_t)GRADUAL_ENABLED, cfg->gradul_full_sync_mode);
    EXPECT_EQ(0u, cfg->gradual_sync_max_shards_per_source);
    EXPECT_EQ(1u, cfg->gradual_src_mode);
    EXPECT_EQ(4294967295u, cfg->gradual_src_max_sources);
    EXPECT_EQ(30u, cfg->last_req_delta_timeout);
    EXPECT_EQ(2147483647u, cfg->bdb_uid.id0);
    EXPECT_TRUE(cfg->unhide_dst_conn);
    EXPECT_TRUE(cfg->try_rdb_restore);
    EXPECT_TRUE(cfg->numeric_as_counter);
    EXPECT_EQ(INT64_MAX, cfg->max_bulk_len);
    EXPECT_FALSE(cfg->perform_flushdb_on_full_sync);
    EXPECT_TRUE(cfg->remove_tag_from_hash_and_index_name);
    EXPECT_STREQ("::1", cfg->dstAddrInfo.domain);
    EXPECT_STREQ("pw", cfg->dstAddrInfo.psw);
    EXPECT_TRUE(cfg->peerReplication);
    EXPECT_EQ("/run/ccs.sock", cfg->ccs_unix_sock_path);
    EXPECT_EQ("/run/brn-", cfg->brn_unix_sock_prefix);
    EXPECT_EQ("abc", cfg->stat_report_sha);
    EXPECT_EQ(8125u, cfg->dogstatsd_port);
    EXPECT_TRUE(cfg->distribution);
    EXPECT_EQ("node2", cfg->node);
    EXPECT_EQ(9000, cfg->syncer_hub_port);
    EXPECT_EQ(-5, cfg->placement_port);
    EXPECT_EQ("/etc/fw", cfg->config_path);
    EXPECT_TRUE(cfg->support_oss_cluster);
    EXPECT_TRUE(cfg->generate_text_monitor);
    EXPECT_EQ(2147483647u, cfg->connection_alarm_timeout_seconds);
    EXPECT_EQ(0u, cfg->main_heartbeat_limit);
    ASSERT_EQ(2u, cfg->sources.size());
    auto it = cfg->sources.begin();
    EXPECT_EQ(0u, it->first);
    EXPECT_STREQ("db.example", it->second->replication_tls_sni);
    ++it;
    EXPECT_EQ(9u, it->first);
    EXPECT_EQ(6u, it->second->compressionLevel);
}

TEST(JsonConfigRecord, WarningsAndQuietFallbacks) {
    struct Case {
        std::string name;
        std::string extra;
        std::string stderrHas;
        void (*check)(const GlobalConfig&);
    };
    const std::vector<Case> cases = {
        {"gradual missing", "", "",
         [](const GlobalConfig& c) { EXPECT_EQ((uint32_t)GRADUAL_AUTO, c.gradul_full_sync_mode); }},
        {"gradual disabled", "\"gradual\": \"DISABLED\"", "",
         [](const GlobalConfig& c) { EXPECT_EQ((uint32_t)GRADUAL_DISABLED, c.gradul_full_sync_mode); }},
        {"gradual a number", "\"gradual\": 1", "\"gradual\" - pls specify",
         [](const GlobalConfig& c) { EXPECT_EQ((uint32_t)GRADUAL_AUTO, c.gradul_full_sync_mode); }},
        {"gradual null counts as missing", "\"gradual\": null", "",
         [](const GlobalConfig& c) { EXPECT_EQ((uint32_t)GRADUAL_AUTO, c.gradul_full_sync_mode); }},
        {"gradual_src auto is not a word of it", "\"gradual_src\": \"auto\"", "\"gradual_src\" - pls specify",
         [](const GlobalConfig& c) { EXPECT_EQ(0u, c.gradual_src_mode); }},
        {"last_req_delta_timeout as a string", "\"last_req_delta_timeout\": \"30\"", "",
         [](const GlobalConfig& c) { EXPECT_EQ(60u, c.last_req_delta_timeout); }},
        {"last_req_delta_timeout negative", "\"last_req_delta_timeout\": -30", "",
         [](const GlobalConfig& c) { EXPECT_EQ(60u, c.last_req_delta_timeout); }},
        {"oom unlatch and use_ccs of another type", "\"crdt_syncer_auto_oom_unlatch\": 0, \"use_ccs\": \"yes\"", "",
         [](const GlobalConfig& c) {
             EXPECT_TRUE(c.crdt_syncer_auto_oom_unlatch);
             EXPECT_FALSE(c.ccsLog);
         }},
        {"stat_report_sha of another type", "\"stat_report_sha\": 5", "",
         [](const GlobalConfig& c) { EXPECT_EQ("", c.stat_report_sha); }},
        {"distribution a string", "\"distribution\": \"Main\"", "",
         [](const GlobalConfig& c) {
             EXPECT_FALSE(c.distribution);
             EXPECT_EQ("", c.node);
         }},
        {"distribution without ports", "\"distribution\": {\"node\": \"Main\"}", "",
         [](const GlobalConfig& c) {
             EXPECT_TRUE(c.distribution);
             EXPECT_EQ(-1, c.syncer_hub_port);
             EXPECT_EQ(-1, c.placement_port);
         }},
        {"dogstatsd_port 0", "\"dogstatsd_port\": 0", "",
         [](const GlobalConfig& c) { EXPECT_EQ(0u, c.dogstatsd_port); }},
        {"dogstatsd_port 65535 written as a float", "\"dogstatsd_port\": 65535.0", "",
         [](const GlobalConfig& c) { EXPECT_EQ(65535u, c.dogstatsd_port); }},
        {"heartbeat limit 0", "\"main_heartbeat_limit\": 0", "",
         [](const GlobalConfig& c) { EXPECT_EQ(0u, c.main_heartbeat_limit); }},
    };
    testsupport::CapturedLog log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        auto cfg = load(c.extra, &err);
        ASSERT_NE(nullptr, cfg);
        if (c.stderrHas.empty()) {
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find(c.stderrHas)) << err;
            EXPECT_NE('\n', err.back()) << "the warning has no newline: " << err;
        }
        c.check(*cfg);
    }
}

TEST(JsonConfigRecord, DestinationFlagsFallBackAndLengthsNeverWrap) {
    testsupport::CapturedLog log;
    Json::Value root = parse(R"({
        "destination": {"db_uid": 3, "url": "redis://127.0.0.1:7001", "is_proxy": "true", "use_restore": 1,
                        "numeric_as_counter": null, "max_bulk_len": 9223372036854775808,
                        "perform_flush_on_full_sync": 0, "remove_tag_from_hash_and_index_name": "yes"},
        "sources": [{"uid": 1, "url": "redis://127.0.0.1:7002"}]})");
    std::unique_ptr<GlobalConfig> cfg(loadJsonConfig(root));
    ASSERT_NE(nullptr, cfg);
    EXPECT_FALSE(cfg->unhide_dst_conn);
    EXPECT_FALSE(cfg->try_rdb_restore);
    EXPECT_FALSE(cfg->numeric_as_counter);
    EXPECT_EQ(0, cfg->max_bulk_len);  // beyond the signed field: not wrapped to a negative length
    EXPECT_TRUE(cfg->perform_flushdb_on_full_sync);
    EXPECT_FALSE(cfg->remove_tag_from_hash_and_index_name);

    for (const char* len : {"-1", "1.5", "\"5\""}) {
        Json::Value r = parse(std::string("{") + kMinimal + "}");
        r["destination"]["max_bulk_len"] = parse(std::string("[") + len + "]")[0];
        std::unique_ptr<GlobalConfig> c(loadJsonConfig(r));
        ASSERT_NE(nullptr, c) << len;
        EXPECT_EQ(0, c->max_bulk_len) << len;
    }
}

TEST(JsonConfigRecord, SourceTlsSettings) {
    testsupport::CapturedLog log;
    // "encryption" other than true leaves TLS off even with an "ssl" object, which is then not read.
    Json::Value root = parse(R"({
        "destination": {"db_uid": 3, "url": "redis://127.0.0.1:7001"},
        "sources": [{"uid": 1, "url": "redis://127.0.0.1:7002", "encryption": "true", "ssl": 5},
                    {"uid": 2, "url": "redis://127.0.0.1:7003", "encryption": true},
                    {"uid": 3, "url": "redis://127.0.0.1:7004", "replication_tls_sni": 12}]})");
    std::unique_ptr<GlobalConfig> cfg(loadJsonConfig(root));
    ASSERT_NE(nullptr, cfg);
    for (uint32_t uid : {1u, 2u, 3u}) {
        EXPECT_EQ(nullptr, cfg->sources.at(uid)->pems) << uid;
        EXPECT_STREQ("", cfg->sources.at(uid)->replication_tls_sni) << uid;
    }
    EXPECT_TRUE(cfg->sslContexts.empty());

    // A server name longer than 298 characters is cut there.
    const std::string longName(400, 's');
    Json::Value r = parse(std::string("{") + kMinimal + "}");
    r["sources"][0]["replication_tls_sni"] = longName;
    cfg.reset(loadJsonConfig(r));
    ASSERT_NE(nullptr, cfg);
    EXPECT_EQ(longName.substr(0, 298), cfg->sources.at(1)->replication_tls_sni);
}

TEST(JsonConfigRecord, HostileDocumentsAreRefusedNotThrown) {
    // Every value of the wrong type in every place a reader looks; none may escape as an exception.
    const std::vector<std::string> docs = {
        "null", "[]", "7", "\"text\"", "true",
        R"({"destination": [], "sources": []})",
        R"({"destination": {"db_uid": [], "url": {}}, "sources": 1})",
        R"({"destination": {"db_uid": 1.5, "url": "redis://h:1"}, "sources": []})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"}, "sources": [[], null, 5]})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"},
            "sources": [{"uid": 1e40, "compression": "x", "url": "redis://h:1"}]})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"},
            "sources": [{"uid": 1, "url": ["redis://h:1"], "encryption": true, "ssl": []}]})",
        R"({"log_file": {}, "destination": {"db_uid": 3, "url": "redis://h:1"}, "sources": []})",
        R"({"crdt_ghost_replica_ids": {"a": 1}, "destination": {}, "sources": []})",
        R"({"crdt_ghost_replica_ids": [1e20], "destination": {}, "sources": []})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"}, "sources": @SRC@, "distribution": {"node": []}})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"}, "sources": @SRC@,
            "distribution": {"node": "n", "syncer_hub_port": 3000000000}})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"}, "sources": @SRC@, "dogstatsd_port": 1e300})",
        R"({"destination": {"db_uid": 3, "url": "redis://h:1"}, "sources": @SRC@,
            "main_heartbeat_limit": 4294967296})",
    };
    testsupport::CapturedLog log;
    for (std::string d : docs) {
        replace_all(&d, "@SRC@", "[{\"uid\": 1, \"url\": \"redis://h:2\"}]");
        Json::Value root = parse(d);
        ::testing::internal::CaptureStderr();
        GlobalConfig* cfg = loadJsonConfig(root, JSON_CONFIG_RELOAD);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nullptr, cfg) << d;
        delete cfg;
    }
}

TEST(JsonConfigRecord, ReadingAFileInProcess) {
    brontel_log* savedLog = g_log;
    testsupport::TempDir dir("fwjson");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.write("ok.json", "// a comment\n{\"log_level\": \"warn\", " + std::string(kMinimal) + "}"));
    ASSERT_TRUE(dir.write("deep.json", std::string(5000, '[') + std::string(5000, ']')));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, loadConfigFile(dir.file("missing.json").c_str()));
    EXPECT_EQ(dir.file("missing.json"), configFilePath);
    EXPECT_EQ(1, loadConfigFile(dir.file("deep.json").c_str()));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Failed to parse configuration\ncannot open '" + dir.file("missing.json")))
        << err;
    EXPECT_NE(std::string::npos, err.find("Failed to parse configuration\n", err.find("missing.json"))) << err;
    EXPECT_EQ(nullptr, GlobalCTX::st_config);
    EXPECT_EQ(savedLog, g_log);

    ASSERT_EQ(0, loadConfigFile(dir.file("ok.json").c_str()));
    ASSERT_NE(nullptr, GlobalCTX::st_config);
    EXPECT_EQ(dir.file("ok.json"), configFilePath);
    ASSERT_NE(savedLog, g_log);
    EXPECT_EQ(LVL_WARN, g_log->level);
    EXPECT_EQ(LOG_KIND_STDERR, g_log->kind);
    EXPECT_EQ("ferrowd", g_log->ident);
    EXPECT_EQ(1u, GlobalCTX::totalSources());
    delete g_log;
    g_log = savedLog;
    delete GlobalCTX::st_config;
    GlobalCTX::st_config = nullptr;
}

}  // namespace
