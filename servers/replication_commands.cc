// REPLCONF and CRDT.REPLCONF settings of a source connection.
#include "servers/replication_commands.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "infra/log.h"
#include "core/ServerAddrInfo.h"
#include "servers/blocking_command.h"

namespace {

// How one setting maps the outcomes of its request to a status, and its log lines. The status
// reply is always CONNECT_OK.
struct SettingRule {
    // Error replies count here too. The rules below are filled by position, so the order of these
    // fields must match their initialisers.
    connect_status_t other_reply;  // any reply but a status
    // Returned when the request was written but reading its reply failed.
    connect_status_t no_reply;
    connect_status_t write_failed;
    // Used as a format that receives the text length and the text, so it needs exactly one "%.*s".
    const char* text_line;  // other reply with a text
    int text_level;
    // Used as a format that receives the reply type as its only argument.
    const char* type_line;  // other reply without a text
    int type_level;
    // Printed as plain text through "%s", as is `write_line`; neither gets arguments.
    const char* read_line;
    const char* write_line;
};

// Sends the request once and lets the rule decide what each outcome means. This is how an optional
// setting can give CONNECT_OK after a refusal while a required one fails: the exchange is the same
// and only the rule differs. A refusal is logged in both cases.
connect_status_t run_setting(redisContext* ctx, const std::string& req, const SettingRule& rule) {
    ReplyHolder reply;
    switch (cmd_request(ctx, req.data(), req.size(), reply)) {
        case CMD_WRITE_FAILED:
            BLOG_ERROR("%s", rule.write_line);
            return rule.write_failed;
        case CMD_READ_FAILED:
            BLOG_ERROR("%s", rule.read_line);
            return rule.no_reply;
        case CMD_REPLY:
            break;
    }
    if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    // The choice depends on whether the reply carries text, not on its type, because the two
    // formats expect different arguments.
    if (reply_has_text(reply.get()))
        BLOG(rule.text_level, rule.text_line, reply_text_len(reply.get()), reply_text(reply.get()));
    else
        BLOG(rule.type_level, rule.type_line, reply->type);
    return rule.other_reply;
}

}  // namespace

connect_status_t set_compression(const ServerAddrInfo* addr, redisContext* ctx) {
    // A level of 0 sends nothing, and neither does a null address; both count as success.
    if (!addr || addr->compressionLevel == 0) return CONNECT_OK;
    char level[16];
    int level_len = snprintf(level, sizeof(level), "%u", addr->compressionLevel);
    std::string req;
    // The level is sent as decimal text with its own length: level 6 becomes $1 and 6.
    format_request(req, "*3\r\n$8\r\nreplconf\r\n$11\r\ncompression\r\n$%d\r\n%.*s\r\n", level_len, level_len, level);

    connect_status_t ret;
    ReplyHolder reply;
    switch (cmd_request(ctx, req.data(), req.size(), reply)) {
        case CMD_WRITE_FAILED:
            BLOG_WARN("ERROR in set_compression while writing request\n");
            ret = CONNECT_IO_ERROR;
            break;
        case CMD_READ_FAILED:
            BLOG_WARN("set_compression failed got a NULL reply\n");
            ret = CONNECT_IO_ERROR;
            break;
        default:
            if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
            if (reply_has_text(reply.get())) {
                BLOG_WARN("set_compression failed reply = '%.*s'\n", reply_text_len(reply.get()), reply_text(reply.get()));
                // Only an error reply with this text gets the separate status, which lets a caller
                // tell a source that does not know the option from a connection that failed. Other
                // refusals become CONNECT_IO_ERROR.
                ret = reply->type == REDIS_REPLY_ERROR && reply_text_contains(reply.get(), "Unrecognized REPLCONF option")
                          ? CONNECT_COMPRESSION_UNSUPPORTED
                          : CONNECT_IO_ERROR;
            } else {
                BLOG_WARN("set_compression failed reply type = %d\n", reply->type);
                ret = CONNECT_IO_ERROR;
            }
            break;
    }
    // Reached on the failing paths only, since a status reply has already returned above.
    BLOG_WARN("set_compression failed ret val = %d", ret);
    return ret;
}

