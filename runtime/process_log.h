// The process log as both configuration readers make it: one log object with the identity
// "ferrowd", opened and published in g_log. Main thread, start-up only.
#pragma once

#include <string>

// Creates, opens and publishes the log (kind LOG_KIND_STDERR or LOG_KIND_FILE with `path`).
void open_process_log(int level, int kind, const std::string& path);
