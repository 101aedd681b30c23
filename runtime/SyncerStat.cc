/*
 * Fills the fixed-size replication id field, reading at most 40 bytes and always terminating it.
 */
#include "runtime/SyncerStat.h"

#include <string.h>

SyncerSrcStats::SyncerSrcStats() { setRunId(nullptr); }

void SyncerSrcStats::setRunId(const char* runId) {
    if (runId == nullptr)
        runId = "?";
    size_t n = strnlen(runId, SYNCER_RUN_ID_MAX);
    memcpy(psync_run_id, runId, n);
    psync_run_id[n] = '\0';
}
