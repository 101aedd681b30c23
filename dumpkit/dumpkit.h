/* Process-wide set-up of the RDB utility layer: call rdb_init, rdb_set_log_function and
 * rdb_set_log_level once, in this order, before any other use. The layer keeps no parse state of
 * its own; the log hook and level are the only globals and are written once at start-up. */
#ifndef DUMPKIT_DUMPKIT_H
#define DUMPKIT_DUMPKIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Levels of the layer's own log texts, most severe first. */
enum rdb_log_level {
    RDB_LOG_ERROR = 0,
    RDB_LOG_WARN = 1,
    RDB_LOG_INFO = 2,
    RDB_LOG_DEBUG = 3,
};

typedef void (*rdb_log_function_t)(int level, const char* text);

void rdb_init(void);
void rdb_set_log_function(rdb_log_function_t fn);
void rdb_set_log_level(int level);

#ifdef __cplusplus
}
#endif

#endif
