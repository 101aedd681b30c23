// Result code shared by every connection, authentication and command function (blocking and
// asynchronous). Values 1, 9 and 10 are never produced.
#pragma once

#include <stdint.h>

enum connect_status_t : uint32_t {
    CONNECT_OK = 0,
    CONNECT_SASL_FAILED = 2,
    CONNECT_AUTH_FAILED = 3,
    CONNECT_BIND_FAILED = 4,
    CONNECT_VERSION_FAILED = 5,
    CONNECT_SYNC_INFO_FAILED = 6,
    CONNECT_SYNC_INFO_PARTIAL = 7,
    CONNECT_RESOLVE_FAILED = 8,
    CONNECT_FAILED = 11,
    CONNECT_COMPRESSION_UNSUPPORTED = 12,
    CONNECT_ENCRYPTION_REQUIRED = 13,
    CONNECT_HOSTNAME_TOO_LONG = 14,
    CONNECT_OLD_CRDT_MODULE = 15,
    CONNECT_INVALID_ARGUMENT = 16,
    CONNECT_PROTOCOL_UNSUPPORTED = 17,
    CONNECT_IO_ERROR = 18,
};
