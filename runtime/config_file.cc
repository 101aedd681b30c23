// Configuration from a JSON file; see config_file.h. The document comes from outside: jsoncpp
// throws on a type mismatch, so every value is tested for its type (and range) before it is read,
// and numbers never wrap into the unsigned fields.
#include "runtime/config_file.h"

#include <errno.h>
#include <json/reader.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/process_log.h"
#include "core/source_tls.h"
#include "core/url_text.h"

// Null until loadConfigFile runs. Afterwards it points into g_configFilePath, so it must be set
// again whenever that string is assigned.
const char* configFilePath = nullptr;

namespace {

// Longest server name taken from "replication_tls_sni"; longer texts are cut.
constexpr size_t TLS_SNI_MAX = 298;
// Inclusive: 6 is accepted, 7 is refused.
constexpr uint32_t COMPRESSION_MAX = 6;
// Exclusive: the highest port accepted is 65535, the largest value the 16-bit field can hold.
constexpr uint32_t DOGSTATSD_PORT_LIMIT = 65536;

std::string g_configFilePath;  // storage of configFilePath

// The member `key` of `obj` (an object), or null when it is missing or null.
const Json::Value* member(const Json::Value& obj, const char* key) {
    // find looks the key up without adding it, but throws when `obj` is neither an object nor
    // null, so callers test isObject first. Treating a JSON null as missing lets each caller
    // handle both with one null test.
    const Json::Value* v = obj.find(key, key + strlen(key));
    return v != nullptr && !v->isNull() ? v : nullptr;
}

// isInt also checks the range, so 3000000000 fails here instead of making asInt throw. A missing
// member fails too, which is why optional fields test for null before calling this.
bool is_int_at_least(const Json::Value* v, int lo) { return v != nullptr && v->isInt() && v->asInt() >= lo; }

// Loads the three TLS files of a source into a scratch context that is freed at once: a reload
// checks that the files are usable without keeping a context. False (logged) when one fails.
bool tls_files_loadable(uint32_t uid, const SslConfig& files) {
    // OpenSSL keeps its errors in a per-thread queue. Emptying it first makes sure that the reason
    // logged below comes from this load and not from an earlier call.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        BLOG_ERROR("source %u: cannot create a TLS context to check its files", uid);
        ERR_clear_error();
        return false;
    }
    // Null means that all three files loaded; otherwise the result names the kind of file that
    // failed. The lines below turn that name into the path for the log, taking the CA file when it
    // is neither of the other two.
    const char* failed = sslLoadFiles(ctx, files);
    if (failed != nullptr) {
        const std::string& file = strcmp(failed, "cert_file") == 0 ? files.cert_file
                                  : strcmp(failed, "keyfile") == 0 ? files.keyfile
                                                                   : files.caFile;
        char reason[256];
        ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
        BLOG_ERROR("source %u: error loading %s : %s (%s)", uid, failed, file.c_str(), reason);
    }
    // Errors left in the queue could be mistaken for the result of a later TLS call on this
    // thread. This has to come after the reason has been read.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return failed == nullptr;
}

// Builds one record from a document. Each refusal reports its message and yields null; the record
// under construction goes with the reader.
class JsonConfigReader {
public:
    // Keeps a reference to the document, not a copy, so `root` must outlive the reader.
    JsonConfigReader(const Json::Value& root, json_config_use_t use) : mRoot(root), mUse(use) {}

    GlobalConfig* read();

private:
    // "log" refusal: a warning in the log.
    GlobalConfig* refuseLog(const char* message) {
        // Returns null so that read() can report and leave in one statement. The bool helpers
        // ignore the result and return false themselves, which read() turns into null.
        BLOG_WARN("error in loadJsonConfig: %s\n", message);
        return nullptr;
    }
    // "stderr" refusal.
    GlobalConfig* refuseStderr(const std::string& message) {
        // Written as plain text, not as a format string, because the message can contain a URL
        // with percent signs.
        fputs(message.c_str(), stderr);
        fflush(stderr);
        return nullptr;
    }
    bool readDestination(const Json::Value& dst);
    bool readSources(const Json::Value& sources);
    bool readSource(const Json::Value& entry);
    bool addSource(std::unique_ptr<ServerAddrInfo> src, const std::string& url);
    bool readDistribution(const Json::Value& dist);

