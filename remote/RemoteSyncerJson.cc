// JSON forms of numbers, texts, times, states, sets and records; see RemoteSyncerJson.h. The
// readers never call a conversion of the JSON library before the matching type test, since the
// library throws on a wrong type and hub texts come from peers.
#include "remote/RemoteSyncerJson.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/GlobalCTX.h"
#include "core/SslConfig.h"
#include "runtime/SyncerConfig.h"
#include "runtime/msg_protocols_info.h"
#include "runtime/msg_str.h"
#include "runtime/msg_types.h"
#include "runtime/syncer_errors_json.h"
#include "servers/SyncerAlert.h"
#include "syncers/ReflectedState.h"

namespace {

// Converts values and records to JSON and back through overloads that take a direction flag. A
// record's overload wraps its JSON value in Io and lists its members once, so both directions use
// the same names, and nested records recurse through the same overloads. An absent member reads
// like null, which gives the basic types zero, false or empty; a wrong type returns false, which
// ends the member chain and travels up to the outermost call. The pointer forms near the end parse
// into a new object and hand it over only on success.
const Json::Value& at(const Json::Value& obj, const char* name) { return RemoteSyncerJson::Member(obj, name); }

// The member `name` of `obj` (made an object when it is not), set to null.
Json::Value& slot(Json::Value& obj, const char* name) {
    // An object keeps its other members, so the type number that ToJson writes first for an
    // attachment survives the fields added after it.
    if (!obj.isObject()) obj = Json::Value(Json::objectValue);
    Json::Value& v = obj[name];
    v = Json::Value();
    return v;
}

// A record is an object; a null one reads as all defaults.
bool isRecord(const Json::Value& v) { return v.isNull() || v.isObject(); }

// Member access in one direction: `io(obj, name, field)` writes or reads one member.
struct Io {
    // A reference to the caller's value: when writing, each call adds a member to it, so it must
    // outlive the Io.
    Json::Value& obj;
    bool fromJson;

    template <typename T>
    bool operator()(const char* name, T& field) {
        if (fromJson) {
            // Copied because ToFromJson takes a non-const value, while Member returns a const
            // reference, possibly to the shared null.
            Json::Value v = at(obj, name);
            return RemoteSyncerJson::ToFromJson(field, v, true);
        }
        return RemoteSyncerJson::ToFromJson(field, slot(obj, name), false);
    }
    // The size is passed along because a char pointer no longer knows how long its array is.
    bool array(const char* name, char* field, size_t size) {
        if (fromJson) {
            Json::Value v = at(obj, name);
            return RemoteSyncerJson::ToFromJson(field, size, v, true);
        }
        return RemoteSyncerJson::ToFromJson(field, size, slot(obj, name), false);
    }
    bool time(const char* name, timeval& t) {
        if (fromJson) {
            Json::Value v = at(obj, name);
            return RemoteSyncerJson::ToFromJsonTime(t, v, true);
        }
        return RemoteSyncerJson::ToFromJsonTime(t, slot(obj, name), false);
    }
    // A field held unsigned that travels as a signed 32-bit number: the same 32 bits both ways
    // (an IPv4 address from 128.0.0.0 on travels as a negative number).
    bool signedField(const char* name, uint32_t& field) {
        // For example 3232235521 is written as -1062731775 and cast back on reading. The plain
        // uint32_t overload would refuse that negative number.
        int32_t v = (int32_t)field;
        if (!(*this)(name, v)) return false;
        if (fromJson) field = (uint32_t)v;
        return true;
    }
    // Kept apart from the uint32_t overload, which would send the state's number instead of its
    // name.
    bool state(const char* name, uint32_t& field) {
        if (fromJson) {
            Json::Value v = at(obj, name);
            return RemoteSyncerJson::ToFromJsonState(field, v, true);
        }
        return RemoteSyncerJson::ToFromJsonState(field, slot(obj, name), false);
    }
    // A one-byte flag carried as a bool.
    bool flag(const char* name, uint8_t& field) {
        // Any nonzero byte becomes true and is read back as 1, so a 5 does not survive the trip as
        // 5.
        bool b = field != 0;
        if (!(*this)(name, b)) return false;
        if (fromJson) field = b ? 1 : 0;
        return true;
    }
};

// Compares all four fields, so two entries with equal contents count as the same one.
bool sameEntry(const SyncerErrors::Entry& a, const SyncerErrors::Entry& b) {
    return a.mPriority == b.mPriority && a.mErrorCode == b.mErrorCode && a.mExternalMSG == b.mExternalMSG &&
           a.mInternalMSG == b.mInternalMSG;
}

}  // namespace

