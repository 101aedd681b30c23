/*
 * Queries a test server and turns its replies into plain values. The INFO helpers fetch a
 * section's text and pick one line from it with fieldOf(); the numeric ones return -1 when the
 * answer cannot be used. The hash and list helpers clear the output first, so it is empty when
 * they return false.
 */
#include "tests/support/server_info.h"

#include <cstdlib>

namespace testsupport {

namespace {

// The value of `field` in an INFO text; false when it has none.
bool fieldOf(const std::string& info, const std::string& field, std::string* value) {
    // The colon makes the whole name match: "role" does not find a line that begins with
    // "role_x:".
    const std::string prefix = field + ":";
    for (size_t at = 0; at < info.size();) {
        size_t end = info.find("\r\n", at);
        // A last line without CRLF runs to the end of the text; `at` then passes the size and the
        // loop ends.
        if (end == std::string::npos) end = info.size();
        if (info.compare(at, prefix.size(), prefix) == 0) {
            *value = info.substr(at + prefix.size(), end - at - prefix.size());
            return true;
        }
        at = end + 2;
    }
    return false;
}

}  // namespace

bool infoField(RedisServer& server, const std::string& section, const std::string& field, std::string* value) {
    RespReply r = server.command({"INFO", section});
    return r.type == RespReply::Type::Bulk && fieldOf(r.str, field, value);
}

long long replOffset(RedisServer& server) {
    std::string v;
    if (!infoField(server, "replication", "master_repl_offset", &v) || v.empty()) return -1;
    return std::strtoll(v.c_str(), nullptr, 10);
}

bool resetStats(RedisServer& server) { return server.command({"CONFIG", "RESETSTAT"}).isOk(); }

// For "get", the line "cmdstat_get:calls=3,usec=..." gives 3, as the number ends at the comma. A
// missing line means that the command has not been called and gives 0, while -1 marks an unusable
// reply.
long long commandCalls(RedisServer& server, const std::string& command) {
    RespReply r = server.command({"INFO", "commandstats"});
    if (r.type != RespReply::Type::Bulk) return -1;
    std::string v;
    if (!fieldOf(r.str, "cmdstat_" + command, &v)) return 0;
    // calls=3,usec=...
    if (v.compare(0, 6, "calls=") != 0) return -1;
    return std::strtoll(v.c_str() + 6, nullptr, 10);
}

bool hashFields(RedisServer& server, const std::string& key, std::map<std::string, std::string>* out) {
    out->clear();
    RespReply r = server.command({"HGETALL", key});
    if (r.type != RespReply::Type::Array && r.type != RespReply::Type::Map) return false;
    // Arrays and maps both hold fields and values in turn, so the elements are read in pairs; a
    // last one without a partner is ignored.
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) (*out)[r.elements[i].str] = r.elements[i + 1].str;
    return true;
}

bool listItems(RedisServer& server, const std::string& key, std::vector<std::string>* out) {
    out->clear();
    // The range 0 to -1 covers the whole list. A missing key yields an empty array, hence true
    // with no items.
    RespReply r = server.command({"LRANGE", key, "0", "-1"});
    if (r.type != RespReply::Type::Array) return false;
    for (const RespReply& e : r.elements) out->push_back(e.str);
    return true;
}

}  // namespace testsupport