    const Json::Value& mRoot;
    const json_config_use_t mUse;
    std::unique_ptr<GlobalConfig> mCfg;

    // Destination values, stored into the record together after the metrics port.
    int mDbUid = 0;
    bool mIsProxy = false;
    bool mUseRestore = false;
    bool mNumericAsCounter = false;
    int64_t mMaxBulkLen = 0;
    std::string mDstUrl;
    bool mFlushOnFullSync = true;
    bool mRemoveTag = false;
};

// Puts the values into the reader's own fields, not into the record; read() stores them after the
// sources and the metrics port have been accepted. Only db_uid and url can cause a refusal, while
// the other members fall back to a default when they have the wrong type.
bool JsonConfigReader::readDestination(const Json::Value& dst) {
    const Json::Value* v = member(dst, "db_uid");
    if (!is_int_at_least(v, 1)) {
        refuseLog("json config file error: destination->db_uid is obligatory and should be a positive greater\n");
        return false;
    }
    mDbUid = v->asInt();
    v = member(dst, "is_proxy");
    mIsProxy = v != nullptr && v->isBool() && v->asBool();
    v = member(dst, "use_restore");
    mUseRestore = v != nullptr && v->isBool() && v->asBool();
    v = member(dst, "numeric_as_counter");
    mNumericAsCounter = v != nullptr && v->isBool() && v->asBool();
    // The field is signed: a length beyond its range falls back like any other unusable value.
    v = member(dst, "max_bulk_len");
    // For example 9223372036854775807 is kept, while 9223372036854775808 and -1 both give 0. The
    // range test must come before the cast, which would turn the larger value negative.
    mMaxBulkLen = v != nullptr && v->isUInt64() && v->asUInt64() <= (uint64_t)INT64_MAX ? (int64_t)v->asUInt64() : 0;
    v = member(dst, "url");
    if (v == nullptr || !v->isString()) {
        refuseLog("json config file error: destination->url is obligatory and should be a (valid url) string\n");
        return false;
    }
    mDstUrl = v->asString();
    v = member(dst, "perform_flush_on_full_sync");
    // Unlike the flags around it this one defaults to true: a missing or non-boolean value leaves
    // the flush on, and only an explicit false turns it off.
    mFlushOnFullSync = v == nullptr || !v->isBool() || v->asBool();
    v = member(dst, "remove_tag_from_hash_and_index_name");
    mRemoveTag = v != nullptr && v->isBool() && v->asBool();
    return true;
}

// Stops at the first entry refused. An empty array passes here and is refused later by
// validateConfig, which wants at least one source.
bool JsonConfigReader::readSources(const Json::Value& sources) {
    for (Json::ArrayIndex i = 0; i < sources.size(); i++) {
        if (!readSource(sources[i]))
            return false;
    }
    return true;
}