// The capability is optional: each outcome maps to CONNECT_OK, so the caller learns of a refusal
// or a failed exchange only from the log. A null `capa` is sent as an empty string.
connect_status_t set_repl_capa(redisContext* ctx, const char* capa) {
    if (!capa) capa = "";
    std::string req;
    format_request(req, "*3\r\n$8\r\nreplconf\r\n$4\r\ncapa\r\n$%lu\r\n%s\r\n", (unsigned long)strlen(capa), capa);
    static const SettingRule rule = {CONNECT_OK,
                                     CONNECT_OK,
                                     CONNECT_OK,
                                     "set_repl_capa failed reply = %.*s\n",
                                     LVL_INFO,
                                     "set_repl_capa failed reply type = %d\n",
                                     LVL_INFO,
                                     "set_repl_capa: read response failed\n",
                                     "ERROR in set_repl_capa while writing request\n"};
    return run_setting(ctx, req, rule);
}

connect_status_t set_repl_no_fullsync(redisContext* ctx, bool no_fullsync) {
    std::string req;
    // The fixed length $1 holds because the value is a single digit, 0 or 1.
    format_request(req, "*3\r\n$8\r\nreplconf\r\n$11\r\nno-fullsync\r\n$1\r\n%d\r\n", no_fullsync ? 1 : 0);
    static const SettingRule rule = {CONNECT_OK,
                                     CONNECT_OK,
                                     CONNECT_OK,
                                     "set_repl_no_fullsync failed reply = %.*s\n",
                                     LVL_INFO,
                                     "set_repl_no_fullsync failed reply type %d\n",
                                     LVL_INFO,
                                     "set_repl_no_fullsync: read response failed\n",
                                     "ERROR in set_repl_no_fullsync while writing request\n"};
    return run_setting(ctx, req, rule);
}

connect_status_t set_repl_dont_wait(redisContext* ctx, bool wait) {
    std::string req;
    // The argument is the opposite of the option on the wire: `wait` true sends dont-wait 0, and
    // false sends dont-wait 1.
    format_request(req, "*3\r\n$8\r\nreplconf\r\n$9\r\ndont-wait\r\n$1\r\n%d\r\n", wait ? 0 : 1);
    // A refusal gives CONNECT_OK, while a reply that cannot be read gives CONNECT_IO_ERROR.
    static const SettingRule rule = {CONNECT_OK,
                                     CONNECT_IO_ERROR,
                                     CONNECT_OK,
                                     "set_repl_dont_wait failed reply = %.*s\n",
                                     LVL_INFO,
                                     "set_repl_dont_wait failed reply type %d\n",
                                     LVL_INFO,
                                     "set_repl_dont_wait: read response failed\n",
                                     "ERROR in set_repl_dont_wait while writing request\n"};
    return run_setting(ctx, req, rule);
}

connect_status_t set_repl_force_repl_on_stale(redisContext* ctx) {
    // The request has no variable part, so one constant string serves all calls.
    static const std::string req = "*3\r\n$13\r\ncrdt.replconf\r\n$19\r\nforce-repl-on-stale\r\n$1\r\n1\r\n";
    static const SettingRule rule = {CONNECT_OK,
                                     CONNECT_OK,
                                     CONNECT_OK,
                                     "inform_sorce_target failed reply = %.*s\n",
                                     LVL_INFO,
                                     "inform_sorce_target failed reply type = %d\n",
                                     LVL_INFO,
                                     "set_repl_force_repl_on_stale: read response failed\n",
                                     "ERROR in set_repl_force_repl_on_stale while writing request\n"};
    return run_setting(ctx, req, rule);
}

