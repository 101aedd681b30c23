// The world of one end-to-end scenario: source and destination redis-servers (DEBUG enabled, so
// their digests can be compared), the configuration store on a unix socket with a password, a
// configuration directory holding its "ccs-auth.conf", a UDP listener standing in for the
// DogStatsD agent, and the ferrowd process whose log file (in the scenario's directory) is
// watched. config() gives the JSON configuration that joins them, for the test to adjust before
// startFerrowd(). Everything stops when the object goes; when the test has failed, the tail of the
// ferrowd log is printed, and each server prints the tail of its own log as it stops. Driven by
// one test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ferrowd_config.h"
#include "tests/support/ferrowd_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/store_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_listener.h"

namespace testsupport {

class E2eScenario {
public:
    struct Options {
        int sources = 1;  // source uids are 1, 2, ...
        int dbUid = 1;
        // Launch options of each source and of the destination; "enable-debug-command yes" is
        // always added.
        RedisServer::Options source;
        RedisServer::Options destination;
        std::string logLevel = "debug";
    };

    E2eScenario();
    explicit E2eScenario(Options options);
    ~E2eScenario();
    E2eScenario(const E2eScenario&) = delete;
    E2eScenario& operator=(const E2eScenario&) = delete;

    // Writes "ccs-auth.conf", starts the store, the sources, the destination and the metrics
    // listener. False (with the reason on stderr) when one of them fails.
    bool start();

    RedisServer& source(int i = 0) { return *mSources.at(static_cast<size_t>(i)); }
    int sourceCount() const { return static_cast<int>(mSources.size()); }
    RedisServer& destination() { return mDestination; }
    RedisServer& store() { return mStore; }
    UdpListener& dogstatsd() { return mDogstatsd; }
    FerrowdProcess& ferrowd() { return mFerrowd; }

    const std::string& configDir() const { return mDir.path(); }
    std::string logPath() const { return mDir.file("ferrowd.log"); }
    const std::string& storePassword() const { return mStorePassword; }
    // Keys of this database's rows and alerts in the store.
    StoreRows rows() const;

    // The configuration of a replica-of run from every source into the destination, with the
    // store, the log file and level, the metrics port and a proxy socket prefix in configDir().
    FerrowdConfig config() const;
    // Starts ferrowd with `cfg` (written to its own directory) and extra command-line arguments.
    bool startFerrowd(const FerrowdConfig& cfg, const std::vector<std::string>& extraArgs = {});

    // The last `lines` lines of the ferrowd log file.
    std::string ferrowdLogTail(size_t lines = 60) const;

private:
    Options mOptions;
    TempDir mDir;  // configuration directory and log file
    std::string mStorePassword;
    RedisServer mStore;
    std::vector<std::unique_ptr<RedisServer>> mSources;
    RedisServer mDestination;
    UdpListener mDogstatsd;
    FerrowdProcess mFerrowd;  // declared last: ends before the servers stop
};

}  // namespace testsupport