const Json::Value& RemoteSyncerJson::Member(const Json::Value& obj, const char* name) {
    // Static, so the reference returned for an absent member stays valid after the call. A found
    // member is a reference into `obj` and lives only as long as it does there.
    static const Json::Value kNull;
    // The type test comes first because the library's find throws on a value that is neither null
    // nor an object.
    if (!obj.isObject()) return kNull;
    // Unlike the non-const operator[], find does not insert a missing name, so a lookup leaves the
    // object as it was.
    const Json::Value* v = obj.find(name, name + strlen(name));
    return v != nullptr ? *v : kNull;
}

// ---- numbers, flags, texts ----

bool RemoteSyncerJson::ToFromJson(int32_t& v, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value((Json::Int)v);
        return true;
    }
    // Covers an absent member too, since Member returns null for it; such a number is reset to 0
    // rather than left at its former value.
    if (value.isNull()) {
        v = 0;
        return true;
    }
    // Tests the range as well as the type: 3000000000 is refused here but accepted by the uint32_t
    // overload. A refused value leaves `v` unchanged.
    if (!value.isInt()) return false;
    v = value.asInt();
    return true;
}

bool RemoteSyncerJson::ToFromJson(int64_t& v, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value((Json::Int64)v);
        return true;
    }
    if (value.isNull()) {
        v = 0;
        return true;
    }
    // Wider than the 32-bit test, so 3000000000 passes; a number beyond the signed 64-bit range is
    // refused.
    if (!value.isInt64()) return false;
    v = value.asInt64();
    return true;
}

bool RemoteSyncerJson::ToFromJson(uint32_t& v, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value((Json::UInt)v);
        return true;
    }
    if (value.isNull()) {
        v = 0;
        return true;
    }
    // A negative number is refused instead of wrapping round; fields that travel signed go through
    // Io::signedField for that reason.
    if (!value.isUInt()) return false;
    v = value.asUInt();
    return true;
}

bool RemoteSyncerJson::ToFromJson(uint64_t& v, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value((Json::UInt64)v);
        return true;
    }
    if (value.isNull()) {
        v = 0;
        return true;
    }
    // Accepts the upper half of the unsigned range, which the int64_t overload refuses.
    if (!value.isUInt64()) return false;
    v = value.asUInt64();
    return true;
}

bool RemoteSyncerJson::ToFromJson(bool& v, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value(v);
        return true;
    }
    if (value.isNull()) {
        v = false;
        return true;
    }
    // Only true and false pass; the numbers 0 and 1 are not taken as flags.
    if (!value.isBool()) return false;
    v = value.asBool();
    return true;
}

bool RemoteSyncerJson::ToFromJson(std::string& v, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value(v);
        return true;
    }
    if (value.isNull()) {
        v.clear();
        return true;
    }
    // Numbers and flags are refused, although asString would convert them to text.
    if (!value.isString()) return false;
    v = value.asString();
    return true;
}

bool RemoteSyncerJson::ToFromJson(char* array, size_t size, Json::Value& value, bool fromJson) {
    // An array without room for even a terminator is left alone, and `size - 1` below cannot wrap.
    if (size == 0) return true;
    if (!fromJson) {
        // strnlen stops at the array's end, so an array filled to the last byte without a
        // terminator is written without reading past it.
        value = Json::Value(std::string(array, strnlen(array, size)));
        return true;
    }
    std::string text;
    if (!ToFromJson(text, value, true)) return false;
    // Cut at the array's size and at an embedded terminator alike; a cut never splits a UTF-8
    // character (its continuation bytes are at most three).
    size_t n = strnlen(text.c_str(), size - 1);
    // With size 5 and a text of "abc" plus one three-byte character, n starts at 4. Byte 4 is a
    // continuation byte, so n drops to 3; byte 3 starts the character and ends the loop, which
    // leaves "abc".
    if (n == size - 1 && text.size() > n)
        for (int back = 0; back < 3 && n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80; ++back) --n;
    memcpy(array, text.data(), n);
    // Zeroes the whole remainder, so the array is always terminated (n is at most size - 1) and no
    // bytes of an earlier, longer text remain.
    memset(array + n, 0, size - n);
    return true;
}