connect_status_t set_repl_crdb_version(redisContext* ctx, uint32_t version) {
    // The largest 32-bit number has ten digits, so the text and its end mark fit.
    char text[16];
    unsigned text_len = (unsigned)snprintf(text, sizeof(text), "%u", version);
    std::string req;
    format_request(req, "*3\r\n$13\r\ncrdt.replconf\r\n$14\r\nconfig-version\r\n$%u\r\n%s\r\n", text_len, text);
    // In contrast to the optional settings above, the version must be accepted: anything but a
    // status reply fails the call.
    static const SettingRule rule = {CONNECT_IO_ERROR,
                                     CONNECT_IO_ERROR,
                                     CONNECT_IO_ERROR,
                                     "set_repl_crdb_version failed reply = %.*s\n",
                                     LVL_INFO,
                                     "set_repl_crdb_version failed reply type = %d\n",
                                     LVL_WARN,
                                     "set_repl_crdb_version: read response failed\n",
                                     "ERROR in set_repl_crdb_version while writing request\n"};
    return run_setting(ctx, req, rule);
}

connect_status_t set_peer_repl_replica_filter(redisContext* ctx, const char* mode, uint64_t mask) {
    if (!mode) mode = "";
    // A 64-bit mask has at most twenty decimal digits, so it fits with its end mark. It goes out
    // as a decimal number: a mask with bits 0 and 2 set is sent as "5".
    char text[24];
    unsigned text_len = (unsigned)snprintf(text, sizeof(text), "%" PRIu64, mask);
    std::string req;
    // Four elements are announced: the command, the option, the mode and the mask. A null mode
    // becomes an empty string but still takes its place, which keeps the count right.
    format_request(req, "*4\r\n$13\r\ncrdt.replconf\r\n$25\r\npeer-request-replica-mask\r\n$%d\r\n%s\r\n$%u\r\n%s\r\n",
                   (int)strlen(mode), mode, text_len, text);
    static const SettingRule rule = {CONNECT_IO_ERROR,
                                     CONNECT_IO_ERROR,
                                     CONNECT_IO_ERROR,
                                     "set_peer_repl_replica_filter failed reply = %.*s\n",
                                     LVL_INFO,
                                     "set_peer_repl_replica_filter failed reply type = %d\n",
                                     LVL_WARN,
                                     "set_peer_repl_replica_filter: read response failed\n",
                                     "ERROR in set_peer_repl_replica_filter while writing request\n"};
    return run_setting(ctx, req, rule);
}

connect_status_t set_peer_repl_ovc_filter(redisContext* ctx, const vc_t* ovc) {
    static const SettingRule rule = {CONNECT_IO_ERROR,
                                     CONNECT_IO_ERROR,
                                     CONNECT_IO_ERROR,
                                     "set_peer_repl_ovc_filter failed reply = %.*s\n",
                                     LVL_INFO,
                                     "set_peer_repl_ovc_filter failed reply type = %d\n",
                                     LVL_WARN,
                                     "set_peer_repl_ovc_filter: read response failed\n",
                                     "ERROR in set_peer_repl_ovc_filter while writing request\n"};
    // The buffer is sized from the number of entries, with a constant part so that a clock without
    // entries has room as well.
    std::vector<char> text(25 * (size_t)ovc_num_entries(ovc) + 64);
    int text_len = ovc_str(ovc, text.data(), text.size());
    if (text_len < 0) {
        // Cannot happen with the buffer above; refused like a failed write rather than sent cut.
        BLOG_ERROR("%s", rule.write_line);
        return rule.write_failed;
    }
    std::string req;
    // The length returned by ovc_str serves as the bulk length, so it has to agree with the text
    // the format copies up to its zero byte.
    format_request(req, "*3\r\n$13\r\ncrdt.replconf\r\n$20\r\npeer-request-min-ovc\r\n$%u\r\n%s\r\n", (unsigned)text_len,
                   text.data());
    return run_setting(ctx, req, rule);
}