bool JsonConfigReader::readSource(const Json::Value& entry) {
    if (!entry.isObject()) {
        refuseStderr("json config file error: any entry in sources field should be an object\n");
        return false;
    }
    const Json::Value* v = member(entry, "uid");
    // A missing uid or one of another type becomes -1 and so meets the same refusal as a negative
    // one. Zero is a valid source uid, unlike the destination's db_uid, which starts at 1.
    int uid = v != nullptr && v->isInt() ? v->asInt() : -1;
    v = member(entry, "compression");
    // A value that is not an integer counts as 0, so "3" in quotes gives 0, whereas the number 7
    // is refused below.
    int compression = v != nullptr && v->isInt() ? v->asInt() : 0;
    v = member(entry, "url");
    bool hasUrl = v != nullptr && v->isString();
    std::string url = hasUrl ? v->asString() : std::string();
    if (uid < 0) {
        refuseStderr("json config file error: a source entry should have a non-negative integer field\n");
        return false;
    }
    // Compared as signed integers, before the cast to unsigned further down, so that a negative
    // level is refused and not turned into a huge one.
    if (compression < 0 || compression > (int)COMPRESSION_MAX) {
        refuseStderr(
            "json config file error: the compression field of a source  should have a value between 0 and 6\n");
        return false;
    }
    if (!hasUrl) {
        refuseStderr("json config file error: a source entry should have a url field\n");
        return false;
    }
    // The URL may carry a password. Messages from here on use this masked text, and only parseUrl
    // gets the real one.
    const std::string maskedUrl = url_mask_password(url.c_str());

    std::shared_ptr<const SslConfig> pems;
    v = member(entry, "encryption");
    if (v != nullptr && v->isBool() && v->asBool()) {
        const Json::Value* ssl = member(entry, "ssl");
        if (ssl != nullptr && !ssl->isObject()) {
            refuseStderr("json config file error: the 'ssl' field should be an object\n");
            return false;
        }
        if (ssl != nullptr) {
            const Json::Value* key = member(*ssl, "client_key");
            const Json::Value* cert = member(*ssl, "client_cert");
            const Json::Value* ca = member(*ssl, "server_cert");
            // The three paths are required together: one missing or of another type refuses the
            // source. asCString below relies on this test, as it throws on a value that is not a
            // string.
            if (key == nullptr || !key->isString() || cert == nullptr || !cert->isString() || ca == nullptr ||
                !ca->isString()) {
                refuseStderr(
                    "json config file error: ssl object should have a string values (full valid accessible path) for "
                    "fields: 'client_key', 'client_cert' and 'server_cert'" +
                    maskedUrl + "'\n");
                return false;
            }
            // Held by a shared pointer to const because copies of the source's address share this
            // one record instead of duplicating it.
            pems = std::make_shared<SslConfig>(key->asCString(), cert->asCString(), ca->asCString());
        }
    }

    auto src = std::make_unique<ServerAddrInfo>();
    // Both casts keep their value, since negative numbers were refused above.
    src->uid = (uint32_t)uid;
    src->compressionLevel = (uint32_t)compression;
    src->pems = pems;
    v = member(entry, "replication_tls_sni");
    if (v != nullptr && v->isString()) {
        std::string sni = v->asString().substr(0, TLS_SNI_MAX);
        snprintf(src->replication_tls_sni, sizeof(src->replication_tls_sni), "%s", sni.c_str());
    }
    // Must run before the source is added: addSrc asks isPeer() to decide whether the whole record
    // uses peer replication.
    if (src->parseUrl(url.c_str()) != 1) {
        refuseStderr("json config file error: cannot parse source url '" + maskedUrl + "'\n");
        return false;
    }
    return addSource(std::move(src), maskedUrl);
}

// At start-up addSrc makes the source's TLS context. A reload keeps no context: the files are
// test-loaded and the source is added without them, then given its file record back.
bool JsonConfigReader::addSource(std::unique_ptr<ServerAddrInfo> src, const std::string& maskedUrl) {
    const uint32_t uid = src->uid;
    std::shared_ptr<const SslConfig> pems;
    if (mUse == JSON_CONFIG_RELOAD && src->pems != nullptr) {
        // A uid already present skips the file test, since addSrc refuses the source anyway; the
        // user then sees the duplicate reported and not a complaint about its files.
        if (mCfg->sources.count(uid) == 0 && !tls_files_loadable(uid, *src->pems))
            return false;
        // With the file record taken away, addSrc sees a source without TLS and does not try to
        // make a context. The local pointer keeps the record alive until it is put back.
        pems = std::move(src->pems);
        src->pems.reset();
    }
    // addSrc takes ownership only when it returns 1. After any other result `src` still owns the
    // object and frees it on return; after success it must let go at once, or the object would be
    // deleted twice.
    if (addSrc(mCfg.get(), src.get()) != 1) {
        refuseStderr("json config file error: duplicated source uid ( " + std::to_string(uid) +
                     "), second one is with url='" + maskedUrl + "'\n");
        return false;
    }
    ServerAddrInfo* added = src.release();  // owned by the record now
    if (pems != nullptr)
        added->pems = std::move(pems);
    return true;
}

