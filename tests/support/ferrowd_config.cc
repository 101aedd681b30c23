/*
 * Builds a JSON configuration in memory through chained calls and renders it as text. The named
 * setters are shorthands that store one key at the top level or under "destination", while sources
 * collect in an array. Nothing is validated.
 */
#include "tests/support/ferrowd_config.h"

#include <json/writer.h>

#include <cstdio>

namespace testsupport {

// Both members exist from the start, so a configuration without sources still renders "sources" as
// an empty array.
FerrowdConfig::FerrowdConfig() : mRoot(Json::objectValue) {
    mRoot["destination"] = Json::Value(Json::objectValue);
    mRoot["sources"] = Json::Value(Json::arrayValue);
}

std::string FerrowdConfig::redisUrl(const std::string& host, int port, const std::string& password) {
    std::string url = "redis://";
    if (!password.empty()) {
        url += ':';
        // Unsigned matters for bytes above 0x7F: as a negative char they would be widened to eight
        // hex digits instead of two.
        for (unsigned char c : password) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == '~';
            if (plain) {
                url += static_cast<char>(c);
            } else {
                // Holds "%", two hex digits and the NUL.
                char hex[4];
                snprintf(hex, sizeof(hex), "%%%02X", c);
                url += hex;
            }
        }
        url += '@';
    }
    return url + host + ":" + std::to_string(port);
}

FerrowdConfig& FerrowdConfig::destination(const std::string& url, int dbUid) {
    setDestination("url", url);
    return setDestination("db_uid", dbUid);
}

// Appends without looking at the uid, so adding the same uid twice gives two entries.
FerrowdConfig& FerrowdConfig::addSource(int uid, const std::string& url, int compression) {
    Json::Value src(Json::objectValue);
    src["uid"] = uid;
    src["url"] = url;
    src["compression"] = compression;
    mRoot["sources"].append(src);
    return *this;
}

FerrowdConfig& FerrowdConfig::clearSources() {
    mRoot["sources"] = Json::Value(Json::arrayValue);
    return *this;
}

FerrowdConfig& FerrowdConfig::useCcs(bool on) { return set("use_ccs", on); }
FerrowdConfig& FerrowdConfig::ccsUnixSocket(const std::string& path) { return set("ccs_unix_sock_path", path); }
FerrowdConfig& FerrowdConfig::configPath(const std::string& dir) { return set("ephemeral_config_path", dir); }
FerrowdConfig& FerrowdConfig::logFile(const std::string& path) { return set("log_file", path); }
FerrowdConfig& FerrowdConfig::logLevel(const std::string& level) { return set("log_level", level); }
FerrowdConfig& FerrowdConfig::dogstatsdPort(int port) { return set("dogstatsd_port", port); }
FerrowdConfig& FerrowdConfig::statReportSha(const std::string& sha) { return set("stat_report_sha", sha); }
FerrowdConfig& FerrowdConfig::gradual(const std::string& mode) { return set("gradual", mode); }
FerrowdConfig& FerrowdConfig::supportOssCluster(bool on) { return set("support_oss_cluster", on); }
FerrowdConfig& FerrowdConfig::brnUnixSocketPrefix(const std::string& prefix) {
    return set("brn_unix_sock_prefix", prefix);
}

// A null value removes the key instead of writing a JSON null, which lets a test drop a setting
// made earlier; other values overwrite.
FerrowdConfig& FerrowdConfig::set(const std::string& key, const Json::Value& value) {
    if (value.isNull()) mRoot.removeMember(key);
    else mRoot[key] = value;
    return *this;
}

FerrowdConfig& FerrowdConfig::setDestination(const std::string& key, const Json::Value& value) {
    if (value.isNull()) mRoot["destination"].removeMember(key);
    else mRoot["destination"][key] = value;
    return *this;
}

std::string FerrowdConfig::json() const {
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    return Json::writeString(w, mRoot) + "\n";
}

}  // namespace testsupport
