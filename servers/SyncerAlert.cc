/*
 * Builds the records for problems an operator should see, and holds the table of fixed properties
 * for their codes. The makers choose code, object type, uid and flags, and assemble the parameters
 * as JSON text by hand, passing outside text through one escaping helper. from_error_message picks
 * a maker from the class of an error text. The constructor copies what it is given, so the makers
 * can pass pointers into local strings. Object type and uid for some records come from the process
 * configuration, with fallbacks when there is none.
 */
#include "servers/SyncerAlert.h"

#include <stdio.h>
#include <string.h>

#include "hiredis-wrapper/hiredis-utils.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "core/ServerAddrInfo.h"

// Indexed by alert code, so the rows must stay in the order of the enum. The columns after the
// name are severity, childObject, isOnOff and recoverable: the connection row, code 4, is a
// source-level on/off alert that can recover.
const alert_code_info_t alertCodeTable[SYNCER_ALERT_CODES] = {
    {"syncer_cross_slot_error", 40, true, false, false},
    {"syncer_compression_unsup_error", 40, true, false, false},
    {"syncer_oom_error", 40, false, false, false},
    {"syncer_general_error", 40, false, true, true},
    {"syncer_connection_error", 40, true, true, true},
    {"syncer_authentication_error", 40, true, false, true},
    {"syncer_invalid_bulk_len_error", 40, true, false, false},
    {"syncer_bad_data_format_error", 40, true, false, false},
    {"syncer_encryption_error", 40, true, false, true},
    {"syncer_hostname_too_long_error", 40, false, false, false},
};

namespace {

// Appends `text` as the inside of a JSON string: quote, backslash and control characters escaped,
// everything else as it is, so ordinary values come out unchanged.
void appendJsonEscaped(std::string& out, const char* text) {
    // A null text adds nothing, so the member around it becomes an empty JSON string.
    if (!text) return;
    // Bytes are read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, pass the test for control characters below and be escaped wrongly.
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        unsigned char c = *p;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += (char)c;
                }
        }
    }
}

// `"url" : "<scheme>://<host>:<port>"`, the member every source alert carries.
void appendUrlMember(std::string& out, const ServerAddrInfo& addr) {
    out += "\"url\" : \"";
    appendJsonEscaped(out, addr.service);
    out += "://";
    appendJsonEscaped(out, addr.domain);
    out += ":";
    out += std::to_string(addr.port);
    out += "\"";
}

std::string urlParams(const ServerAddrInfo& addr) {
    std::string p = "{";
    appendUrlMember(p, addr);
    p += "}";
    return p;
}

const char* sourceObjType() {
    // Without a configuration the source counts as a plain replica source.
    const GlobalConfig* cfg = GlobalCTX::st_config;
    return cfg && cfg->peerReplication ? "crdt_src" : "replica_src";
}

ccs_uid_t configuredDbUid() {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    if (cfg) return cfg->bdb_uid;
    ccs_uid_t none;
    ccs_uid_clear(&none);
    return none;
}

// An event of a source: no on/off state, the source object type, the url parameters.
SyncerAlert* sourceEvent(uint32_t code, const ServerAddrInfo& addr, const ccs_uid_t& uid) {
    // The temporary parameter string lives until the constructor has copied it into mParams.
    return new SyncerAlert(code, false, true, sourceObjType(), uid, urlParams(addr).c_str());
}

// The text of cross-slot field `index`, empty when the error text does not hold it.
std::string crossSlotField(const char* errorText, int index) {
    const char* start = nullptr;
    const char* end = nullptr;
    // The field is returned as a start pointer and a length, so it is copied by length and not
    // read up to a terminator. A negative length or a null start counts as absent.
    int len = get_crossslot_field(errorText, index, &start, &end);
    if (len < 0 || !start) return std::string();
    return std::string(start, (size_t)len);
}

}  // namespace

SyncerAlert::SyncerAlert(uint32_t alertCode, bool isOnOff, bool indicatePurpose, const char* objType,
                         const ccs_uid_t& uid, const char* params)
    : mAlertCode(alertCode),
      mIsOnOFF(isOnOff ? 1 : 0),
      mIndicatePurpose(indicatePurpose ? 1 : 0),
      mObjType{},
      mUid(uid),
      mParams(params ? params : "{}") {
    // The array is zeroed in the initializer list, so a null type leaves an empty string. snprintf
    // cuts a longer type and still terminates it.
    if (objType) snprintf(mObjType, sizeof(mObjType), "%s", objType);
}

// The copy constructor is private, so callers duplicate a record through here; the copy is
// independent and belongs to the caller.
SyncerAlert* SyncerAlert::clone() const { return new SyncerAlert(*this); }

SyncerAlert::~SyncerAlert() = default;

const char* SyncerAlert::name() const {
    // The bound check keeps a code without a row from reading past the table.
    return mAlertCode < SYNCER_ALERT_CODES ? alertCodeTable[mAlertCode].name : "UNEXPECTED ALERT CODE";
}

std::string SyncerAlert::toString() const {
    std::string s = "SyncerAlert:";
    s += name();
    s += " obj_type:";
    s += mObjType;
    s += " obj_uid:";
    s += mUid.str_rep;
    s += " params:";
    s += mParams;
    return s;
}

void SyncerAlert::appendParam(const char* member) {
    // The member is inserted as given, without escaping, so it must already be valid JSON. "{}"
    // becomes {"shard" : 2}, and {"url" : "x"} becomes {"url" : "x","shard" : 2}.
    if (!member) return;
    // Cut before the last brace: the closing one of the object, whatever the values hold.
    size_t close = mParams.rfind('}');
    std::string next;
    // Text without a closing brace is not an object that can be extended, so it is dropped and a
    // new object starts with this member alone.
    if (close == std::string::npos) {
        next = "{";
    } else {
        next = mParams.substr(0, close);
        // For "{}" only the opening brace is left, length 1, and no comma is wanted; an object
        // that already has a member is longer and needs one.
        if (next.size() > 2) next += ",";
    }
    next += member;
    next += "}";
    mParams.swap(next);
}

