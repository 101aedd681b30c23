// The process log of start-up; see process_log.h.
#include "runtime/process_log.h"

#include "infra/log.h"

void open_process_log(int level, int kind, const std::string& path) {
    auto* log = new brontel_log();
    log->level = level;
    log->kind = kind;
    log->path = path;
    log->ident = "ferrowd";
    log_error_open(log);
    g_log = log;  // lives as long as the process
}
