// TLS files for tests, made with the openssl command line in a temporary directory of their own: a
// CA, a server certificate for localhost / 127.0.0.1 / ::1 and a client certificate signed by it,
// a second, unrelated CA (for verification failures), a server certificate from the same CA for
// another name only (other.test, no IP entries: for name checks) and the client key again, protected
// by a passphrase. EC P-256 keys, valid for two days.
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
    // Signed by caFile() for the DNS name otherName() only.
    std::string otherNameCertFile() const { return mDir.file("other-name.crt"); }
    std::string otherNameKeyFile() const { return mDir.file("other-name.key"); }
    static const char* otherName() { return "other.test"; }
    // clientKeyFile() encrypted with a passphrase (AES-256).
    std::string encryptedClientKeyFile() const { return mDir.file("client-enc.key"); }
    const std::string& dir() const { return mDir.path(); }

private:
    bool openssl(const std::vector<std::string>& args);
    bool makeCa(const std::string& name, const std::string& cn);
    bool makeSigned(const std::string& name, const std::string& cn, const std::string& extensions);

    TempDir mDir;
};

}  // namespace testsupport
