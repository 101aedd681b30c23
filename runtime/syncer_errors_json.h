// The JSON form of error entries: one object per entry with "mPriority", "mErrorCode",
// "mExternalMSG" and "mInternalMSG". The detailed reports of shard syncers and managers show error
// histories this way, and the hub carries them in the same form, so the writer lives below all of
// them. Pure functions: any thread.
#pragma once

#include <vector>

#include <json/json.h>

#include "runtime/syncer_errors.h"

// Sets the entry's four members in `out` (made an object when it is not one).
void syncer_error_entry_to_json(const SyncerErrors::Entry& entry, Json::Value& out);
// Appends one object per entry, in list order, to the array `out` (made an array when it is not
// one).
void syncer_errors_to_json_array(const std::vector<SyncerErrors::Entry>& entries, Json::Value& out);
