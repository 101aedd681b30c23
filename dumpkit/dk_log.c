#include "dumpkit/dk_log.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>

static _Atomic(rdb_log_function_t) g_log_fn; /* null until the program registers one */
static atomic_int g_log_level = RDB_LOG_WARN;

void rdb_init(void) {}

void rdb_set_log_function(rdb_log_function_t fn) { atomic_store(&g_log_fn, fn); }

void rdb_set_log_level(int level) { atomic_store(&g_log_level, level); }

int dk_log_enabled(int level) { return atomic_load(&g_log_fn) != NULL && level <= atomic_load(&g_log_level); }

void dk_log(int level, const char* fmt, ...) {
    rdb_log_function_t fn = atomic_load(&g_log_fn);
    if (!fn || level > atomic_load(&g_log_level)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fn(level, buf);
}
