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

#include "fuzz/rdb_convert_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t opt = data[0];
    rdbfuzz::Input in;
    if (opt & 0x10) in.data = "REDIS0010";
    in.data.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const char* versions[] = {"7.0", "6.0", "3.2", "2.2"};
    rdbfuzz::convertAndCheck(in, versions[(opt >> 2) & 3], opt & 1, (opt & 2) ? 16 : 0);
    return 0;
}
