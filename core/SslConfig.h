// TLS file names of one source: client key, client certificate and the CA file that verifies the
// server. Built once while the configuration is read and shared (read-only) by every copy of the
// source's address, on any thread.
#pragma once

#include <string>

struct SslConfig {
    SslConfig(const char* key, const char* cert, const char* ca) : keyfile(key), cert_file(cert), caFile(ca) {}

    std::string keyfile;
    std::string cert_file;
    std::string caFile;
};