// Only the node name is required; a port that is missing keeps the value the record was created
// with. Fields set before a refusal do no harm, because read() then discards the whole record.
bool JsonConfigReader::readDistribution(const Json::Value& dist) {
    const Json::Value* v = member(dist, "node");
    if (v == nullptr || !v->isString()) {
        refuseLog("json config file error: distribution.node should be string value\n");
        return false;
    }
    mCfg->node = v->asString();
    mCfg->distribution = true;
    v = member(dist, "syncer_hub_port");
    if (v != nullptr && !v->isInt()) {
        refuseLog("json config file error: distribution.syncer_hub_port should be integer value\n");
        return false;
    }
    if (v != nullptr)
        mCfg->syncer_hub_port = v->asInt();
    v = member(dist, "placement_port");
    if (v != nullptr && !v->isInt()) {
        refuseLog("json config file error: distribution.placement_port should be integer value\n");
        return false;
    }
    if (v != nullptr)
        mCfg->placement_port = v->asInt();
    return true;
}

// Goes through the document from top to bottom and stops at the first refusal. The record belongs
// to mCfg until the last line, so an early return needs no clean-up. The sources are added to the
// record as they are read, so it has to exist before readSources is called.
GlobalConfig* JsonConfigReader::read() {
    if (!mRoot.isObject())
        return refuseStderr("json config file error: the configuration should be a JSON object\n");
    mCfg = std::make_unique<GlobalConfig>();
    GlobalConfig* cfg = mCfg.get();
    const Json::Value* v;

    v = member(mRoot, "log_file");
    if (v != nullptr && !v->isString())
        return refuseLog("json config file error: log_file should be a string\n");
    if (v != nullptr)
        cfg->log_file = v->asString();

    v = member(mRoot, "crdb_config_version");
    // A missing version is accepted at this point. validateConfig later demands one if the sources
    // use peer replication.
    if (v != nullptr && !is_int_at_least(v, 1))
        return refuseLog("json config file error: crdb_config_version should be non negative number\n");
    if (v != nullptr)
        cfg->crdb_config_version = (uint32_t)v->asInt();

    v = member(mRoot, "crdt_ghost_replica_ids");
    if (v != nullptr && !v->isArray())
        return refuseLog("json config file error: crdt_ghost_replica_ids should be an array\n");
    if (v != nullptr) {
        for (Json::ArrayIndex i = 0; i < v->size(); i++) {
            const Json::Value& id = (*v)[i];
            // Replica ids are unsigned: a negative one is refused rather than wrapped.
            if (!id.isInt() || id.asInt() < 0)
                return refuseStderr(
                    "json config file error: any entry in crdt_ghost_replica_ids field should be integer\n");
            cfg->crdt_ghost_replica_ids.push_back((uint32_t)id.asInt());
        }
    }

    v = member(mRoot, "crdt_causal_consistency");
    if (v != nullptr && !v->isBool())
        return refuseStderr("json config file error: crdt_causal_consistency should be boolean value\n");
    cfg->crdt_causal_consistency = v != nullptr && v->asBool();

    v = member(mRoot, "crdt_syncer_auto_oom_unlatch");
    // On by default: only an explicit false disables it. use_ccs below works the other way and
    // needs an explicit true.
    bool autoOomUnlatch = v == nullptr || !v->isBool() || v->asBool();
    v = member(mRoot, "use_ccs");
    bool useCcs = v != nullptr && v->isBool() && v->asBool();

    uint32_t gradual = GRADUAL_AUTO;
    v = member(mRoot, "gradual");
    if (v != nullptr) {
        // A value that is not a string becomes a word that matches none of the choices, so it gets
        // the same message as a misspelt one.
        const char* word = v->isString() ? v->asCString() : "";
        if (strcasecmp(word, "auto") == 0) {
            gradual = GRADUAL_AUTO;
        } else if (strcasecmp(word, "enabled") == 0) {
            gradual = GRADUAL_ENABLED;
        } else if (strcasecmp(word, "disabled") == 0) {
            gradual = GRADUAL_DISABLED;
        } else {
            // Not a refusal: the message is printed and loading goes on with the automatic mode
            // set above.
            fputs("json config file error: \"gradual\" - pls specify 'auto', 'enabled' or 'disabled'", stderr);
            fflush(stderr);
        }
    }

    uint32_t maxShardsPerSource = 1;
    v = member(mRoot, "gradual_sync_max_shards_per_source");
    // The type is strict here: a negative number, a fraction or a string refuses the
    // configuration, and only a missing value gives the default of 1.
    if (v != nullptr && !v->isUInt())
        return refuseLog("json config file error: gradual_sync_max_shards_per_source should be a positive greater\n");
    if (v != nullptr)
        maxShardsPerSource = v->asUInt();

    uint32_t gradualSrc = 0;
    v = member(mRoot, "gradual_src");
    if (v != nullptr) {
        const char* word = v->isString() ? v->asCString() : "";
        if (strcasecmp(word, "enabled") == 0) {
            gradualSrc = 1;
        } else if (strcasecmp(word, "disabled") != 0) {
            // As with "gradual", an unknown word is reported but does not stop the load; the mode
            // stays 0, the same as "disabled".
            fputs("json config file error: \"gradual_src\" - pls specify 'enabled' or 'disabled'", stderr);
            fflush(stderr);
        }
    }

    uint32_t maxSources = 1;
    v = member(mRoot, "gradual_src_max_sources");
    if (v != nullptr && !v->isUInt())
        return refuseLog("json config file error: gradual_src_max_sources should be a positive greater\n");
    if (v != nullptr)
        maxSources = v->asUInt();

    // Of another type (a negative number included) it counts as missing.
    uint32_t lastReqDeltaTimeout = 60;
    v = member(mRoot, "last_req_delta_timeout");
    // For example 30 is taken as it is, -5 gives the default of 60, and 0 refuses the
    // configuration.
    if (v != nullptr && v->isUInt()) {
        if (v->asUInt() == 0)
            return refuseLog(
                "json config file error: last_req_delta_timeout is obligatory and should be a positive greater\n");
        lastReqDeltaTimeout = v->asUInt();
    }

    v = member(mRoot, "destination");
    if (v == nullptr || !v->isObject())
        return refuseLog("json config file error: destination field is obligatory and should be an object\n");
    // The helper has already reported the reason, so nothing is added here; the same holds for the
    // sources and the distribution.
    if (!readDestination(*v))
        return nullptr;

    v = member(mRoot, "sources");
    if (v == nullptr || !v->isArray())
        return refuseStderr("json config file error: sources field is obligatory and should be an array\n");
    if (!readSources(*v))
        return nullptr;

    v = member(mRoot, "ccs_unix_sock_path");
    if (v != nullptr && !v->isString())
        return refuseLog("json config file error: ccs unix path should be a string\n");
    cfg->ccs_unix_sock_path = v != nullptr ? v->asString() : DEFAULT_CCS_UNIX_SOCK_PATH;

    v = member(mRoot, "brn_unix_sock_prefix");
    if (v != nullptr && !v->isString())
        return refuseLog("json config file error: brn unix prefix should be a string\n");
    cfg->brn_unix_sock_prefix = v != nullptr ? v->asString() : DEFAULT_BRN_UNIX_SOCK_PREFIX;

    v = member(mRoot, "stat_report_sha");
    // Optional, and a value of another type is ignored without a message.
    if (v != nullptr && v->isString())
        cfg->stat_report_sha = v->asString();

    v = member(mRoot, "dogstatsd_port");
    // The limit is tested before the cast to 16 bits: 65536 would wrap to 0, which means disabled,
    // and the metrics would be off without any error.
    if (v != nullptr && !(v->isUInt() && v->asUInt() < DOGSTATSD_PORT_LIMIT))
        return refuseLog("json config file error: dogstatsd_port should be unsigned integer lower then 65536\n");
    cfg->dogstatsd_port = v != nullptr ? (uint16_t)v->asUInt() : 0;
    if (cfg->dogstatsd_port != 0)
        BLOG_INFO("using dogstatsd with port : %d", cfg->dogstatsd_port);
    else
        BLOG_INFO("dogstatsd disabled");

    // The cast is sound because readDestination accepts only a db_uid of 1 or more.
    ccs_uid_init(&cfg->bdb_uid, (uint32_t)mDbUid);
    cfg->ccsLog = useCcs;
    cfg->gradul_full_sync_mode = gradual;
    cfg->gradual_sync_max_shards_per_source = maxShardsPerSource;
    cfg->gradual_src_mode = gradualSrc;
    cfg->gradual_src_max_sources = maxSources;
    cfg->last_req_delta_timeout = lastReqDeltaTimeout;
    cfg->unhide_dst_conn = mIsProxy;
    cfg->try_rdb_restore = mUseRestore;
    cfg->numeric_as_counter = mNumericAsCounter;
    cfg->max_bulk_len = mMaxBulkLen;
    cfg->perform_flushdb_on_full_sync = mFlushOnFullSync;
    cfg->remove_tag_from_hash_and_index_name = mRemoveTag;
    cfg->crdt_syncer_auto_oom_unlatch = autoOomUnlatch;
    // The return value is that of parseUrl, 1 for a usable URL. A reload only logs the failure and
    // returns null, so that the running process can carry on. At start-up the process ends here
    // with status 1, without returning to loadConfigFile.
    if (cfg->setDestination(mDstUrl.c_str()) != 1) {
        const std::string masked = url_mask_password(mDstUrl.c_str());
        if (mUse == JSON_CONFIG_RELOAD) {
            BLOG_ERROR("problem with input dst: '%s'\n", masked.c_str());
            return nullptr;
        }
        fprintf(stderr, "problem with input dst: '%s'\n", masked.c_str());
        fflush(stderr);
        exit(1);
    }

    v = member(mRoot, "distribution");
    // A "distribution" that is not an object counts as missing; once it is an object, its node
    // name is required.
    if (v != nullptr && v->isObject() && !readDistribution(*v))
        return nullptr;

    v = member(mRoot, "ephemeral_config_path");
    // May be missing as far as this test goes, but validateConfig refuses a record whose
    // config_path is empty.
    if (v != nullptr && !v->isString())
        return refuseLog("json config file error: config_path should be a string\n");
    if (v != nullptr)
        cfg->config_path = v->asString();

    v = member(mRoot, "support_oss_cluster");
    if (v != nullptr && !v->isBool())
        return refuseStderr("json config file error: support_oss_cluster_val should be boolean value\n");
    cfg->support_oss_cluster = v != nullptr && v->asBool();

    v = member(mRoot, "generate_text_monitor");
    if (v != nullptr && !v->isBool())
        return refuseStderr("json config file error: generate_text_monitor should be boolean value\n");
    cfg->generate_text_monitor = v != nullptr && v->asBool();

    // Stored unsigned: a negative time-out is refused rather than wrapped.
    v = member(mRoot, "connection_alarm_timeout_seconds");
    // Zero is accepted, and a missing value leaves the field as the record was created. The
    // heartbeat limit below follows the same rule.
    if (v != nullptr && !is_int_at_least(v, 0))
        return refuseStderr("json config file error: connection_alarm_timeout_seconds should be integer value\n");
    if (v != nullptr)
        cfg->connection_alarm_timeout_seconds = (uint32_t)v->asInt();

    v = member(mRoot, "main_heartbeat_limit");
    if (v != nullptr && !is_int_at_least(v, 0))
        return refuseStderr("json config file error: main_heartbeat_limit should be positive integer value\n");
    if (v != nullptr)
        cfg->main_heartbeat_limit = (uint32_t)v->asInt();

    // These checks compare fields with each other, such as the destination's kind with that of
    // every source, so they have to come after everything has been stored.
    if (const char* problem = validateConfig(cfg))
        return refuseLog(problem);
    // Hands the record to the caller, who must delete it; without the release it would be freed
    // together with the reader.
    return mCfg.release();
}

}  // namespace

