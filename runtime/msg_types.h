// The two enumerations every actor shares: message ids (`MSG_type_t`) and actor states
// (`syncer_state_t`), with their name tables. The names travel in log lines, status texts and hub
// messages, so they are spelled exactly as the receivers expect, misspellings included. Pure data
// and lookups: any thread.
#pragma once

#include <stdint.h>

// Message ids. An ACTION_ id orders the recipient to do something; a MSG_ id reports an event or
// a state. MSG_NONE is never sent: it names every value from 39 up.
enum MSG_type_t : uint32_t {
    MSG_established = 0,
    MSG_establish_failed = 1,
    ACTION_connect = 2,
    MSG_connected = 3,
    ACTION_try_psync = 4,
    ACTION_try_psync_recover = 5,
    ACTION_try_full_sync = 6,
    MSG_rdb_ready = 7,
    MSG_rdb_feeding = 8,
    MSG_feed_ready = 9,
    MSG_feeding = 10,
    MSG_sync_failed = 11,
    MSG_partial_sync_failed = 12,
    ACTION_rdb_feed = 13,
    MSG_rdb_sync_error = 14,
    MSG_rdb_sync_performed = 15,
    ACTION_feed = 16,
    MSG_in_feed = 17,
    MSG_dst_disconnected = 18,
    MSG_src_disconnected = 19,
    MSG_src_disconnect_recovering = 20,
    MSG_fatal_error_occured = 21,
    MSG_shard_info_changed = 22,
    ACTION_destruct = 23,
    MSG_destruct_performed = 24,
    ACTION_drain_dst = 25,
    ACTION_drain_dst_timeout = 26,
    MSG_drain_dst_timeout = 27,
    MSG_drain_dst_completed = 28,
    MSG_timer_notification = 29,
    ACTION_shutdown = 30,
    MSG_alert = 31,
    ACTION_write_replconf = 32,
    MSG_rdb_low_watermark = 33,
    ACTION_detail_report = 34,
    ACTION_reconfigure = 35,
    ACTION_verify_stale_replica = 36,
    MSG_consistent_answer = 37,
    ACTION_handle_signal = 38,
    MSG_NONE = 39,
};

// Actor states (`mState` of every actor). st_unkown is no state of its own: it names every value
// from 22 up.
enum syncer_state_t : uint32_t {
    st_clean = 0,
    st_connected = 1,
    st_try_full_sync = 2,
    st_try_psync = 3,
    st_partial_sync_failed = 4,
    st_rdb_ready = 5,
    st_feed_ready = 6,
    st_in_rdb = 7,
    st_gradual_fullsync = 8,
    st_gradual_src = 9,
    st_in_sync = 10,
    st_dst_draining = 11,
    st_dst_drain_done = 12,
    st_dst_disconnected = 13,
    st_src_disconnected = 14,
    st_fatal = 15,
    st_cleaning = 16,
    st_destructing = 17,
    st_ready_for_destrcruction = 18,
    st_timer_wait = 19,
    st_verify_stale_replica = 20,
    st_shutdown = 21,
    st_unkown = 22,
};

constexpr uint32_t MSG_TYPE_NAMES_COUNT = 40;
constexpr uint32_t SYNCER_STATE_NAMES_COUNT = 23;

// The name tables, indexed by value; the last entry names every value out of range.
extern const char* const MSG_type_names[MSG_TYPE_NAMES_COUNT];
extern const char* const syncer_state_names[SYNCER_STATE_NAMES_COUNT];

// Name of a message id; "MSG_NONE" for 39 and above.
const char* msg_type_to_name(uint32_t msg);
// Name of a state; "st_unkown" for 22 and above.
const char* syncer_state_to_name(uint32_t state);
// Value of an exact (case-sensitive) message name; MSG_NONE (39) for a null text or a text that
// is no message name.
uint32_t msg_type_from_name(const char* name);
// Value of an exact state name; st_unkown (22) for a null text or a text that is no state name.
uint32_t syncer_state_from_name(const char* name);
