// The JSON configuration file of one end-to-end run, built key by key: named setters for what the
// scenarios set (destination, sources, store access, log, metrics, full-synchronisation pacing),
// set()/setDestination() for any other key, json() for the text FerrowdProcess::startWithConfig
// writes. A plain value used by one test thread.
#pragma once

#include <json/value.h>

#include <string>

namespace testsupport {

class FerrowdConfig {
public:
    FerrowdConfig();

    // "redis://127.0.0.1:<port>", with ":<password>@" (percent-encoded) when one is given.
    static std::string redisUrl(const std::string& host, int port, const std::string& password = "");

    // "destination": "url" and "db_uid".
    FerrowdConfig& destination(const std::string& url, int dbUid);
    // Appends an element to "sources".
    FerrowdConfig& addSource(int uid, const std::string& url, int compression = 0);
    FerrowdConfig& clearSources();

    FerrowdConfig& useCcs(bool on);                               // "use_ccs"
    FerrowdConfig& ccsUnixSocket(const std::string& path);        // "ccs_unix_sock_path"
    FerrowdConfig& configPath(const std::string& dir);            // "ephemeral_config_path"
    FerrowdConfig& logFile(const std::string& path);              // "log_file"
    FerrowdConfig& logLevel(const std::string& level);            // "log_level"
    FerrowdConfig& dogstatsdPort(int port);                       // "dogstatsd_port"
    FerrowdConfig& statReportSha(const std::string& sha);         // "stat_report_sha"
    FerrowdConfig& gradual(const std::string& mode);              // "gradual"
    FerrowdConfig& supportOssCluster(bool on);                    // "support_oss_cluster"
    FerrowdConfig& brnUnixSocketPrefix(const std::string& prefix);  // "brn_unix_sock_prefix"

    // Any top-level or destination key; a null value removes the key.
    FerrowdConfig& set(const std::string& key, const Json::Value& value);
    FerrowdConfig& setDestination(const std::string& key, const Json::Value& value);

    const Json::Value& root() const { return mRoot; }
    // The document as indented JSON text.
    std::string json() const;

private:
    Json::Value mRoot;
};

}  // namespace testsupport
