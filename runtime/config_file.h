// Configuration from a JSON file (start-up with "-f <path>").
#pragma once

// Reads the file at `path` into a new GlobalConfig published in GlobalCTX::st_config; 0 on
// success, 1 otherwise (st_config stays null).
int loadConfigFile(const char* path);
