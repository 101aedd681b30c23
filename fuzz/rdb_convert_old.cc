// libFuzzer target for the value decoders beyond the common types: streams (read through for
// RESTORE, and read again for commands), module values, ziplists, zipmaps, quicklists of
// ziplists, linked lists, text scores, set listpacks and hashes with field expiry. The first byte
// chooses the snapshot format version, the destination version (RESTORE or commands), a small
// max_bulk_len and counters; the second the value type. The rest is the value of one key, after
// which the end opcode and an unchecked (zero) checksum are appended, so that the fuzzer spends
// its time inside the value. No destination socket: commands are built and discarded. The
// converter must end with success or exactly one error text and never read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dumpkit/rdb_to_cmds.h"

namespace {

struct Input {
    std::string data;
    size_t pos = 0;
    int errors = 0;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const unsigned formats[] = {4, 6, 7, 8, 9, 10, 11, 12};
    static const char* versions[] = {"7.0", "6.2", "7.4", "3.2"};
    static const uint8_t types[] = {1, 3, 6, 7, 9, 10, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 16, 17, 18};
    uint8_t opt = data[0];
    char header[16];
    snprintf(header, sizeof(header), "REDIS%04u", formats[opt & 7]);
    Input in;
    in.data = header;
    in.data += static_cast<char>(types[data[1] % sizeof(types)]);
    in.data += "\x01k";
    in.data.append(reinterpret_cast<const char*>(data) + 2, size - 2);
    in.data += '\xff';
    in.data.append(8, '\0');
    static const rdb_reader_table table = {readFn, nullptr, totalFn, discardFn, nullptr};
    int rc = sock2sock_rdb_to_cmds(-1, nullptr, 0, static_cast<int64_t>(in.data.size()), nullptr, nullptr,
                                   notCancelled, errorFn, &in, &table, 0, versions[(opt >> 3) & 3], (opt >> 6) & 1,
                                   (opt & 0x20) ? 64 : 0, 0, nullptr);
    if (rc == RDB_CONVERT_OK && in.errors != 0) abort();
    if (rc == RDB_CONVERT_FAILED && in.errors != 1) abort();
    if (rc != RDB_CONVERT_OK && rc != RDB_CONVERT_FAILED) abort();
    if (in.pos > in.data.size()) abort();
    return 0;
}
