// The configuration comparison of SIGHUP: the file the process was started with is read again
// into a second record, changes the process cannot follow are refused, the others are reported as
// difference bits (config_diff_t) and logged one line each. The running record is never replaced
// and the process never ends here. Main thread only.
#pragma once

#include <stdint.h>

#include <vector>

#include "runtime/BaseSyncerConfig.h"
#include "core/GlobalConfig.h"

// Reads configFilePath again into a new record owned by the caller; null (logged) when the process
// was started without a file, the file cannot be used, or it changes the database uid, the
// destination URL, the proxy flag or the replication mode of the running record.
GlobalConfig* reloadConfigFile();

// Difference bits of `newCfg` against `running`. The uids of sources changed in place, removed and
// added are appended to the three vectors, each in ascending order.
uint32_t compare(const GlobalConfig* newCfg, const GlobalConfig* running, std::vector<uint32_t>* changed,
                 std::vector<uint32_t>* removed, std::vector<uint32_t>* added);

// One log line at `level` per set bit, naming `name`.
void log_config_change(int level, const char* name, uint32_t bits);
