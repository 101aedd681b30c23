// The caller's side of one snapshot conversion in the fuzz targets: the snapshot in memory behind
// the reader table, no destination socket (commands are built and discarded), never cancelled.
// convertAndCheck aborts when the converter breaks its promises: a result other than success or
// failure, an error text count other than none on success and one on failure, an empty text, a
// read past the input, or progress that goes back or beyond the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dumpkit/rdb_to_cmds.h"

namespace rdbfuzz {

struct Input {
    std::string data;
    size_t pos = 0;
    int errors = 0;
    int64_t progress = 0;
};

inline int readFn(void* ctx, void* buf, size_t count) {
    Input* in = static_cast<Input*>(ctx);
    if (count == 0 || in->data.size() - in->pos < count) return 0;
    memcpy(buf, in->data.data() + in->pos, count);
    in->pos += count;
    return 1;
}

inline uint64_t totalFn(void* ctx) { return static_cast<Input*>(ctx)->pos; }
inline int discardFn(void*) { return 1; }
inline int notCancelled(void*) { return 0; }

inline int errorFn(void* ctx, const char* text) {
    Input* in = static_cast<Input*>(ctx);
    ++in->errors;
    if (!text || !*text) abort();
    return -1;
}

inline void progressFn(void* ctx, int64_t transferred) {
    Input* in = static_cast<Input*>(ctx);
    if (transferred < in->progress || static_cast<uint64_t>(transferred) > in->data.size()) abort();
    in->progress = transferred;
}

inline void convertAndCheck(Input& in, const char* version, int counters, int64_t maxBulk) {
    static const rdb_reader_table table = {readFn, nullptr, totalFn, discardFn, nullptr};
    int rc = sock2sock_rdb_to_cmds(-1, nullptr, 0, static_cast<int64_t>(in.data.size()), progressFn, nullptr,
                                   notCancelled, errorFn, &in, &table, 0, version, counters, maxBulk, 0, nullptr);
    if (rc == RDB_CONVERT_OK && in.errors != 0) abort();
    if (rc == RDB_CONVERT_FAILED && in.errors != 1) abort();
    if (rc != RDB_CONVERT_OK && rc != RDB_CONVERT_FAILED) abort();
    if (in.pos > in.data.size()) abort();
}

}  // namespace rdbfuzz
