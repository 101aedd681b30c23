// TLS files for tests, made with the openssl command line in a temporary directory of their own: a
// CA, a server certificate for localhost / 127.0.0.1 / ::1 and a client certificate signed by it,
// and a second, unrelated CA (for verification failures). EC P-256 keys, valid for two days.
// Used by one thread; the files go with the object.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class TestCertificates {
public:
    TestCertificates();

    // Makes all files; false (with the openssl output on stderr) on failure.
    bool generate();

    std::string caFile() const { return mDir.file("ca.crt"); }
    std::string serverCertFile() const { return mDir.file("server.crt"); }
    std::string serverKeyFile() const { return mDir.file("server.key"); }
    std::string clientCertFile() const { return mDir.file("client.crt"); }
    std::string clientKeyFile() const { return mDir.file("client.key"); }
    std::string otherCaFile() const { return mDir.file("other-ca.crt"); }
    const std::string& dir() const { return mDir.path(); }

private:
    bool openssl(const std::vector<std::string>& args);
    bool makeCa(const std::string& name, const std::string& cn);
    bool makeSigned(const std::string& name, const std::string& cn, const std::string& extensions);

    TempDir mDir;
};

}  // namespace testsupport
