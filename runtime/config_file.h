// Configuration from a JSON file: start-up with "-f <path>" (loadConfigFile) and the record reader
// shared with the reload comparison (loadJsonConfig). Main thread only.
#pragma once

#include <json/value.h>

#include <string>

#include "core/GlobalConfig.h"

// The path given with "-f"; null when the process was started with options. The reload reads the
// same file again through it.
extern const char* configFilePath;

// What a record is read for. At start-up the record becomes the running configuration: an
// unparsable destination URL ends the process (code 1) and each source with TLS files gets its
// context (a file that cannot be loaded ends the process, code 2). A reload only compares: those
// two faults refuse the record with a log line, and TLS files are only test-loaded, no context is
// kept.
enum json_config_use_t {
    JSON_CONFIG_STARTUP = 0,
    JSON_CONFIG_RELOAD = 1,
};

// Keeps `path` in configFilePath, reads and parses the file, sets up the log from its "log_file"
// and "log_level" and builds the record, published in GlobalCTX::st_config. 0 on success; 1 after
// a message otherwise (st_config unchanged).
int loadConfigFile(const char* path);

// Reads and parses a configuration file (comments allowed); false with the reader's messages in
// *errors when the file cannot be opened or parsed. Never throws.
bool readConfigDocument(const char* path, Json::Value* root, std::string* errors);

// A new record built from the parsed document, owned by the caller; null after the first problem
// has been reported (standard error or the log, as each key says).
GlobalConfig* loadJsonConfig(const Json::Value& root, json_config_use_t use = JSON_CONFIG_STARTUP);
