// Streams of the snapshot (value types 15, 19 and 21): the entries in their listpack nodes, the
// stream's length, last id, first id, largest deleted id and count of entries ever added, and the
// consumer groups with their last id, entries read, pending list (id, delivery time, delivery
// count) and consumers with their pending ids.
//
// A stream goes as RESTORE of its value when the RESTORE rule allows (rdb_restore.h): the value is
// first read through to its end with its bytes kept (and checked), then sent as it stands. When
// it turns out longer than the rule allows, or the rule forbids RESTORE, the kept bytes are read
// again and the stream is rebuilt by commands: XADD with explicit ids, XSETID (with ENTRIESADDED
// and MAXDELETEDID from 7.0), XGROUP CREATE (with ENTRIESREAD from 7.0), XGROUP CREATECONSUMER
// (from 6.2) and XCLAIM ... TIME RETRYCOUNT FORCE JUSTID for every pending entry. The pending list
// of one group is held while its consumers are read (its delivery times and counts are needed for
// theirs), up to kMaxHeldPending entries. RDB thread only.
#pragma once

#include <stdint.h>

namespace dumpkit {

const uint64_t kMaxHeldPending = 1024 * 1024;

}  // namespace dumpkit
