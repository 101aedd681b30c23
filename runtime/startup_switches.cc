// Start-up switches; main thread, start-up only.
#include "runtime/startup_switches.h"

#include <string.h>

#include "infra/log.h"
#include "runtime/corefile.h"

void applyStartupSwitches(GlobalConfig* cfg, int argc, char** argv) {
    brontel_assert(cfg != nullptr);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--TESTING") == 0) {
            cfg->testing = true;
            // Overwrites any port the configuration set, which is why this must run after it has
            // been read. Repeating the switch changes nothing.
            cfg->n_local_port = TESTING_LOCAL_PROXY_PORT;
        } else if (strcmp(argv[i], "--COREDUMP") == 0) {
            SetCorefileLimit(true);
        }
    }
}
