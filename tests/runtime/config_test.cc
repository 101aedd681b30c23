// Start-up from the command line: the ferrowd binary run as a process against a table of command
// lines (exit code and message), and the configuration record built by parseOptions in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/parse_options.h"
#include "runtime/startup_switches.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const char* const kUsage =
    "Options:\n"
    "-d <destination-url>\n"
    "-s <uid:compression-level:source-url>\n"
    "-b <BDB uid>\n"
    "-p <sockets path>\n"
    "-O <log file name(full path)>\n"
    "-L <debug level 'crit', 'error', 'warn', 'info' or 'debug' (default is 'warn')>\n"
    "-C if exists write to CCS\n"
    "-c <no of connection to dst used per RDB-sync, default = 2>\n"
    "-m <len> maximum bulk length to allow when composing a RESTORE payload\n"
    "-U unhide dst connection (to produce global stats)\n"
    "-G <Gradual full-sync mode auto/enabled/disabled default is auto>\n"
    "-R use restore commands while parsing rdb section (instead of type-specific commands)\n"
    "-N use H/INCRBY and H/INCRBYFLOAT instead of H/SET command when possible\n\n"
    "-F Do not perform flush on full sync\n\n"
    "-T remove tag from hash keys\n\n"
    "--ephemeral_config_path <path>  path of ephemeral configuration files (default: /etc/opt/norvane)\n"
    "--TESTING enable testing mode\n"
    "--COREDUMP enable coredump creation upon crash\n";

// Start-up has read every option once the main manager is about to be built; the run then goes
// on (restarting towards sources that do not answer) until the test stops it.
const char* const kReachedManager = "run new syncer";
// The first line of the running manager that level error still shows (its source does not answer).
const char* const kManagerRuns = "established of BaseSrcMngr:1 failed";
// The exit code recorded for a run that the test stopped after start-up.
constexpr int kRanManager = -2;

std::vector<std::string> base_args() {
    return {"-d", "redis://127.0.0.1:7001", "-s", "1:0:redis://127.0.0.1:7002", "-b", "5"};
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct RunResult {
    int code = -1;
    std::string out, err;
};

// Runs ferrowd until it ends, or until a line of the running manager (in its standard error or in
// `logFile`) shows that start-up is over; then the test stops it and the code is kRanManager.
RunResult run_ferrowd(const std::vector<std::string>& args, const std::string& logFile = "") {
    testsupport::FerrowdProcess p;
    RunResult r;
    EXPECT_TRUE(p.available()) << p.binary();
    if (!logFile.empty())
        p.watchLogFile(logFile);
    if (!p.start(args))
        return r;
    bool reached = false;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            reached = p.waitForLine(kReachedManager, 0ms) || p.waitForLine(kManagerRuns, 0ms);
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
    r.out = p.stdoutText();
    r.err = p.stderrText();
    return r;
}

struct CliCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string stderrHas;  // a text standard error must hold
    bool usage;             // the usage text on standard output
    std::string stderrLacks = "";
    bool warningOnly = false;  // the message is a warning: start-up goes on to the manager
};

