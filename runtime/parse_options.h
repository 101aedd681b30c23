// Command-line configuration: the option parser that builds the process's GlobalConfig, the source
// spec reader and the usage text. Main thread, start-up only; messages go to standard error
// because the log object does not exist until the parse has succeeded.
#pragma once

#include "core/ServerAddrInfo.h"

// Parses the whole command line. 0: GlobalCTX::st_config holds the new record and g_log exists.
// 1 or 23 (an overlong config_path): st_config is null again. Errors inside the option loop end
// the process with code 1 after their message.
int parseOptions(int argc, char** argv);

// Reads "uid:compression-level:url" into `addr`; 1 parsed, 0 not.
int parseSourceSpec(ServerAddrInfo* addr, const char* spec);

// Writes the usage text to standard output.
void printUsage(const char* prog);

// Exit code of start-up for a config_path longer than CONFIG_PATH_MAX.
constexpr int EXIT_CONFIG_PATH_TOO_LONG = 23;