// `args` must already be in protocol form, each argument with its length line, and `elements` must
// count the command as well as the arguments. Two arguments need 3. With a wrong count the server
// would wait for more arguments or read the rest as a new command.
connect_status_t send_peer_replconf_command(redisContext* ctx, unsigned elements, const char* args,
                                            std::string* err_text) {
    std::string req;
    format_request(req, "*%u\r\n$13\r\ncrdt.replconf\r\n%s", elements, args ? args : "");
    ReplyHolder reply;
    switch (cmd_request(ctx, req.data(), req.size(), reply)) {
        case CMD_WRITE_FAILED:
            BLOG_ERROR("ERROR in send_peer_replconf_command while writing request\n");
            return CONNECT_IO_ERROR;
        case CMD_READ_FAILED:
            BLOG_ERROR("send_peer_replconf_command: read response failed\n");
            return CONNECT_IO_ERROR;
        case CMD_REPLY:
            break;
    }
    if (reply->type == REDIS_REPLY_STATUS) return CONNECT_OK;
    if (!reply_has_text(reply.get())) {
        BLOG_WARN("send_peer_replconf_command failed reply type = %d\n", reply->type);
        return CONNECT_IO_ERROR;
    }
    BLOG_INFO("send_peer_replconf_command failed reply = %.*s\n", reply_text_len(reply.get()), reply_text(reply.get()));
    // `err_text` is filled for error replies only. On the other failures it keeps its earlier
    // contents, so a caller that examines it should pass an empty string.
    if (reply->type != REDIS_REPLY_ERROR) return CONNECT_IO_ERROR;
    // The unknown-subcommand answer hands no text back: callers read the text of other refusals
    // for their cause, which an old module's answer must not be taken for.
    if (reply_text_contains(reply.get(), CRDT_REPLCONF_UNKNOWN_TEXT)) return CONNECT_OLD_CRDT_MODULE;
    // The text is copied because the reply is released when the function returns.
    if (err_text) err_text->assign(reply->str, reply->len);
    return CONNECT_IO_ERROR;
}

connect_status_t set_peer_repl_supported_version(redisContext* ctx, const std::set<uint32_t>& versions) {
    std::string list;
    // std::set iterates in ascending order, so the list is sorted and free of duplicates: versions
    // 2, 0 and 1 are sent as "0,1,2" with length 5. An empty set sends an empty string.
    for (uint32_t v : versions) {
        if (!list.empty()) list += ',';
        list += std::to_string(v);
    }
    std::string args;
    format_request(args, "$27\r\nsupported-protocol-versions\r\n$%lu\r\n%s\r\n", (unsigned long)list.size(), list.c_str());
    std::string err;
    // The count of 3 covers the command that the callee adds and the two arguments built here.
    connect_status_t ret = send_peer_replconf_command(ctx, 3, args.c_str(), &err);
    if (ret == CONNECT_OK) return ret;

    // The refusal is told apart by its wording, in any letter case. When no error text was handed
    // back, `err` is empty and the status from the command stands, which is how
    // CONNECT_OLD_CRDT_MODULE reaches the test below.
    if (text_contains_nocase(err.data(), err.size(), "protocol version not supported"))
        ret = CONNECT_PROTOCOL_UNSUPPORTED;
    else if (text_contains_nocase(err.data(), err.size(), "invalid argument"))
        ret = CONNECT_INVALID_ARGUMENT;

    // An old module speaks version 0, so its answer is passed on as CONNECT_OLD_CRDT_MODULE only
    // when 0 is among the offered versions. The set is sorted, so looking at its first element is
    // enough: {0,1} keeps the status, {1,2} turns it into CONNECT_IO_ERROR. The empty test comes
    // first because an empty set has no first element to read.
    if (ret == CONNECT_OLD_CRDT_MODULE && (versions.empty() || *versions.begin() != 0)) {
        BLOG_WARN(
            "set_peer_repl_supported_version failed because the source replica is an old module version. (by default "
            "protocol version is 0)");
        ret = CONNECT_IO_ERROR;
    }
    return ret;
}