TEST(StartupCli, CommandLineTable) {
    const std::string path3841(CONFIG_PATH_MAX, 'p');
    const std::string path3842(CONFIG_PATH_MAX + 1, 'p');
    const std::string longUrlSpec = "1:0:redis://" + std::string(1100, 'h') + ":1";
    const std::vector<CliCase> cases = {
        {"no arguments", {}, 1, "\nDestination not specified\n", true},
        {"lone -f", {"-f"}, 1, "invalid option\n\n", true},
        {"unknown option", with(base_args(), {"-x"}), 1, "invalid option\n\n", true},
        {"missing option argument", {"-d"}, 1, "invalid option\n\n", true},
        {"valid command line", base_args(), kRanManager, kReachedManager, false},
        {"config_path of 3841", with(base_args(), {"--config_path", path3841}), kRanManager, kReachedManager, false},
        {"config_path of 3842", with(base_args(), {"--config_path", path3842}), 23,
         "with 3842 chars, which is longer than max value (3996)\n", false},
        {"empty config_path", with(base_args(), {"--config_path", ""}), 1, "\nconfig path is empty!\n", true},
        {"no source", {"-d", "redis://127.0.0.1:1", "-b", "1"}, 1, "\nOne or more sources not specified\n", true},
        {"no bdb uid", {"-d", "redis://127.0.0.1:1", "-s", "1:0:redis://127.0.0.1:2"}, 1, "\nBDB uid not specified\n",
         true},
        {"duplicate source uids",
         with(base_args(), {"-s", "1:3:redis://127.0.0.1:9"}), 1,
         "problem with duplicate input src uids: '1:3:redis://127.0.0.1:9'\n", false},
        {"peer destination, redis source",
         {"-d", "peer://127.0.0.1:1", "-s", "1:0:redis://127.0.0.1:2", "-b", "1", "-v", "3"}, 1,
         "\nMixed master/slave and multi-master endpoints specified\n", true},
        {"redis destination, peer source",
         {"-d", "redis://127.0.0.1:1", "-s", "1:0:peer://127.0.0.1:2", "-b", "1", "-v", "3"}, 1,
         "\nMixed master/slave and multi-master endpoints specified\n", true},
        {"peer and redis sources",
         {"-d", "peer://127.0.0.1:1", "-s", "1:0:peer://127.0.0.1:2", "-s", "2:0:redis://127.0.0.1:3", "-b", "1", "-v",
          "3"},
         1, "\nMixed master/slave and multi-master endpoints specified\n", true},
        {"peer mode without -v", {"-d", "peer://127.0.0.1:1", "-s", "1:0:peer://127.0.0.1:2", "-b", "1"}, 1,
         "\ncrdb_config_version should be specified (value > 0), for peer replication\n", true},
        {"peer mode", {"-d", "peer://127.0.0.1:1", "-s", "1:0:peer://[::1]:2", "-b", "1", "-v", "1000000"},
         kRanManager, kReachedManager, false},
        {"second destination", with(base_args(), {"-d", "redis://127.0.0.1:3"}), 1,
         "only single destination can be specified\n", false},
        {"bad destination, password masked", {"-d", "redis://:hunter2@127.0.0.1"}, 1,
         "problem with input dst: 'redis://:****@127.0.0.1'\n", false, "hunter2"},
        {"bad source, password masked", {"-s", "1:0:redis://admin:hunter2@127.0.0.1"}, 1,
         "problem with input src: '1:0:redis://admin:****@127.0.0.1'\n", false, "hunter2"},
        {"source spec with two parts", {"-s", "1:redis://127.0.0.1:2"}, 1, "problem with input src: ", false},
        {"source uid with garbage", {"-s", "1x:0:redis://127.0.0.1:2"}, 1, "problem with input src: ", false},
        {"source uid out of range", {"-s", "4294967296:0:redis://127.0.0.1:2"}, 1, "problem with input src: ", false},
        {"source url too long", {"-s", longUrlSpec}, 1, "problem with input src: ", false},
        {"bdb uid 0", with(base_args(), {"-b", "0"}), 1, "problem with bdb uid: '0'\n", false},
        {"bdb uid negative", with(base_args(), {"-b", "-4"}), 1, "problem with bdb uid: '-4'\n", false},
        {"bdb uid with garbage", with(base_args(), {"-b", "5x"}), 1, "problem with bdb uid: '5x'\n", false},
        {"bdb uid above 32 bits", with(base_args(), {"-b", "2147483648"}), 1, "problem with bdb uid: ", false},
        {"-c 0", with(base_args(), {"-c", "0"}), 1, "problem with -c parameter(should be a positive number): '0'\n",
         false},
        {"-c 11", with(base_args(), {"-c", "11"}), 1, "problem with -c parameter(should be a positive number): '11'\n",
         false},
        {"-c 5x", with(base_args(), {"-c", "5x"}), 1, "problem with -c parameter", false},
        {"-c 10", with(base_args(), {"-c", "10"}), kRanManager, kReachedManager, false},
        {"-v 5x", with(base_args(), {"-v", "5x"}), 1, "problem with crdb_config_version (-v): '5x'\n", false},
        {"-v 1000001", with(base_args(), {"-v", "1000001"}), 1, "problem with crdb_config_version (-v): '1000001'\n",
         false},
        {"-v 0", with(base_args(), {"-v", "0"}), 1, "problem with crdb_config_version (-v): '0'\n", false},
        {"-m with garbage", with(base_args(), {"-m", "5x"}), 1, "problem with max bulk length (-m): '5x'\n", false},
        {"bad log level", with(base_args(), {"-L", "warning"}), kRanManager, "Invalid log level specified, resorting to 'error'",
         false, "", true},
        {"bad gradual mode", with(base_args(), {"-G", "sometimes"}), kRanManager,
         "Gradual full-sync mode, pls specify auto, enabled or disabled", false, "", true},
        {"file that cannot be read", {"-f", "/nonexistent/ferrowd.json", "--TESTING"}, 1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_ferrowd(c.args);
        EXPECT_EQ(c.code, r.code);
        EXPECT_NE(std::string::npos, r.err.find(c.stderrHas)) << r.err;
        if (!c.stderrLacks.empty()) {
            EXPECT_EQ(std::string::npos, r.err.find(c.stderrLacks)) << r.err;
        }
        if (c.usage) {
            EXPECT_EQ("Usage: " + testsupport::FerrowdProcess::defaultBinary() + " [options]\n" + kUsage, r.out);
        } else {
            EXPECT_EQ(std::string::npos, r.out.find("Usage:")) << r.out;
        }
        bool reaches = c.warningOnly || c.stderrHas == kReachedManager;
        EXPECT_EQ(reaches, r.code == kRanManager);
    }
}

TEST(StartupCli, StartLogLinesAndSwitches) {
    testsupport::TempDir dir("fwcfg");
    ASSERT_TRUE(dir.ok());
    const std::string logPath = dir.file("ferrowd.log");
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::string sockDir;  // expected directory of the socket paths
        bool toFile;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, "/tmp/", false},
        {"-p without slash", {"-p", "/run/fw"}, "/run/fw/", false},
        {"-p with slash", {"-p", "/run/fw/"}, "/run/fw/", false},
        {"empty -p keeps defaults", {"-p", ""}, "/tmp/", false},
        {"-O stderr", {"-O", "stderr"}, "/tmp/", false},
        {"-O empty", {"-O", ""}, "/tmp/", false},
        {"-O file and core dumps twice", {"-O", logPath, "--COREDUMP", "--COREDUMP"}, "/tmp/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(logPath.c_str());
        RunResult r = run_ferrowd(with(base_args(), c.extra), c.toFile ? logPath : "");
        EXPECT_EQ(kRanManager, r.code);
        std::string text = r.err;
        if (c.toFile) {
            ASSERT_TRUE(testsupport::readFile(logPath, &text));
            EXPECT_EQ(std::string::npos, r.err.find(kReachedManager));
            size_t first = text.find("core dump enabled successfully");
            ASSERT_NE(std::string::npos, first) << text;
            EXPECT_NE(std::string::npos, text.find("core dump enabled successfully", first + 1)) << text;
        }
        std::smatch m;
        EXPECT_TRUE(std::regex_search(text, m,
                                      std::regex("info   : \\[[0-9]+\\] \\(main\\.cc\\.[0-9]+\\) run:syncer_release_"
                                                 "info git revision: [0-9a-f]{40} build version: [^ \n]+ "
                                                 "distribution: [^ \n]+\n")))
            << text;
        size_t a = text.find("Creating Main SyncerMngr !!\n");
        size_t b = text.find("CCS UNIX socket path set to: " + c.sockDir + "vantrel-ccs.sock\n");
        size_t d = text.find("BRN UNIX socket prefix set to: " + c.sockDir + "vantrel-brontel-\n");
        size_t e = text.find(kReachedManager);
        ASSERT_NE(std::string::npos, a) << text;
        ASSERT_NE(std::string::npos, b) << text;
        ASSERT_NE(std::string::npos, d) << text;
        ASSERT_NE(std::string::npos, e) << text;
        EXPECT_LT(a, b);
        EXPECT_LT(b, d);
        EXPECT_LT(d, e);
    }

    // At level error the info lines are gone and the manager's errors stay.
    RunResult r = run_ferrowd(with(base_args(), {"-L", "error"}));
    EXPECT_EQ(kRanManager, r.code);
    EXPECT_EQ(std::string::npos, r.err.find("Creating Main SyncerMngr"));
    EXPECT_NE(std::string::npos, r.err.find(kManagerRuns));
}