// On failure `errors` holds text ready to print. It is cleared first, so that nothing from an
// earlier call is mixed in.
bool readConfigDocument(const char* path, Json::Value* root, std::string* errors) {
    errors->clear();
    std::ifstream in(path != nullptr ? path : "", std::ios::in | std::ios::binary);
    if (!in) {
        char reason[200];
        // The reason is fetched before the message is built, because the allocations for the
        // strings may change errno.
        convert_errno_to_strerr(reason, sizeof(reason));
        *errors = std::string("cannot open '") + (path != nullptr ? path : "") + "': " + reason + "\n";
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // Keeps the comments in the parsed tree, so that they can be written out again with it.
    builder["collectComments"] = true;
    try {
        if (Json::parseFromStream(builder, in, root, errors))
            return true;
    } catch (const std::exception& e) {
        // The reader throws instead of failing on some inputs (nesting beyond its depth limit).
        *errors += std::string("* ") + e.what() + "\n";
    }
    // Reached both when the parser reports failure and when it throws, so callers have a single
    // result to test.
    return false;
}

// The document is needed only during the call, since the record keeps copies of its strings. The
// caller owns the result, which is null when the configuration was refused.
GlobalConfig* loadJsonConfig(const Json::Value& root, json_config_use_t use) {
    JsonConfigReader reader(root, use);
    return reader.read();
}

// The start-up path: parse the file, open the log with the settings found in it, build the record,
// then publish it. Returns 0 on success and 1 on failure, but a destination URL that cannot be
// parsed ends the process inside loadJsonConfig.
int loadConfigFile(const char* path) {
    g_configFilePath = path != nullptr ? path : "";
    configFilePath = g_configFilePath.c_str();

    Json::Value root;
    std::string errors;
    if (!readConfigDocument(configFilePath, &root, &errors)) {
        // Goes to stderr because the process log is not open yet: its path and level come from
        // this very file.
        fprintf(stderr, "Failed to parse configuration\n%s", errors.c_str());
        fflush(stderr);
        return 1;
    }
    // Tested here as well as in read(), because the log settings are looked up with member()
    // first, and that needs an object.
    if (!root.isObject()) {
        fputs("json config file error: the configuration should be a JSON object\n", stderr);
        fflush(stderr);
        return 1;
    }

    // Without a log_file the log goes to stderr.
    int kind = LOG_KIND_STDERR;
    std::string logPath;
    const Json::Value* v = member(root, "log_file");
    if (v != nullptr && !v->isString()) {
        fputs("json config file error: log_file should be a string\n", stderr);
        fflush(stderr);
        return 1;
    }
    if (v != nullptr) {
        kind = LOG_KIND_FILE;
        logPath = v->asString();
    }
    int level = LVL_INFO;
    v = member(root, "log_level");
    // A bad level is reported but not fatal, unlike a bad log_file: the process starts with the
    // info level.
    if (v != nullptr && !(v->isString() && log_level_from_name(v->asCString(), &level))) {
        fputs("json config file error: log_level should be 'debug', 'info', 'warning' or 'error'\n", stderr);
        fflush(stderr);
        // Set again so that the level is info whatever the failed lookup left in the variable.
        level = LVL_INFO;
    }

    // Has to come before loadJsonConfig, which reports many of its refusals through the log.
    open_process_log(level, kind, logPath);

    GlobalConfig* cfg = loadJsonConfig(root, JSON_CONFIG_STARTUP);
    if (cfg == nullptr)
        return 1;
    // The old record is deleted only once the new one is complete, so a failed load leaves it in
    // place. Pointers into the old record are invalid from here on.
    delete GlobalCTX::st_config;
    GlobalCTX::st_config = cfg;
    return 0;
}