bool RemoteSyncerJson::ToFromJsonPtr(char*& text, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        // A null pointer is written as null and an empty text as "", so the two stay distinct when
        // read back.
        value = text != nullptr ? Json::Value(text) : Json::Value();
        return true;
    }
    if (!value.isNull() && !value.isString()) return false;
    char* copy = nullptr;
    if (value.isString()) {
        copy = strdup(value.asString().c_str());
        if (copy == nullptr) return false;
    }
    // The old text is released only once its replacement exists, so a wrong type or a failed
    // allocation leaves it in place. `text` must be null or come from malloc, and the caller owns
    // the copy.
    free(text);
    text = copy;
    return true;
}

bool RemoteSyncerJson::ToFromJsonTime(timeval& t, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        char secs[64] = "";
        time_t s = t.tv_sec;
        struct tm tm;
        if (localtime_r(&s, &tm) != nullptr) strftime(secs, sizeof(secs), "%Y-%m-%d %H:%M:%S", &tm);
        char text[96];
        // Six digits keep the fraction's place value: 1500 microseconds are written as ".001500",
        // and the reader turns those digits back into 1500.
        snprintf(text, sizeof(text), "%s.%06ld", secs, (long)t.tv_usec);
        value = Json::Value(text);
        return true;
    }
    if (value.isNull()) {
        // An absent time reads as zero seconds and microseconds, not as a failure.
        t = timeval{0, 0};
        return true;
    }
    if (!value.isString()) return false;
    std::string text = value.asString();
    struct tm tm;
    // strptime sets only the fields its format names, so the others must not start out undefined.
    memset(&tm, 0, sizeof(tm));
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (rest == nullptr) return false;
    const char* dot = strchr(text.c_str(), '.');
    long usec = 0;
    // The fraction is required: "2024-01-02 03:04:05" alone is refused, and so is a value outside
    // 0 to 999999. `t` is not touched until these tests have passed.
    if (dot == nullptr || sscanf(dot + 1, "%ld", &usec) != 1 || usec < 0 || usec > 999999) return false;
    tm.tm_isdst = -1;  // daylight-saving time as the zone's rules give it for that date
    t.tv_sec = mktime(&tm);
    t.tv_usec = usec;
    return true;
}

bool RemoteSyncerJson::ToFromJsonState(uint32_t& state, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value(syncer_state_to_name(state));
        return true;
    }
    // An absent state arrives here as an empty name, and syncer_state_from_name decides what that
    // becomes.
    std::string name;
    if (!ToFromJson(name, value, true)) return false;
    state = syncer_state_from_name(name.c_str());
    return true;
}

bool RemoteSyncerJson::ToFromJson(std::set<uint32_t>& versions, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        // append turns the null into an array at the first element, so an empty set stays null,
        // which the reader takes as an empty set again.
        value = Json::Value();
        for (uint32_t v : versions) value.append(Json::Value((Json::UInt)v));
        return true;
    }
    if (value.isNull()) {
        versions.clear();
        return true;
    }
    if (!value.isArray()) return false;
    // Collected aside and swapped in at the end, so one bad element leaves the caller's set
    // unchanged. Duplicates in the array collapse into one version.
    std::set<uint32_t> read;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        const Json::Value& e = value[i];
        if (!e.isInt() || e.asInt() < 0) return false;
        read.insert((uint32_t)e.asInt());
    }
    versions.swap(read);
    return true;
}

// ---- records ----

bool RemoteSyncerJson::ToFromJson(ccs_uid_t& uid, Json::Value& value, bool fromJson) {
    // Only reading needs this test; when writing, slot makes the value an object at the first
    // member.
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // The order ties each field to its name: index 0 is written as "id0" and index 3 as "id3", so
    // swapping entries would change the JSON form.
    uint32_t* ids[CCS_UID_MAX_LEVELS] = {&uid.id0, &uid.id1, &uid.id2, &uid.id3};
    for (int i = 0; i < CCS_UID_MAX_LEVELS; ++i) {
        char name[8];
        snprintf(name, sizeof(name), "id%d", i);
        if (!io(name, *ids[i])) return false;
    }
    // `levels` may equal CCS_UID_MAX_LEVELS but not exceed it; the bound is tested in both
    // directions.
    if (!io("levels", uid.levels) || uid.levels > (uint32_t)CCS_UID_MAX_LEVELS) return false;
    return io.array("str_rep", uid.str_rep, sizeof(uid.str_rep));
}