// ---- the record built in-process ----------------------------------------------------------

class ParseOptions : public ::testing::Test {
protected:
    void SetUp() override { mSavedLog = g_log; }
    void TearDown() override {
        if (g_log != mSavedLog) {
            delete g_log;
            g_log = mSavedLog;
        }
        delete GlobalCTX::st_config;
        GlobalCTX::st_config = nullptr;
    }
    int parse(std::vector<std::string> args) {
        mArgs = std::move(args);
        mArgs.insert(mArgs.begin(), "ferrowd");
        mArgv.clear();
        for (auto& a : mArgs)
            mArgv.push_back(&a[0]);
        mArgv.push_back(nullptr);
        return parseOptions((int)mArgs.size(), mArgv.data());
    }
    int argc() const { return (int)mArgs.size(); }
    char** argv() { return mArgv.data(); }

    brontel_log* mSavedLog = nullptr;
    std::vector<std::string> mArgs;
    std::vector<char*> mArgv;
};

TEST_F(ParseOptions, DefaultsOfARecord) {
    ASSERT_EQ(0, parse(base_args()));
    const GlobalConfig* cfg = GlobalCTX::st_config;
    ASSERT_NE(nullptr, cfg);
    ASSERT_NE(nullptr, g_log);
    EXPECT_EQ(LVL_INFO, g_log->level);
    EXPECT_EQ(LOG_KIND_STDERR, g_log->kind);
    EXPECT_EQ("ferrowd", g_log->ident);
    EXPECT_EQ("redis://127.0.0.1:7001", cfg->dst_url);
    EXPECT_STREQ("127.0.0.1", cfg->dstAddrInfo.domain);
    EXPECT_EQ(7001, cfg->dstAddrInfo.port);
    EXPECT_STREQ("5", cfg->bdb_uid.str_rep);
    EXPECT_EQ(1u, cfg->bdb_uid.levels);
    EXPECT_EQ("/etc/opt/norvane", cfg->config_path);
    EXPECT_EQ("/tmp/vantrel-ccs.sock", cfg->ccs_unix_sock_path);
    EXPECT_EQ("/tmp/vantrel-brontel-", cfg->brn_unix_sock_prefix);
    EXPECT_EQ(2u, cfg->n_rdbDstSockets);
    EXPECT_EQ(0u, cfg->crdb_config_version);
    EXPECT_FALSE(cfg->ccsLog);
    EXPECT_FALSE(cfg->peerReplication);
    EXPECT_TRUE(cfg->perform_flushdb_on_full_sync);
    EXPECT_TRUE(cfg->crdt_syncer_auto_oom_unlatch);
    EXPECT_EQ((uint32_t)GRADUAL_AUTO, cfg->gradul_full_sync_mode);
    EXPECT_EQ(60u, cfg->last_req_delta_timeout);
    EXPECT_EQ(3333u, cfg->n_local_port);
    EXPECT_EQ(-1, cfg->syncer_hub_port);
    EXPECT_EQ(-1, cfg->placement_port);
    EXPECT_EQ(180u, cfg->main_heartbeat_limit);
    EXPECT_EQ(0, cfg->max_bulk_len);
    EXPECT_FALSE(cfg->key_prefix.has_value());
    EXPECT_EQ(nullptr, cfg->keyPrefixOrNull());
    EXPECT_EQ(0u, cfg->dogstatsd_port);
    ASSERT_EQ(1u, cfg->sources.size());
    const ServerAddrInfo& src = *cfg->sources.at(1);
    EXPECT_EQ(1u, src.uid);
    EXPECT_EQ(7002, src.port);
    EXPECT_EQ(1u, GlobalCTX::totalSources());
    EXPECT_EQ(nullptr, GlobalCTX::getDogstatsdContext());
}

