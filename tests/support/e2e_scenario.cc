#include "tests/support/e2e_scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace testsupport {

namespace {

// A fresh store password for each scenario, so no test relies on a built-in one.
std::string randomPassword() {
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string pw;
    for (int i = 0; i < 24; ++i) pw += hex[rd() % 16];
    return pw;
}

// A data server: DEBUG on (the checker compares digests), its role shown with its log tail.
RedisServer::Options dataServer(RedisServer::Options o, const std::string& name) {
    o.enableDebugCommand = true;
    if (o.name.empty()) o.name = name;
    return o;
}

// A source starts a full synchronisation at once instead of waiting for more replicas to join
// (the server's default delay is 5 seconds); a scenario's own lines come after and may override.
RedisServer::Options sourceOptions(RedisServer::Options o, int index) {
    o.extraConfig.insert(o.extraConfig.begin(), "repl-diskless-sync-delay 0");
    return dataServer(std::move(o), "source " + std::to_string(index + 1));
}

RedisServer::Options storeOptions(const std::string& password) {
    RedisServer::Options o;
    o.tcp = false;
    o.unixSocket = true;
    o.password = password;
    o.name = "store";
    return o;
}

}  // namespace

E2eScenario::E2eScenario() : E2eScenario(Options()) {}

E2eScenario::E2eScenario(Options options)
    : mOptions(std::move(options)),
      mDir("fwe2e"),
      mStorePassword(randomPassword()),
      mStore(storeOptions(mStorePassword)),
      mDestination(dataServer(mOptions.destination, "destination")) {
    for (int i = 0; i < mOptions.sources; ++i)
        mSources.push_back(std::make_unique<RedisServer>(sourceOptions(mOptions.source, i)));
    mFerrowd.watchLogFile(logPath());
}

E2eScenario::~E2eScenario() {
    mFerrowd.kill();
    std::string log;
    if (::testing::Test::HasFailure() && readFile(logPath(), &log)) {
        fprintf(stderr, "--- ferrowd log %s (tail):\n%s--- end of ferrowd log\n", logPath().c_str(),
                ferrowdLogTail().c_str());
    }
}

bool E2eScenario::start() {
    if (!mDir.ok() || !mDir.write("ccs-auth.conf", "requirepass " + mStorePassword + "\n")) {
        fprintf(stderr, "E2eScenario: cannot write ccs-auth.conf\n");
        return false;
    }
    if (!mStore.start()) return false;
    for (auto& s : mSources)
        if (!s->start()) return false;
    if (!mDestination.start()) return false;
    if (!mDogstatsd.start()) {
        fprintf(stderr, "E2eScenario: no UDP listener\n");
        return false;
    }
    return true;
}

StoreRows E2eScenario::rows() const {
    StoreRows r;
    r.dbUid = mOptions.dbUid;
    return r;
}

FerrowdConfig E2eScenario::config() const {
    FerrowdConfig cfg;
    cfg.destination(FerrowdConfig::redisUrl(mDestination.host(), mDestination.port(), mDestination.password()),
                    mOptions.dbUid);
    for (size_t i = 0; i < mSources.size(); ++i) {
        const RedisServer& s = *mSources[i];
        cfg.addSource(static_cast<int>(i) + 1, FerrowdConfig::redisUrl(s.host(), s.port(), s.password()));
    }
    cfg.useCcs(true)
        .ccsUnixSocket(mStore.unixPath())
        .configPath(configDir())
        .logFile(logPath())
        .logLevel(mOptions.logLevel)
        .dogstatsdPort(mDogstatsd.port())
        // Proxy sockets are looked for in the scenario's own directory, never in a shared one.
        .brnUnixSocketPrefix(mDir.file("brn-"));
    return cfg;
}

bool E2eScenario::startFerrowd(const FerrowdConfig& cfg, const std::vector<std::string>& extraArgs) {
    return mFerrowd.startWithConfig(cfg.json(), extraArgs);
}

std::string E2eScenario::ferrowdLogTail(size_t lines) const { return fileTail(logPath(), lines); }

}  // namespace testsupport
