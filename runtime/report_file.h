// Report files at fixed, well-known paths (under /tmp): the detailed reports and the allocator
// report. Anyone may plant a link, a FIFO or a directory at such a path before the process writes
// there, so a report is written only into a regular file reached without following a final
// symbolic link, and is truncated only once it is known to be one.
//
// Thread: any; no shared state.
#pragma once

#include <string>

// Opens `path` for a report: created with mode 0644 when missing (O_NOFOLLOW, O_NONBLOCK so a
// planted FIFO cannot block the caller, O_CLOEXEC), kept only when it is a regular file, then
// truncated. Write-only, or read-write with `readable`. The descriptor (the caller closes it), or
// -1 with errno set (ELOOP for a link, EINVAL for something other than a regular file).
int openReportFile(const std::string& path, bool readable = false);

// Replaces the content of the report file `path` by `text` (openReportFile, then every byte
// written). False when the file could not be opened or written.
bool writeReportFile(const std::string& path, const std::string& text);
