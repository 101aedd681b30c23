// A small scanner of the destination's replies to the converter's commands (RESP2: status,
// error, integer, bulk and nested arrays). It only counts replies and picks out the text of
// error replies; the values are not kept. Pure functions, any thread.
#pragma once

#include <stddef.h>

namespace dumpkit {

enum class ReplyScan { Complete, Incomplete, Malformed };

// Scans one reply at data[0, len). Complete: *used is its size; for a top-level error reply
// *errText/*errLen are its text (without the "-" and the line end), else *errText is null.
ReplyScan scanReply(const char* data, size_t len, size_t* used, const char** errText, size_t* errLen);

}  // namespace dumpkit
