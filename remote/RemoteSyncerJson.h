// JSON forms of the records that travel inside hub messages (attachments, a shard syncer's
// reflected state, a per-source configuration) and of the error lists of the detailed reports.
// Pure functions over values: any thread.
//
// Every `ToFromJson(record, value, fromJson)` writes the record's members into the object `value`
// (fromJson false; each member is set to null first, so a member whose value writes nothing stays
// null) or reads them from it (fromJson true). Readers take hub texts, which are peer input: every
// member's JSON type and the target field's range are checked before it is converted (the JSON
// library throws otherwise); a member of the wrong type or out of range makes the reading return
// false, and the caller refuses the whole message. A missing (null) member reads as 0, false or the
// empty text; a fixed-array text that is too long is cut. Writers always return true. A reader
// that fails may have read part of the record: the FromJson functions read into fresh records and
// hand them over whole. Fields held unsigned that travel as signed numbers keep their 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/ServerAddrInfo.h"
#include "core/ccs_uid.h"
#include "runtime/SyncerStat.h"
#include "runtime/syncer_errors.h"

class MSG_addintionalInfo;
class MSG_protocolsInfo;
class MSG_str;
class ReflectedState;
class SyncerAlert;
class SyncerConfig;
struct SyncerParams;
struct SslConfig;

// Longest "list" of an error history that a reader accepts; a shard syncer keeps ten after each
// report, so more is no history a peer can have.
constexpr size_t REMOTE_ERRORS_LIST_MAX = 100;

// The values that a reflected state shows, as one record: what the remote node sends of a shard
// syncer and what the delegate mirrors. A reader fills a fresh record; the delegate then assigns it
// whole to its own fields under its mutexes, so a refused text changes nothing.
struct ReflectedStateRecord {
    SyncerStat mSyncerStat;
    uint32_t mState = 0;
    SyncerErrors mErrQueue;
    bool mShardHeartbeatStatus = true;
};

class RemoteSyncerJson {
public:
    // The member `name` of `obj`; a null value when `obj` is no object or has no such member.
    static const Json::Value& Member(const Json::Value& obj, const char* name);
    // Reads the member `name` of `obj` into `field` by the rules below.
    template <typename T>
    static bool ReadMember(const Json::Value& obj, const char* name, T& field) {
        Json::Value v = Member(obj, name);
        return ToFromJson(field, v, true);
    }

    // Numbers, flags and texts (the members of the records below).
    static bool ToFromJson(int32_t& v, Json::Value& value, bool fromJson);
    static bool ToFromJson(int64_t& v, Json::Value& value, bool fromJson);
    static bool ToFromJson(uint32_t& v, Json::Value& value, bool fromJson);
    static bool ToFromJson(uint64_t& v, Json::Value& value, bool fromJson);
    static bool ToFromJson(bool& v, Json::Value& value, bool fromJson);
    static bool ToFromJson(std::string& v, Json::Value& value, bool fromJson);
    // A fixed character array of `size` bytes, terminator included: written up to its terminator,
    // read cut to size - 1 bytes, or fewer so as not to split a UTF-8 character.
    static bool ToFromJson(char* array, size_t size, Json::Value& value, bool fromJson);
    // An owned text pointer: null writes null; reading frees `*text` and gives it a new copy made
    // with strdup (null for a null member).
    static bool ToFromJsonPtr(char*& text, Json::Value& value, bool fromJson);
    // Time: "%Y-%m-%d %H:%M:%S.%06ld" in local time. A text that does not parse, or microseconds
    // outside 0 to 999999, refuses; a null member reads as zero.
    static bool ToFromJsonTime(timeval& t, Json::Value& value, bool fromJson);
    // State: its name; a text that is no state name reads as st_unkown.
    static bool ToFromJsonState(uint32_t& state, Json::Value& value, bool fromJson);
    // A set of versions: an ascending array (an empty set writes nothing); reading inserts each
    // element, which must be a number from 0 to the largest signed 32-bit value.
    static bool ToFromJson(std::set<uint32_t>& versions, Json::Value& value, bool fromJson);

    // Records.
    static bool ToFromJson(ccs_uid_t& uid, Json::Value& value, bool fromJson);
    static bool ToFromJson(SyncerAlert& alert, Json::Value& value, bool fromJson);
    static bool ToFromJson(SyncerErrors::Entry& entry, Json::Value& value, bool fromJson);
    // Writing only; the form the detailed reports use.
    static void ToFromJson(const SyncerErrors::Entry& entry, Json::Value& value);
    // Reading replaces the list (it does not append); "mTopIndex" outside -1 to size - 1 reads as
    // -1, "mOldIndex" is capped at the size, a "list" of more than REMOTE_ERRORS_LIST_MAX entries
    // refuses.
    static bool ToFromJson(SyncerErrors& errors, Json::Value& value, bool fromJson);
    static bool ToFromJson(SslConfig& ssl, Json::Value& value, bool fromJson);
    // "pems" of an address: null without TLS files; reading a non-null value gives a new record.
    static bool ToFromJson(std::shared_ptr<const SslConfig>& pems, Json::Value& value, bool fromJson);
    // The resolution state is not carried: a read address is unresolved.
    static bool ToFromJson(ServerAddrInfo& addr, Json::Value& value, bool fromJson);
    // A reader without "max_bulk_len" takes the running process's configured value (0 without a
    // configuration).
    static bool ToFromJson(SyncerParams& params, Json::Value& value, bool fromJson);
    static bool ToFromJson(SyncerConfig& config, Json::Value& value, bool fromJson);
    static bool ToFromJson(SyncerDstStats& stats, Json::Value& value, bool fromJson);
    static bool ToFromJson(SyncerSrcStats& stats, Json::Value& value, bool fromJson);
    static bool ToFromJson(SyncerStat& stat, Json::Value& value, bool fromJson);
    static bool ToFromJson(ReflectedStateRecord& state, Json::Value& value, bool fromJson);
    static bool ToFromJson(MSG_str& str, Json::Value& value, bool fromJson);
    static bool ToFromJson(MSG_protocolsInfo& info, Json::Value& value, bool fromJson);

    // Records held by pointer. A null record writes nothing; reading a null value gives null.
    // Reading makes a new record that the caller owns; on false `*out` is null.
    static void ToJson(const SyncerConfig* config, Json::Value& value);
    static bool FromJson(SyncerConfig** out, const Json::Value& value);
    // An attachment: "addintionalInfoType" beside its members. Types 4 and 5 (and any other type
    // that has no form) write only the type. Reading 0 to 3 makes that attachment; 4, 5 or 6
    // refuses; any other number gives no attachment (true, `*out` null).
    static void ToJson(const MSG_addintionalInfo* info, Json::Value& value);
    static bool FromJson(MSG_addintionalInfo** out, const Json::Value& value);
    // A shard syncer's reflected state, read through its view (each part under the syncer's
    // mutex). thread-safe
    static void ToJson(ReflectedState& state, Json::Value& value);
    static void ToJson(const ReflectedStateRecord& state, Json::Value& value);
    // Into a fresh record; false (and `out` undefined) for a value that is not an object or holds
    // a member that cannot be read.
    static bool FromJson(ReflectedStateRecord& out, const Json::Value& value);

    // Appends one object per entry, in order, to the array `out` (the "errors" of the reports).
    // Shard syncers and managers, which sit below this module, call syncer_errors_to_json_array
    // (runtime/syncer_errors_json.h) directly: the same writer.
    static void ErrorsToJsonArray(const std::vector<SyncerErrors::Entry>& entries, Json::Value& out);
};