bool RemoteSyncerJson::ToFromJson(SyncerAlert& alert, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // The && chain stops at the first member that fails, and the alert then keeps the members read
    // before it.
    if (!io.signedField("mAlertCode", alert.mAlertCode) || !io.flag("mIsOnOFF", alert.mIsOnOFF) ||
        !io.flag("mIndicatePurpose", alert.mIndicatePurpose) ||
        !io.array("mObjType", alert.mObjType, sizeof(alert.mObjType)) || !io("mUid", alert.mUid) ||
        !io("mParams", alert.mParams))
        return false;
    // An alert without parameters holds the empty object, as one made here does.
    if (fromJson && alert.mParams.empty()) alert.mParams = "{}";
    return true;
}

bool RemoteSyncerJson::ToFromJson(SyncerErrors::Entry& entry, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        // The cast to const and the missing direction flag select the two-argument overload below,
        // which leaves the JSON form of an entry to syncer_error_entry_to_json.
        ToFromJson(static_cast<const SyncerErrors::Entry&>(entry), value);
        return true;
    }
    if (!isRecord(value)) return false;
    Io io{value, fromJson};
    // These names have to match those syncer_error_entry_to_json writes, since entries are not
    // written through Io.
    return io("mPriority", entry.mPriority) && io.signedField("mErrorCode", entry.mErrorCode) &&
           io("mExternalMSG", entry.mExternalMSG) && io("mInternalMSG", entry.mInternalMSG);
}

void RemoteSyncerJson::ToFromJson(const SyncerErrors::Entry& entry, Json::Value& value) {
    syncer_error_entry_to_json(entry, value);
}

bool RemoteSyncerJson::ToFromJson(SyncerErrors& errors, Json::Value& value, bool fromJson) {
    Io io{value, fromJson};
    if (!fromJson) {
        io("mTopIndex", errors.mTopIndex);
        io("mOldIndex", errors.mOldIndex);
        Json::Value& list = slot(value, "list");
        // slot leaves a null, so the member is made an array before the entries are added.
        list = Json::Value(Json::arrayValue);
        ErrorsToJsonArray(errors.list, list);
        return true;
    }
    if (!isRecord(value)) return false;
    int32_t top = -1;
    uint32_t old = 0;
    if (!io("mTopIndex", top) || !io("mOldIndex", old)) return false;
    const Json::Value& list = at(value, "list");
    if (!list.isNull() && !list.isArray()) return false;
    // Tested before the entries are allocated, so the length of a received list cannot make this
    // process reserve more than REMOTE_ERRORS_LIST_MAX entries. A null list has size 0 and passes.
    if (list.size() > REMOTE_ERRORS_LIST_MAX) return false;
    // Entries are parsed aside; a bad one returns false with the list and both indexes of `errors`
    // unchanged.
    std::vector<SyncerErrors::Entry> entries(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        Json::Value e = list[i];
        // Stricter than the entry's own reader: a null element is refused instead of becoming an
        // entry of defaults.
        if (!e.isObject() || !ToFromJson(entries[i], e, true)) return false;
    }
    // The list is replaced, never appended to: a mirror applies the same history every second.
    errors.list.swap(entries);
    // Keeps the index inside the new list, whose size must therefore be settled first: with 3
    // entries a top of 2 stays, while 5 becomes -1, as does any index for an empty list.
    errors.mTopIndex = top >= 0 && (size_t)top < errors.list.size() ? top : -1;
    // Unlike the top index, this one may equal the list's size: with 3 entries, 7 is cut to 3.
    errors.mOldIndex = old < errors.list.size() ? old : (uint32_t)errors.list.size();
    return true;
}

bool RemoteSyncerJson::ToFromJson(SslConfig& ssl, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    return io("keyfile", ssl.keyfile) && io("cert_file", ssl.cert_file) && io("caFile", ssl.caFile);
}

