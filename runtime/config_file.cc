// Configuration from a JSON file: not part of this build yet, so "-f <path>" is refused.
#include "runtime/config_file.h"

#include <stdio.h>

int loadConfigFile(const char* path) {
    fprintf(stderr, "configuration file '%s' not read: the JSON configuration file is not available in this build\n",
            path != nullptr ? path : "");
    return 1;
}
