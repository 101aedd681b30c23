// The two switches that start-up applies after the configuration has been read, whichever way it
// was read: "--TESTING" (testing mode, proxy's local port 3334) and "--COREDUMP" (core files on).
#pragma once

#include "core/GlobalConfig.h"

// Scans every argument after the program name, in order, comparing whole arguments.
void applyStartupSwitches(GlobalConfig* cfg, int argc, char** argv);
