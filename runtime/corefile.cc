// Core-file size limit; main thread, start-up only.
#include "runtime/corefile.h"

#include <errno.h>
#include <sys/resource.h>

#include "infra/log.h"

void SetCorefileLimit(bool enable) {
    char err[100];
    rlimit lim;
    // setrlimit writes the soft and hard limits together, so both current values are read first.
    if (getrlimit(RLIMIT_CORE, &lim) != 0) {
        // Saved before the conversion call, so the logged number is the one getrlimit left.
        int e = errno;
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_ERROR("getrlimit failed, error was : %s , errno %d", err, e);
        return;
    }
    // A soft limit may not exceed the hard one, so the hard limit is raised first, in a call of
    // its own.
    if (enable && lim.rlim_max != RLIM_INFINITY) {
        rlim_t oldMax = lim.rlim_max;
        lim.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_CORE, &lim) != 0) {
            int e = errno;
            convert_errno_to_strerr(err, sizeof(err));
            BLOG_ERROR("setrlimit failed to set to RLIMIT_CORE max value to RLIM_INFINITY, error was : %s, errno %d , "
                       "core installation flag : %d",
                       err, e, 1);
            lim.rlim_max = oldMax;
        }
    }
    // Disabling leaves the hard limit as it was read, so the soft limit can be raised again later.
    lim.rlim_cur = enable ? RLIM_INFINITY : 0;
    if (setrlimit(RLIMIT_CORE, &lim) != 0) {
        int e = errno;
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_ERROR("setrlimit failed, error was : %s, errno %d , core installation flag : %d", err, e, enable ? 1 : 0);
        return;
    }
    BLOG_INFO("core dump %s successfully", enable ? "enabled" : "disabled");
}
