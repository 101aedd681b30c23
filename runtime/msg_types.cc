/*
 * Translates message ids and actor states to their names and back. Each table is indexed directly
 * by enum value, and its last entry doubles as the answer for everything out of range. Going from
 * value to name clamps the index; going from name to value scans the table through one shared
 * helper.
 */
#include "runtime/msg_types.h"

#include <string.h>

// Order must follow MSG_type_t exactly. Too few entries would still compile but leave null
// pointers at the end, which lookup would hand to strcmp.
const char* const MSG_type_names[MSG_TYPE_NAMES_COUNT] = {
    "MSG_established",
    "MSG_establish_failed",
    "ACTION_connect",
    "MSG_connected",
    "ACTION_try_psync",
    "ACTION_try_psync_recover",
    "ACTION_try_full_sync",
    "MSG_rdb_ready",
    "MSG_rdb_feeding",
    "MSG_feed_ready",
    "MSG_feeding",
    "MSG_sync_failed",
    "MSG_partial_sync_failed",
    "ACTION_rdb_feed",
    "MSG_rdb_sync_error",
    "MSG_rdb_sync_performed",
    "ACTION_feed",
    "MSG_in_feed",
    "MSG_dst_disconnected",
    "MSG_src_disconnected",
    "MSG_src_disconnect_recovering",
    "MSG_fatal_error_occured",
    "MSG_shard_info_changed",
    "ACTION_destruct",
    "MSG_destruct_performed",
    "ACTION_drain_dst",
    "ACTION_drain_dst_timeout",
    "MSG_drain_dst_timeout",
    "MSG_drain_dst_completed",
    "MSG_timer_notification",
    "ACTION_shutdown",
    "MSG_alert",
    "ACTION_write_replconf",
    "MSG_rdb_low_watermark",
    "ACTION_detail_report",
    "ACTION_reconfigure",
    "ACTION_verify_stale_replica",
    "MSG_consistent_answer",
    "ACTION_handle_signal",
    "MSG_NONE",
};

// Same order as syncer_state_t: st_in_sync is 10 and sits at index 10.
const char* const syncer_state_names[SYNCER_STATE_NAMES_COUNT] = {
    "st_clean",
    "st_connected",
    "st_try_full_sync",
    "st_try_psync",
    "st_partial_sync_failed",
    "st_rdb_ready",
    "st_feed_ready",
    "st_in_rdb",
    "st_gradual_fullsync",
    "st_gradual_src",
    "st_in_sync",
    "st_dst_draining",
    "st_dst_drain_done",
    "st_dst_disconnected",
    "st_src_disconnected",
    "st_fatal",
    "st_cleaning",
    "st_destructing",
    "st_ready_for_destrcruction",
    "st_timer_wait",
    "st_verify_stale_replica",
    "st_shutdown",
    "st_unkown",
};

namespace {

// Index of the first of the table's first `count - 1` entries equal to `name`, else `count - 1`:
// the last entry is the out-of-range name and is never matched by text.
uint32_t lookup(const char* const* table, uint32_t count, const char* name) {
    // For the 40 message names this is 39, so indexes 0 to 38 are compared and 39 means not found.
    const uint32_t none = count - 1;
    if (!name) return none;
    for (uint32_t i = 0; i < none; ++i) {
        if (strcmp(table[i], name) == 0) return i;
    }
    return none;
}

}  // namespace

// Ids 39 and 200 both read index 39, so the table is never overrun.
const char* msg_type_to_name(uint32_t msg) {
    return MSG_type_names[msg < MSG_NONE ? msg : (uint32_t)MSG_NONE];
}

const char* syncer_state_to_name(uint32_t state) {
    return syncer_state_names[state < st_unkown ? state : (uint32_t)st_unkown];
}

uint32_t msg_type_from_name(const char* name) { return lookup(MSG_type_names, MSG_TYPE_NAMES_COUNT, name); }

uint32_t syncer_state_from_name(const char* name) {
    return lookup(syncer_state_names, SYNCER_STATE_NAMES_COUNT, name);
}