bool isRecoverableAlert(const SyncerAlert* alert) {
    brontel_assert(alert != nullptr);
    // A code without a table row counts as recoverable.
    if (alert->mAlertCode >= SYNCER_ALERT_CODES) return true;
    return alertCodeTable[alert->mAlertCode].recoverable;
}

namespace syncer_alert_control {
namespace factory {

SyncerAlert* cross_slot_error(const char* command, const char* key, const ServerAddrInfo& addr, ccs_uid_t uid) {
    // Gives {"cmd" : "MSET", "key" : "k1", "url" : "..."} for command MSET and key k1.
    std::string p = "{\"cmd\" : \"";
    appendJsonEscaped(p, command);
    p += "\", \"key\" : \"";
    appendJsonEscaped(p, key);
    p += "\", ";
    appendUrlMember(p, addr);
    p += "}";
    return new SyncerAlert(SYNCER_ALERT_CROSS_SLOT, false, true, sourceObjType(), uid, p.c_str());
}

SyncerAlert* compression_unsup_error(const ServerAddrInfo& addr, ccs_uid_t uid) {
    return sourceEvent(SYNCER_ALERT_COMPRESSION_UNSUP, addr, uid);
}

// Concerns the database and not one source, so it carries the configured uid and no url. The
// purpose flag makes alertStoreType put the source kind in front of its name.
SyncerAlert* oom_error() { return new SyncerAlert(SYNCER_ALERT_OOM, false, true, "bdb", configuredDbUid(), "{}"); }

SyncerAlert* general_error(const char* objType, ccs_uid_t uid) {
    // An on/off alert, so it stays raised until it is cleared. The caller picks the object type,
    // since this code is used for more than one kind of object.
    return new SyncerAlert(SYNCER_ALERT_GENERAL, true, true, objType, uid, "{}");
}

SyncerAlert* connection_error(const char* objType, const ServerAddrInfo& addr, ccs_uid_t uid) {
    // On/off like the general alert, but with the url of the source. The purpose flag is off, and
    // the code's row is source-level, so its stored type is the bare name.
    return new SyncerAlert(SYNCER_ALERT_CONNECTION, true, false, objType, uid, urlParams(addr).c_str());
}

SyncerAlert* authentication_error(const ServerAddrInfo& addr, ccs_uid_t uid) {
    return sourceEvent(SYNCER_ALERT_AUTHENTICATION, addr, uid);
}

SyncerAlert* invalid_bulk_len_error(const ServerAddrInfo& addr, ccs_uid_t uid) {
    return sourceEvent(SYNCER_ALERT_INVALID_BULK_LEN, addr, uid);
}

SyncerAlert* bad_data_format_error(const ServerAddrInfo& addr, ccs_uid_t uid) {
    return sourceEvent(SYNCER_ALERT_BAD_DATA_FORMAT, addr, uid);
}

SyncerAlert* encryption_error(const ServerAddrInfo& addr, ccs_uid_t uid) {
    return sourceEvent(SYNCER_ALERT_ENCRYPTION, addr, uid);
}

SyncerAlert* hostname_too_long_error(uint32_t maxLen, const char* hostname) {
    std::string p = "{\"hostname_max_len\" : ";
    // The limit is written as a JSON number, without quotes, while the host name is an escaped
    // string.
    p += std::to_string(maxLen);
    p += ",\"hostname\" : \"";
    appendJsonEscaped(p, hostname);
    p += "\"}";
    return new SyncerAlert(SYNCER_ALERT_HOSTNAME_TOO_LONG, false, true, "bdb", configuredDbUid(), p.c_str());
}

SyncerAlert* from_error_message(const char* errorText, ccs_uid_t uid, const ServerAddrInfo& addr) {
    // The class decides the maker. Cases that pass addr on describe the source; the out-of-memory
    // and general cases ignore it.
    uint32_t cls = get_error_type_from_message(errorText);
    switch (cls) {
        case R_GENERAL_ERROR:
            return general_error("BDB", uid);
        case R_CROSSSLOT_ERROR: {
            // Fields missing from the error text come back empty, so the alert is still made, with
            // "" for the command or key.
            std::string command = crossSlotField(errorText, CROSSSLOT_FIELD_COMMAND);
            std::string key = crossSlotField(errorText, CROSSSLOT_FIELD_VIOLATING_KEY);
            return cross_slot_error(command.c_str(), key.c_str(), addr, uid);
        }
        case R_OOM_ERROR:
            return oom_error();
        case R_COMPRESSION_UNSUPPORTED_ERROR:
            return compression_unsup_error(addr, uid);
        case R_AUTHENTICATION_ERROR:
            return authentication_error(addr, uid);
        case R_INVALID_BULK_LEN_ERROR:
            return invalid_bulk_len_error(addr, uid);
        case R_BAD_DATA_FORMAT_ERROR:
            return bad_data_format_error(addr, uid);
        case R_CONNECTION_ERROR:
            // A connection failure is not expected to arrive as an error text. The condition is
            // false whenever this case is reached; the return covers an assertion that lets
            // execution go on.
            brontel_assert_msg(cls != R_CONNECTION_ERROR,
                               "Deducted_error type from error_message is CONNECTION_ERROR, which is not expected");
            return nullptr;
        default:
            // Other classes give no alert, so callers must test the result for null.
            return nullptr;
    }
}

}  // namespace factory
}  // namespace syncer_alert_control