bool RemoteSyncerJson::ToFromJson(std::shared_ptr<const SslConfig>& pems, Json::Value& value, bool fromJson) {
    if (!fromJson) {
        value = Json::Value();
        if (pems) {
            // The shared object is const and the two-way overload takes a mutable one, so a copy
            // is written.
            SslConfig copy = *pems;
            ToFromJson(copy, value, false);
        }
        return true;
    }
    if (value.isNull()) {
        pems.reset();
        return true;
    }
    if (!value.isObject()) return false;
    // A new object is filled instead of the shared one, so other holders of the old pointer keep
    // seeing their unchanged texts. The pointer is replaced only after a complete read.
    auto read = std::make_shared<SslConfig>("", "", "");
    if (!ToFromJson(*read, value, true)) return false;
    pems = std::move(read);
    return true;
}

bool RemoteSyncerJson::ToFromJson(ServerAddrInfo& addr, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    // Read in place: the address's copy does not carry every member (addr32bit, used_memory).
    ServerAddrInfo& a = addr;
    Io io{value, fromJson};
    // Fixed-size texts go through io.array with their sizeof, which must name the same field as
    // the pointer beside it; a larger size would write past the array.
    bool ok = io.array("domain", a.domain, sizeof(a.domain)) && io.array("service", a.service, sizeof(a.service)) &&
              io.array("user", a.user, sizeof(a.user)) && io.array("ip_addr", a.ip_addr, sizeof(a.ip_addr)) &&
              io.signedField("addr32bit", a.addr32bit) && io.array("psw", a.psw, sizeof(a.psw)) &&
              io("port", a.port) && io.array("hslot_str", a.hslot_str, sizeof(a.hslot_str)) && io("uid", a.uid) &&
              io("compressionLevel", a.compressionLevel) && io("redis_version", a.redis_version) &&
              io("redis_version_str", a.redis_version_str) &&
              io("redis_major_minor_version_str", a.redis_major_minor_version_str) &&
              io("ai_family", a.ai_family) && io("used_memory", a.used_memory) && io("pems", a.pems) &&
              io.array("replication_tls_sni", a.replication_tls_sni, sizeof(a.replication_tls_sni)) &&
              io("mDomainIsIP", a.mDomainIsIP);
    if (fromJson) addr.forgetResolution();  // the resolution is this process's own business
    return ok;
}

bool RemoteSyncerJson::ToFromJson(SyncerParams& p, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // Members are filled directly, so a false return can leave `p` partly read.
    bool ok = io("dstAddrInfo", p.dstAddrInfo) && io("n_rdbDstSockets", p.n_rdbDstSockets) &&
              io("bdb_uid", p.bdb_uid) && io("crdb_config_version", p.crdb_config_version) &&
              io("ccsLog", p.ccsLog) && io("peerReplication", p.peerReplication) &&
              io("unhide_dst_conn", p.unhide_dst_conn) && io("try_rdb_restore", p.try_rdb_restore) &&
              io("numeric_as_counter", p.numeric_as_counter) &&
              io("perform_flushdb_on_full_sync", p.perform_flushdb_on_full_sync) &&
              io.signedField("gradul_full_sync_mode", p.gradul_full_sync_mode) &&
              io("gradual_sync_max_shards_per_source", p.gradual_sync_max_shards_per_source) &&
              io.signedField("gradual_src_mode", p.gradual_src_mode) &&
              io("gradual_src_max_sources", p.gradual_src_max_sources) &&
              io("last_req_delta_timeout", p.last_req_delta_timeout) &&
              io("crdt_causal_consistency", p.crdt_causal_consistency) && io("n_local_port", p.n_local_port);
    if (!ok) return false;
    // The bulk bound of snapshot conversion: a shard on a node converts with the same bound as on
    // the main process. A sender that does not carry it leaves this process's own setting.
    if (fromJson && at(value, "max_bulk_len").isNull()) {
        // Without this branch an absent member would read as 0 through the usual rule for null;
        // here 0 is used only when there is no running configuration.
        p.max_bulk_len = GlobalCTX::st_config != nullptr ? GlobalCTX::st_config->max_bulk_len : 0;
        return true;
    }
    return io("max_bulk_len", p.max_bulk_len);
}

bool RemoteSyncerJson::ToFromJson(SyncerConfig& config, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // Both parts are nested records, so an absent one is read as null and resets its members by
    // their own rules.
    return io("m", config.m) && io("mSrcAddrInfo", config.mSrcAddrInfo);
}

