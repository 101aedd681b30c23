/* Internal log helper of the layer: formats a text and hands it to the registered function
 * when its level is admitted. Any thread may call it. */
#ifndef DUMPKIT_DK_LOG_H
#define DUMPKIT_DK_LOG_H

#include "dumpkit/dumpkit.h"

#ifdef __cplusplus
extern "C" {
#endif

int dk_log_enabled(int level);
void dk_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
