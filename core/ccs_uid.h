// Hierarchical object id of the configuration store: the database uid, then optionally the source
// uid and the shard index. The record keeps its ready-made text ("7:2") because store keys, alert
// hashes and log lines all use it. A plain value type: copy it freely, no thread rules.
#pragma once

#include <stdint.h>

constexpr int CCS_UID_MAX_LEVELS = 4;
// Longest text form, terminator excluded.
constexpr int CCS_UID_STR_MAX = 23;

struct ccs_uid_t {
    uint32_t id0 = 0;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint32_t id3 = 0;
    uint32_t levels = 0;                  // ids in use, 0 to 4
    char str_rep[CCS_UID_STR_MAX + 1] = {};  // ids in use joined by ":"; empty at 0 levels
};

// All fields zero.
void ccs_uid_clear(ccs_uid_t* id);
// One level holding `value`; returns 1.
int ccs_uid_init(ccs_uid_t* id, uint32_t value);
// Appends one level; the new number of levels, or -1 when four are held (nothing changes) or the
// text would pass 23 characters (the id is stored and counted, the text keeps its old form).
int ccs_uid_push(ccs_uid_t* id, uint32_t value);
// Same levels and same ids within them; false when either is null.
bool ccs_uid_equals(const ccs_uid_t* a, const ccs_uid_t* b);
// Pushes every level of `other`; the new number of levels, or -1 on the first refused push.
int ccs_uid_append(ccs_uid_t* id, const ccs_uid_t* other);
// Clears `id` and reads up to four ":"-separated decimal u32 numbers; the number of levels read,
// 0 for an empty text, -1 for a null or malformed one (id left cleared).
int ccs_uid_parse(ccs_uid_t* id, const char* text);
// Whole-record comparison: 0 when every field (text included) is equal, else the sign of the first
// difference.
int ccs_uid_compare(const ccs_uid_t* a, const ccs_uid_t* b);
// The id at `index` (0 to 3).
uint32_t ccs_uid_get(const ccs_uid_t* id, uint32_t index);