bool RemoteSyncerJson::ToFromJson(SyncerDstStats& s, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // The two timevals go through io.time, as local date texts with microseconds.
    return io.signedField("state", s.state) && io("total_rbd", s.total_rbd) && io("rbd_processed", s.rbd_processed) &&
           io.time("last_reqt", s.last_reqt) && io.time("last_resp", s.last_resp) &&
           io("dst_repl_offset", s.dst_repl_offset) && io("dst_repl_offset_actual", s.dst_repl_offset_actual) &&
           io("dst_lag", s.dst_lag);
}

bool RemoteSyncerJson::ToFromJson(SyncerSrcStats& s, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    return io("output_buf", s.output_buf) && io("master_repl_offset", s.master_repl_offset) &&
           io("src_repl_offset", s.src_repl_offset) && io("src_repl_offset_last_cmd", s.src_repl_offset_last_cmd) &&
           io("ingress_bytes", s.ingress_bytes) && io("ingress_bytes_decompressed", s.ingress_bytes_decompressed) &&
           io("rdb_size", s.rdb_size) && io("rdb_transferred", s.rdb_transferred) &&
           io.array("psync_run_id", s.psync_run_id, sizeof(s.psync_run_id));
}

bool RemoteSyncerJson::ToFromJson(SyncerStat& stat, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    return io("dstStats", stat.dstStats) && io("srcStats", stat.srcStats);
}

bool RemoteSyncerJson::ToFromJson(ReflectedStateRecord& state, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // mState travels by name through io.state, while the status beside it uses the overload for
    // its own type.
    return io("mSyncerStat", state.mSyncerStat) && io.state("mState", state.mState) &&
           io("mErrQueue", state.mErrQueue) &&
           io("mShardHeartbeatStatus", state.mShardHeartbeatStatus);
}

bool RemoteSyncerJson::ToFromJson(MSG_str& str, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // The text passes through a local, since it is read with text() and replaced with set().
    // Reading an absent "mStr" sets an empty text.
    std::string text = str.text();
    if (!io("mStr", text)) return false;
    if (fromJson) str.set(text);
    return true;
}

bool RemoteSyncerJson::ToFromJson(MSG_protocolsInfo& info, Json::Value& value, bool fromJson) {
    if (fromJson && !isRecord(value)) return false;
    Io io{value, fromJson};
    // An empty set of supported versions is written as null and read back as empty, so it does not
    // fail the record.
    return io("mSupportedProtocolVersion", info.mSupportedProtocolVersion) &&
           io("mProtocolVersion", info.mProtocolVersion) && io("mFeaturesetVersion", info.mFeaturesetVersion);
}

// ---- records held by pointer ----

void RemoteSyncerJson::ToJson(const SyncerConfig* config, Json::Value& value) {
    // The value is left as it was, so a caller that wants null for a missing configuration has to
    // set it first, as RemoteNotification::WriteFields does.
    if (config == nullptr) return;
    // Writing changes nothing; a clone would not carry every member of the addresses.
    ToFromJson(const_cast<SyncerConfig&>(*config), value, false);
}

bool RemoteSyncerJson::FromJson(SyncerConfig** out, const Json::Value& value) {
    *out = nullptr;
    // True with a null `*out` means that no configuration was sent; callers must not take true as
    // a promise of an object.
    if (value.isNull()) return true;
    if (!value.isObject()) return false;
    SyncerConfig* config = new SyncerConfig();
    // The two-way overload takes a mutable value, so the const input is copied.
    Json::Value v = value;
    if (!ToFromJson(*config, v, true)) {
        delete config;
        return false;
    }
    *out = config;
    return true;
}

void RemoteSyncerJson::ToJson(const MSG_addintionalInfo* info, Json::Value& value) {
    // As with the configuration, the caller supplies the null that stands for no attachment.
    if (info == nullptr) return;
    // Writing changes nothing.
    MSG_addintionalInfo* target = const_cast<MSG_addintionalInfo*>(info);
    int32_t type = (int32_t)target->getType();
    // This number tells FromJson which class to build. It shares one object with the attachment's
    // own members, so none of them may use the same name.
    ToFromJson(type, slot(value, "addintionalInfoType"), false);
    // getType alone decides the casts below, so each class must return the number that belongs to
    // it.
    switch (target->getType()) {
        case MSG_INFO_STR:
            ToFromJson(*static_cast<MSG_str*>(target), value, false);
            break;
        case MSG_INFO_PROTOCOLS:
            ToFromJson(*static_cast<MSG_protocolsInfo*>(target), value, false);
            break;
        case MSG_INFO_ALERT:
            ToFromJson(*static_cast<SyncerAlert*>(target), value, false);
            break;
        case MSG_INFO_SYNCER_CONFIG:
            ToFromJson(*static_cast<SyncerConfig*>(target), value, false);
            break;
        default:  // clocks and signal numbers stay inside their process
            break;
    }
}

