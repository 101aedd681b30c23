// The SIGHUP configuration comparison; see config_reload.h.
#include "runtime/config_reload.h"

#include <stdio.h>

#include <memory>
#include <string>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/config_file.h"

namespace {

// Longest refusal text of a reload, terminator included.
constexpr size_t RELOAD_ERROR_MAX = 512;

// Two readings of a file never share a TLS file record, so the records are compared by their
// three file names: an unchanged TLS source is not reported on every reload.
bool tls_files_differ(const ServerAddrInfo& a, const ServerAddrInfo& b) {
    // Exactly one side having TLS files is already a difference. Past this test the two pointers
    // are either both null or both set, so checking `a` alone is enough below and neither
    // dereference can hit null.
    if ((a.pems == nullptr) != (b.pems == nullptr))
        return true;
    if (a.pems == nullptr)
        return false;
    return a.pems->keyfile != b.pems->keyfile || a.pems->cert_file != b.pems->cert_file ||
           a.pems->caFile != b.pems->caFile;
}

// Host or port, compression level and TLS files of one source in both records.
uint32_t compare_source(const ServerAddrInfo& next, const ServerAddrInfo& running) {
    // The SSL bit reported by ServerAddrInfo's own comparison is cleared, and the file-name check
    // alone decides it. The other bits pass through unchanged.
    uint32_t bits = (uint32_t)next.compare(running) & ~(uint32_t)CONFIG_DIFF_SRC_SSL;
    if (tls_files_differ(next, running))
        bits |= CONFIG_DIFF_SRC_SSL;
    return bits;
}

// The first change of `next` that the running process cannot follow; empty when there is none.
std::string refused_change(const GlobalConfig& next, const GlobalConfig& running) {
    // The first mismatch returns, so a file that changes both the destination URL and the
    // replication mode is refused with the URL text only.
    if (!ccs_uid_equals(&next.bdb_uid, &running.bdb_uid))
        return "cannot change bdb uid";
    if (next.dst_url != running.dst_url)
        return "cannot change dst url";
    if (next.unhide_dst_conn != running.unhide_dst_conn)
        return "cannot change dst is_proxy";
    if (next.peerReplication != running.peerReplication) {
        // The returned std::string copies this buffer, so the text outlives the call; snprintf
        // cuts it to the buffer's size.
        char text[RELOAD_ERROR_MAX];
        snprintf(text, sizeof(text),
                 "peer replication cannt be changed to non-peer replication and vice versa (old = %d, new = %d)",
                 (int)running.peerReplication, (int)next.peerReplication);
        return text;
    }
    return std::string();
}

}  // namespace

GlobalConfig* reloadConfigFile() {
    if (configFilePath == nullptr) {
        BLOG_ERROR("reloadConfigFile: the process was started without a configuration file, nothing to reload");
        return nullptr;
    }
    BLOG_INFO("reloadConfigFile: reloading");
    Json::Value root;
    std::string errors;
    // Reader messages go to standard error here, while the refusals further down go to the log.
    if (!readConfigDocument(configFilePath, &root, &errors)) {
        fprintf(stderr, "Failed to parse configuration\n%s", errors.c_str());
        fflush(stderr);
        return nullptr;
    }
    // Held by unique_ptr so that a refused record is freed on the early return below.
    std::unique_ptr<GlobalConfig> next(loadJsonConfig(root, JSON_CONFIG_RELOAD));
    std::string err;
    // Both null cases are ruled out before refused_change, which takes its arguments by reference.
    if (next == nullptr)
        err = "error loading config file\n";
    else if (GlobalCTX::st_config == nullptr)
        err = "no running configuration to compare with";
    else
        err = refused_change(*next, *GlobalCTX::st_config);
    if (!err.empty()) {
        BLOG_ERROR("reloadConfigFile: err ='%s'\n", err.c_str());
        return nullptr;
    }
    // An empty `err` means the record was accepted; ownership passes to the caller, and st_config
    // still points to the running record.
    return next.release();
}

