// Streams of the snapshot (value types 15, 19 and 21): the entries in their listpack nodes, the
// stream's length, last id, first id, largest deleted id and count of entries ever added, and the
// consumer groups with their last id, entries read, pending list (id, delivery time, delivery
// count) and consumers with their pending ids.
//
// Every stream is first read ahead: through to its end with its bytes kept (and checked), up to
// RestoreRule::kStreamHold bytes, gathering the pending ids of its groups. It goes as RESTORE of
// those bytes when the RESTORE rule allows (rdb_restore.h); otherwise the kept bytes are read
// again and the stream is rebuilt by commands: XADD with explicit ids (and a placeholder entry
// for each pending id whose entry is gone, so that it can be claimed), XGROUP CREATE (with
// ENTRIESREAD from 7.0), XGROUP CREATECONSUMER (from 6.2), XCLAIM ... TIME RETRYCOUNT FORCE
// JUSTID for every pending entry, XTRIM / XDEL of the placeholders, then XSETID (with ENTRIESADDED
// and MAXDELETEDID from 7.0). A stream longer than the look-ahead is rebuilt as it is read, before
// its groups are known: a pending id without its entry then fails the conversion (the claim's
// empty reply tells), naming the key. The pending list of one group is held while its consumers
// are read (its delivery times and counts are needed for theirs), up to kMaxHeldPending entries;
// the look-ahead holds up to as many pending ids of all groups. RDB thread only.
#pragma once

#include <stdint.h>

namespace dumpkit {

const uint64_t kMaxHeldPending = 1024 * 1024;

}  // namespace dumpkit
