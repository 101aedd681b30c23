/*
 * Turns error histories into JSON, with the array writer building each element through the
 * single-entry writer so that the member names are set in one place.
 */
#include "runtime/syncer_errors_json.h"

void syncer_error_entry_to_json(const SyncerErrors::Entry& entry, Json::Value& out) {
    if (!out.isObject()) out = Json::Value(Json::objectValue);
    out["mPriority"] = Json::Value((Json::UInt)entry.mPriority);
    // The code travels signed; the bit codes are small.
    out["mErrorCode"] = Json::Value((Json::Int)entry.mErrorCode);
    out["mExternalMSG"] = entry.mExternalMSG;
    out["mInternalMSG"] = entry.mInternalMSG;
}

void syncer_errors_to_json_array(const std::vector<SyncerErrors::Entry>& entries, Json::Value& out) {
    // Elements already in the array stay, so a second call with the same `out` adds to them.
    if (!out.isArray()) out = Json::Value(Json::arrayValue);
    for (const SyncerErrors::Entry& e : entries) {
        Json::Value o(Json::objectValue);
        syncer_error_entry_to_json(e, o);
        out.append(o);
    }
}
