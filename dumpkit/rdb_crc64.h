// The snapshot checksum: CRC-64 with the Jones polynomial (0xad93d23594c935a9), reflected, initial
// value 0, no final xor; the value of "123456789" is 0xe9c6d914c4b8d9ca. Pure function, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace dumpkit {

// Continues `crc` over data[0, len).
uint64_t crc64(uint64_t crc, const void* data, size_t len);

}  // namespace dumpkit
