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

#include "fuzz/rdb_convert_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const unsigned formats[] = {4, 6, 7, 8, 9, 10, 11, 12};
    static const char* versions[] = {"7.0", "6.2", "7.4", "3.2"};
    static const uint8_t types[] = {1, 3, 6, 7, 9, 10, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 16, 17, 18};
    uint8_t opt = data[0];
    char header[16];
    snprintf(header, sizeof(header), "REDIS%04u", formats[opt & 7]);
    rdbfuzz::Input in;
    in.data = header;
    in.data += static_cast<char>(types[data[1] % sizeof(types)]);
    in.data += "\x01k";
    in.data.append(reinterpret_cast<const char*>(data) + 2, size - 2);
    in.data += '\xff';
    in.data.append(8, '\0');
    rdbfuzz::convertAndCheck(in, versions[(opt >> 3) & 3], (opt >> 6) & 1, (opt & 0x20) ? 64 : 0);
    return 0;
}