TEST_F(ParseOptions, EveryOptionTakesEffect) {
    ASSERT_EQ(0, parse({"-d", "peer://:pw@127.0.0.1:7001", "-s", "7:4:peer://127.0.0.1:7002", "-s",
                        "3:0:peer://u:p%40@[::1]:7003 trailing", "-b", "2147483647", "-v", "1000000", "-c", "10", "-m",
                        "-9223372036854775808", "-a", "pre:", "-p", "/run/fw", "-L", "debug", "-G", "ENABLED", "-G",
                        "nonsense", "-C", "-R", "-U", "-F", "-T", "-E", "-N", "-J", "--config_path", "/etc/x",
                        "--TESTING"}));
    const GlobalConfig* cfg = GlobalCTX::st_config;
    ASSERT_NE(nullptr, cfg);
    EXPECT_EQ(LVL_DEBUG, g_log->level);
    EXPECT_STREQ("pw", cfg->dstAddrInfo.psw);
    EXPECT_TRUE(cfg->peerReplication);
    EXPECT_EQ(1000000u, cfg->crdb_config_version);
    EXPECT_EQ(2147483647u, cfg->bdb_uid.id0);
    EXPECT_EQ(10u, cfg->n_rdbDstSockets);
    EXPECT_EQ(INT64_MIN, cfg->max_bulk_len);
    EXPECT_STREQ("pre:", cfg->keyPrefixOrNull());
    EXPECT_EQ("/run/fw/vantrel-ccs.sock", cfg->ccs_unix_sock_path);
    EXPECT_EQ("/run/fw/vantrel-brontel-", cfg->brn_unix_sock_prefix);
    EXPECT_EQ((uint32_t)GRADUAL_ENABLED, cfg->gradul_full_sync_mode);
    EXPECT_TRUE(cfg->ccsLog);
    EXPECT_TRUE(cfg->try_rdb_restore);
    EXPECT_TRUE(cfg->unhide_dst_conn);
    EXPECT_FALSE(cfg->perform_flushdb_on_full_sync);
    EXPECT_TRUE(cfg->remove_tag_from_hash_and_index_name);
    EXPECT_TRUE(cfg->crdt_causal_consistency);
    EXPECT_TRUE(cfg->numeric_as_counter);
    EXPECT_TRUE(cfg->generate_text_monitor);
    EXPECT_EQ("/etc/x", cfg->config_path);
    // The parser itself leaves the two switches to start-up.
    EXPECT_FALSE(cfg->testing);
    EXPECT_EQ(3333u, cfg->n_local_port);
    ASSERT_EQ(2u, cfg->sources.size());
    auto it = cfg->sources.begin();
    EXPECT_EQ(3u, it->first);  // ascending uid order
    EXPECT_STREQ("::1", it->second->domain);
    EXPECT_STREQ("u", it->second->user);
    EXPECT_STREQ("p@", it->second->psw);
    EXPECT_EQ(0u, it->second->compressionLevel);
    ++it;
    EXPECT_EQ(7u, it->first);
    EXPECT_EQ(4u, it->second->compressionLevel);

    applyStartupSwitches(GlobalCTX::st_config, argc(), argv());
    EXPECT_TRUE(cfg->testing);
    EXPECT_EQ(3334u, cfg->n_local_port);
}