// Walks both source collections in step, like the merge of two sorted lists, which relies on both
// iterating in ascending uid order. With running uids 1, 2, 4 and new uids 2, 3, 4, uid 1 is
// reported as removed, 3 as added, and 2 and 4 are compared in place.
uint32_t compare(const GlobalConfig* newCfg, const GlobalConfig* running, std::vector<uint32_t>* changed,
                 std::vector<uint32_t>* removed, std::vector<uint32_t>* added) {
    brontel_assert(newCfg != nullptr && running != nullptr);
    // The vectors are only appended to, so entries already in them stay.
    brontel_assert(changed != nullptr && removed != nullptr && added != nullptr);
    BLOG_INFO("comparing %d sources with configured %d sources\n", (int)newCfg->sources.size(),
              (int)running->sources.size());
    uint32_t bits = 0;
    auto n = newCfg->sources.begin();
    auto r = running->sources.begin();
    while (n != newCfg->sources.end() || r != running->sources.end()) {
        // The end tests come first so that neither iterator is dereferenced past its end. Once the
        // new side is exhausted, whatever is left on the running side counts as removed.
        if (n == newCfg->sources.end() || (r != running->sources.end() && r->first < n->first)) {
            bits |= CONFIG_DIFF_SRC_REMOVED;
            removed->push_back(r->first);
            ++r;
        } else if (r == running->sources.end() || n->first < r->first) {
            bits |= CONFIG_DIFF_SRC_ADDED;
            added->push_back(n->first);
            ++n;
        } else {
            // Reached only when both iterators are valid and their uids are equal.
            uint32_t srcBits = compare_source(*n->second, *r->second);
            if (srcBits != 0) {
                bits |= srcBits;
                // A uid is listed once however many of its properties differ. The returned bits
                // merge all sources, so they don't tell which source had which change.
                changed->push_back(n->first);
            }
            ++n;
            ++r;
        }
    }
    // Record-wide settings only set bits; the three vectors concern sources alone.
    if (newCfg->try_rdb_restore != running->try_rdb_restore)
        bits |= CONFIG_DIFF_USE_RESTORE;
    if (newCfg->numeric_as_counter != running->numeric_as_counter)
        bits |= CONFIG_DIFF_NUMERIC_AS_COUNTER;
    if (newCfg->max_bulk_len != running->max_bulk_len)
        bits |= CONFIG_DIFF_MAX_BULK_LEN;
    if (newCfg->gradul_full_sync_mode != running->gradul_full_sync_mode)
        bits |= CONFIG_DIFF_GRADUAL_SYNC_MODE;
    if (newCfg->crdb_config_version != running->crdb_config_version)
        bits |= CONFIG_DIFF_CRDB_CONFIG_VERSION;
    // 0 means that none of the compared settings or sources differ.
    return bits;
}

void log_config_change(int level, const char* name, uint32_t bits) {
    // Lines in this order, not in the order of the bit values.
    static const struct {
        uint32_t bit;
        const char* what;
    } kLines[] = {
        {CONFIG_DIFF_SRC_URL, "source url changed"},
        {CONFIG_DIFF_SRC_COMPRESSION, "source compression changed"},
        {CONFIG_DIFF_SRC_SSL, "source ssl changed"},
        {CONFIG_DIFF_SRC_ADDED, "source added"},
        {CONFIG_DIFF_SRC_REMOVED, "source removed"},
        {CONFIG_DIFF_USE_RESTORE, "use restore changed"},
        {CONFIG_DIFF_NUMERIC_AS_COUNTER, "use numeric as counter changed"},
        {CONFIG_DIFF_MAX_BULK_LEN, "max bulk len changed"},
        {CONFIG_DIFF_GRADUAL_SYNC_MODE, "gradual sync mode changed"},
        {CONFIG_DIFF_CRDB_CONFIG_VERSION, "crdb config changed"},
        {CONFIG_DIFF_GRADUAL_SRC_MODE, "gradual src mode changed"},
    };
    // A null name is printed as an empty string, since passing null to %s is undefined.
    const char* who = name != nullptr ? name : "";
    for (const auto& line : kLines) {
        // Bits are tested independently: with both the added and removed bits set, two lines
        // appear, "source added" first.
        if ((bits & line.bit) != 0)
            BLOG(level, "log_config_change: %s, %s\n", who, line.what);
    }
}
