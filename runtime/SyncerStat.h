// Statistics record of one actor: the destination side and the source side of its stream. A shard
// syncer keeps its own up to date (under its mutex); a manager's is the sum of its children's,
// built by its status collection. A plain value: copy it freely; the owner decides the locking.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

// Longest replication id, terminator excluded.
constexpr size_t SYNCER_RUN_ID_MAX = 40;

struct SyncerDstStats {
    uint32_t state = 0;
    uint64_t total_rbd = 0;
    uint64_t rbd_processed = 0;
    timeval last_reqt{0, 0};  // last request sent to the destination
    timeval last_resp{0, 0};  // last reply from the destination
    uint64_t dst_repl_offset = 0;  // acknowledged by the destination; with psync_run_id the psync position
    uint64_t dst_repl_offset_actual = 0;
    uint64_t dst_lag = 0;
};

struct SyncerSrcStats {
    SyncerSrcStats();
    // Stores `runId` cut to SYNCER_RUN_ID_MAX characters; null gives "?".
    void setRunId(const char* runId);

    uint64_t output_buf = 0;
    uint64_t master_repl_offset = 0;  // the source's own offset as last sampled
    uint64_t src_repl_offset = 0;     // offset of the stream read from the source
    uint64_t src_repl_offset_last_cmd = 0;  // offset at the end of the last complete command
    uint64_t ingress_bytes = 0;
    uint64_t ingress_bytes_decompressed = 0;
    uint64_t rdb_size = 0;
    uint64_t rdb_transferred = 0;
    char psync_run_id[SYNCER_RUN_ID_MAX + 1];  // "?" when no replication id is known
};

class SyncerStat {
public:
    // All zero; psync_run_id "?".
    SyncerStat() = default;

    SyncerDstStats dstStats;
    SyncerSrcStats srcStats;
};
