// libFuzzer target for the configuration file reader on arbitrary documents: the text is parsed as
// the file is (comments allowed) and the record is built in its reload form, which never ends the
// process. The reader either refuses or returns a record that passes the final checks. TLS file
// names are taken out first: loading files that the input names is not the reader's logic and
// could block on a device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include <json/reader.h>

#include "infra/log.h"
#include "runtime/config_file.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void drop_tls_files(Json::Value* root) {
    if (!root->isObject())
        return;
    if (!root->isMember("sources"))
        return;
    Json::Value& sources = (*root)["sources"];
    if (!sources.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < sources.size(); i++) {
        Json::Value& src = sources[i];
        if (src.isObject())
            src.removeMember("ssl");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static brontel_log* quiet = [] {
        auto* log = new brontel_log();
        log->level = LVL_REPORT;
        g_log = log;
        return log;
    }();
    (void)quiet;

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    Json::Value root;
    std::string errors;
    try {
        if (!Json::parseFromStream(builder, in, &root, &errors))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    drop_tls_files(&root);
    std::unique_ptr<GlobalConfig> cfg(loadJsonConfig(root, JSON_CONFIG_RELOAD));
    if (cfg != nullptr) {
        check(validateConfig(cfg.get()) == nullptr);
        check(!cfg->sources.empty() && cfg->bdb_uid.id0 > 0);
        check(cfg->sslContexts.empty());
    }
    return 0;
}