TEST_F(ParseOptions, GradualModeWordsAndRepeatedOptions) {
    struct Case {
        std::vector<std::string> extra;
        uint32_t mode;
    };
    const std::vector<Case> cases = {
        {{"-G", "AUTO"}, GRADUAL_AUTO},
        {{"-G", "Disabled"}, GRADUAL_DISABLED},
        {{"-G", "disabled", "-G", "enabled"}, GRADUAL_ENABLED},
        {{"-G", "disabled", "-G", "bogus"}, GRADUAL_DISABLED},
        {{"-G", "bogus"}, GRADUAL_AUTO},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, parse(with(base_args(), c.extra)));
        EXPECT_EQ(c.mode, GlobalCTX::st_config->gradul_full_sync_mode);
        delete g_log;
        g_log = mSavedLog;
    }
    ASSERT_EQ(0, parse(with(base_args(), {"-c", "3", "-c", "4", "-L", "bogus"})));
    EXPECT_EQ(4u, GlobalCTX::st_config->n_rdbDstSockets);
    EXPECT_EQ(LVL_ERROR, g_log->level);
}

TEST_F(ParseOptions, FailedFinalChecksLeaveNoRecord) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, parse({"-d", "redis://127.0.0.1:1"}));
    EXPECT_EQ(EXIT_CONFIG_PATH_TOO_LONG, parse(with(base_args(), {"--config_path", std::string(3842, 'x')})));
    ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("\nOne or more sources not specified\n"));
    EXPECT_EQ(nullptr, GlobalCTX::st_config);
    EXPECT_EQ(mSavedLog, g_log);
}

