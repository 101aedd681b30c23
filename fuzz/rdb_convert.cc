// libFuzzer target for the snapshot converter (sock2sock_rdb_to_cmds) on arbitrary snapshots.
// The first byte chooses the options (counters, a small max_bulk_len, the destination version,
// whether the version-10 header is put in front); the rest is the snapshot, read through the
// reader table with no destination socket (commands are built and discarded). The converter must
// end with success or with exactly one error text, never cancel by itself, and never take more
// bytes than the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dumpkit/rdb_to_cmds.h"

namespace {

struct Input {
    std::string data;
    size_t pos = 0;
    int errors = 0;
    int64_t progress = 0;
};

int readFn(void* ctx, void* buf, size_t count) {
    Input* in = static_cast<Input*>(ctx);
    if (count == 0 || in->data.size() - in->pos < count) return 0;
    memcpy(buf, in->data.data() + in->pos, count);
    in->pos += count;
    return 1;
}

uint64_t totalFn(void* ctx) { return static_cast<Input*>(ctx)->pos; }
int discardFn(void*) { return 1; }
int notCancelled(void*) { return 0; }

int errorFn(void* ctx, const char* text) {
    Input* in = static_cast<Input*>(ctx);
    ++in->errors;
    if (!text || !*text) abort();
    return -1;
}

void progressFn(void* ctx, int64_t transferred) {
    Input* in = static_cast<Input*>(ctx);
    if (transferred < in->progress || static_cast<uint64_t>(transferred) > in->data.size()) abort();
    in->progress = transferred;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t opt = data[0];
    Input in;
    if (opt & 0x10) in.data = "REDIS0010";
    in.data.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const char* versions[] = {"7.0", "6.0", "3.2", "2.2"};
    static const rdb_reader_table table = {readFn, nullptr, totalFn, discardFn, nullptr};
    int rc = sock2sock_rdb_to_cmds(-1, nullptr, 0, static_cast<int64_t>(in.data.size()), progressFn, nullptr,
                                   notCancelled, errorFn, &in, &table, 0, versions[(opt >> 2) & 3], opt & 1,
                                   (opt & 2) ? 16 : 0, 0, nullptr);
    if (rc == RDB_CONVERT_OK && in.errors != 0) abort();
    if (rc == RDB_CONVERT_FAILED && in.errors != 1) abort();
    if (rc != RDB_CONVERT_OK && rc != RDB_CONVERT_FAILED) abort();
    if (in.pos > in.data.size()) abort();
    return 0;
}