bool RemoteSyncerJson::FromJson(MSG_addintionalInfo** out, const Json::Value& value) {
    *out = nullptr;
    if (value.isNull()) return true;
    if (!value.isObject()) return false;
    Json::Value v = value;
    int32_t type = 0;
    // operator[] inserts a null member when the name is missing, which is possible because `v` is
    // a copy; the type then reads as 0.
    if (!ToFromJson(type, v["addintionalInfoType"], true)) return false;
    MSG_addintionalInfo* info = nullptr;
    bool ok = false;
    switch (type) {
        case MSG_INFO_STR: {
            MSG_str* s = new MSG_str("");
            // Assigned before the read in each case, so that the common failure path below can
            // free the object.
            info = s;
            ok = ToFromJson(*s, v, true);
            break;
        }
        case MSG_INFO_PROTOCOLS: {
            MSG_protocolsInfo* p = new MSG_protocolsInfo();
            info = p;
            ok = ToFromJson(*p, v, true);
            break;
        }
        case MSG_INFO_ALERT: {
            ccs_uid_t none;
            // The arguments only serve to construct the alert; the read that follows replaces the
            // fields it lists.
            SyncerAlert* a = new SyncerAlert(0, false, false, "", none, nullptr);
            info = a;
            ok = ToFromJson(*a, v, true);
            break;
        }
        case MSG_INFO_SYNCER_CONFIG: {
            SyncerConfig* c = new SyncerConfig();
            info = c;
            ok = ToFromJson(*c, v, true);
            break;
        }
        case MSG_INFO_OVC:
        case MSG_INFO_INT:
        case 6:
            // These types fail the read, and RemoteMessage::ReadFields then refuses the whole
            // message, whereas an unknown type costs only the attachment.
            return false;
        default:
            return true;  // a type this process does not know: no attachment
    }
    if (!ok) {
        delete info;
        return false;
    }
    *out = info;
    return true;
}

// Gathers the state into a plain record through its getters and writes that record, so the live
// object itself is never passed to the two-way overloads.
void RemoteSyncerJson::ToJson(ReflectedState& state, Json::Value& value) {
    ReflectedStateRecord r;
    state.getSyncerStat(r.mSyncerStat);
    r.mState = state.getState();
    r.mErrQueue.list = state.getErrorList();
    SyncerErrors::Entry top;
    if (state.getTopError(top)) {
        // getTopError gives the entry's contents, not its place, so the place is searched for from
        // the newest end. In a list A, B, A with A on top the index is 2. Counting down this way
        // also handles an empty list without wrapping below zero.
        for (size_t i = r.mErrQueue.list.size(); i-- > 0;) {
            if (sameEntry(r.mErrQueue.list[i], top)) {
                r.mErrQueue.mTopIndex = (int32_t)i;
                break;
            }
        }
    }
    r.mShardHeartbeatStatus = state.mShardHeartbeatStatus;
    // Picks the overload for a const record below, not this function again.
    ToJson(r, value);
}

void RemoteSyncerJson::ToJson(const ReflectedStateRecord& state, Json::Value& value) {
    // Copied because the two-way overload takes a mutable record, even for writing.
    ReflectedStateRecord copy = state;
    ToFromJson(copy, value, false);
}

bool RemoteSyncerJson::FromJson(ReflectedStateRecord& out, const Json::Value& value) {
    // Null is refused here, although a nested record may be null: a state must really have been
    // sent.
    if (!value.isObject()) return false;
    Json::Value v = value;
    // Reading into a fresh record leaves `out` unchanged on failure and keeps values of an earlier
    // state from mixing with the new one.
    ReflectedStateRecord fresh;
    if (!ToFromJson(fresh, v, true)) return false;
    out = std::move(fresh);
    return true;
}

// Gives the error history the array form of syncer_errors_to_json_array; the list reader above has
// to accept what it produces.
void RemoteSyncerJson::ErrorsToJsonArray(const std::vector<SyncerErrors::Entry>& entries, Json::Value& out) {
    syncer_errors_to_json_array(entries, out);
}
