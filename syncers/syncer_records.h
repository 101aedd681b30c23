// Small records of a shard syncer: the state of a psync attempt, the pipeline entry of one request
// in flight and one lag sample. Plain values, owned by the syncer and changed on its thread under
// its mutex.
#pragma once

#include <stdint.h>
#include <sys/time.h>

// State of the current psync attempt (`mPsyncStatus`); 0 means no attempt was made.
enum psync_response_t : uint32_t {
    PSYNC_RESPONSE_NONE = 0,
    PSYNC_RESPONSE_STILL_PENDING = 1,
    PSYNC_RESPONSE_PARTIAL_CONTINUE = 2,
    PSYNC_RESPONSE_FULL_RESYNC = 3,
    PSYNC_RESPONSE_WAITING_FOR_RDB_SIZE = 4,
    PSYNC_RESPONSE_ERROR = 5,
    PSYNC_RESPONSE_UNDEF = 6,  // the reply has been handled; the stream is read
};

// Name of status 1 to 6 for log lines; "PSYNC_RESPONSE_NONE" for 0 and any other value.
const char* psync_response_name(uint32_t status);

// One source request in flight, from the end of its reading until the destination's reply.
struct PipelineEntry {
    uint64_t startOffset;  // src_repl_offset_last_cmd when the request ended
    uint64_t endOffset;    // src_repl_offset when the request ended
    timeval reqTime;       // when the request's first bytes were passed
    uint32_t txnMark;      // 0, 1 inside a transaction, 2 for the request that ends one
    char command[22];      // the captured command-name bulk, for logs
    char request[50];      // the first 49 bytes forwarded after the command name, for logs
};

// The source's replication offset at one moment, queued until the destination covers it.
struct LagSample {
    uint64_t sec;
    uint64_t usec;
    uint64_t master_repl_offset;
};