TEST(ConfigRecord, SourceSpecs) {
    struct Case {
        std::string spec;
        bool ok;
        uint32_t uid, level;
        std::string domain;
    };
    const std::vector<Case> cases = {
        {"1:0:redis://h:1", true, 1, 0, "h"},
        {"4294967295:9:redis://h:1", true, 4294967295u, 9, "h"},
        {"2:3:  redis://h:1 rest", true, 2, 3, "h"},
        {"2:3:redis://h", false, 0, 0, ""},
        {"2:redis://h:1", false, 0, 0, ""},
        {":0:redis://h:1", false, 0, 0, ""},
        {"-1:0:redis://h:1", false, 0, 0, ""},
        {"1:-1:redis://h:1", false, 0, 0, ""},
        {"1:0:", false, 0, 0, ""},
        {"1:0:redis://" + std::string(1010, 'h') + ":1", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        ServerAddrInfo a;
        EXPECT_EQ(c.ok ? 1 : 0, parseSourceSpec(&a, c.spec.c_str())) << c.spec;
        if (c.ok) {
            EXPECT_EQ(c.uid, a.uid) << c.spec;
            EXPECT_EQ(c.level, a.compressionLevel) << c.spec;
            EXPECT_EQ(c.domain, a.domain) << c.spec;
        }
    }
    ServerAddrInfo a;
    EXPECT_EQ(0, parseSourceSpec(&a, nullptr));
}

TEST(ConfigRecord, AddSourceAndValidate) {
    GlobalConfig cfg;
    EXPECT_STREQ("Destination not specified", validateConfig(&cfg));
    ASSERT_EQ(1, cfg.setDestination("peer://127.0.0.1:1"));
    EXPECT_EQ(0, cfg.setDestination("peer://127.0.0.1"));
    EXPECT_EQ("peer://127.0.0.1", cfg.dst_url);
    ASSERT_EQ(1, cfg.setDestination("peer://127.0.0.1:1"));
    EXPECT_STREQ("One or more sources not specified", validateConfig(&cfg));

    auto* s1 = new ServerAddrInfo();
    ASSERT_EQ(1, parseSourceSpec(s1, "4:0:peer://127.0.0.1:2"));
    EXPECT_EQ(1, addSrc(&cfg, s1));
    EXPECT_TRUE(cfg.peerReplication);
    ServerAddrInfo dup;
    ASSERT_EQ(1, parseSourceSpec(&dup, "4:1:redis://127.0.0.1:3"));
    EXPECT_EQ(-1, addSrc(&cfg, &dup));  // still ours
    EXPECT_EQ(s1, cfg.sources.at(4).get());

    // A source with TLS files and a duplicate uid is refused before its files are read.
    ServerAddrInfo tls;
    ASSERT_EQ(1, parseSourceSpec(&tls, "4:0:peer://127.0.0.1:4"));
    tls.pems = std::make_shared<SslConfig>("key.pem", "cert.pem", "ca.pem");
    EXPECT_EQ(-1, addSrc(&cfg, &tls));
    EXPECT_EQ(s1, cfg.sources.at(4).get());
    EXPECT_TRUE(cfg.sslContexts.empty());

    EXPECT_STREQ("BDB uid not specified", validateConfig(&cfg));
    ccs_uid_init(&cfg.bdb_uid, 1);
    cfg.config_path.clear();
    EXPECT_STREQ("config path is empty!", validateConfig(&cfg));
    cfg.config_path = "/etc/x";
    EXPECT_STREQ("crdb_config_version should be specified (value > 0), for peer replication", validateConfig(&cfg));
    cfg.crdb_config_version = 1;
    EXPECT_EQ(nullptr, validateConfig(&cfg));

    auto* s2 = new ServerAddrInfo();
    ASSERT_EQ(1, parseSourceSpec(s2, "5:0:redis://127.0.0.1:5"));
    EXPECT_EQ(1, addSrc(&cfg, s2));
    EXPECT_STREQ("Mixed master/slave and multi-master endpoints specified", validateConfig(&cfg));
    cfg.peerReplication = false;
    EXPECT_STREQ("Mixed master/slave and multi-master endpoints specified", validateConfig(&cfg));
}

TEST(ConfigRecord, DogstatsdContextFollowsThePort) {
    GlobalConfig* saved = GlobalCTX::st_config;
    GlobalConfig cfg;
    GlobalCTX::st_config = &cfg;
    EXPECT_EQ(nullptr, GlobalCTX::getDogstatsdContext());
    cfg.dogstatsd_port = 8125;
    DogstatsdContext* ctx = GlobalCTX::getDogstatsdContext();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(8125, ctx->port());
    EXPECT_EQ(ctx, GlobalCTX::getDogstatsdContext());
    EXPECT_EQ(0u, GlobalCTX::totalSources());
    GlobalCTX::st_config = saved;
    // Leave no context behind for other tests of this process.
    dogstatsd_destroy(GlobalCTX::st_dogstatsd);
    GlobalCTX::st_dogstatsd = nullptr;
}

}  // namespace
