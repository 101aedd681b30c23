/*
 * Produces the TLS files by running the openssl program as a child process, one command at a time,
 * inside the object's temporary directory. The steps are chained with &&, so the first failure
 * ends the run, and files made before it stay until the directory goes. Command output goes to a
 * log, which is copied to stderr only when the command ends badly.
 */
#include "tests/support/test_certificates.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

namespace {
constexpr auto kOpensslDeadline = std::chrono::seconds(30);
const char* const kOpenssl = "/usr/bin/openssl";
}  // namespace

TestCertificates::TestCertificates() : mDir("fwtls") {}

// True only for a normal exit with status 0. args must not be empty: args[0], the subcommand, is
// named in the messages.
bool TestCertificates::openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string logPath = mDir.file("openssl.log");
    // O_TRUNC empties the log for each command, so a failure shows only its own output.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string error;
    pid_t pid = spawnChild(argv, log, log, &error);
    if (log >= 0) close(log);
    if (pid < 0) {
        fprintf(stderr, "TestCertificates: %s\n", error.c_str());
        return false;
    }
    int status = 0;
    if (!waitChild(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kOpensslDeadline), &status)) {
        stopChild(pid, std::chrono::milliseconds(1000));
        fprintf(stderr, "TestCertificates: openssl %s timed out\n", args[0].c_str());
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string out;
        readFile(logPath, &out);
        fprintf(stderr, "TestCertificates: openssl %s failed (%s):\n%s\n", args[0].c_str(),
                describeStatus(status).c_str(), out.c_str());
        return false;
    }
    return true;
}

bool TestCertificates::makeCa(const std::string& name, const std::string& cn) {
    // -x509 makes req write a self-signed certificate instead of a request, and -nodes leaves the
    // key unencrypted, so no passphrase is asked for.
    return openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", mDir.file(name + ".key"), "-out", mDir.file(name + ".crt"), "-days", "2", "-subj",
                    "/CN=" + cn});
}

bool TestCertificates::makeSigned(const std::string& name, const std::string& cn, const std::string& extensions) {
    // x509 -req takes the extensions from this file; the request made below carries none of them.
    if (!mDir.write(name + ".ext", extensions)) return false;
    return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    mDir.file(name + ".key"), "-out", mDir.file(name + ".csr"), "-subj", "/CN=" + cn}) &&
           openssl({"x509", "-req", "-in", mDir.file(name + ".csr"), "-CA", caFile(), "-CAkey", mDir.file("ca.key"),
                    "-CAcreateserial", "-out", mDir.file(name + ".crt"), "-days", "2", "-extfile",
                    mDir.file(name + ".ext")});
}

bool TestCertificates::generate() {
    if (!mDir.ok()) return false;
    // The order matters: makeSigned needs the certificate and key of "ca", and the last step
    // encrypts the client.key that the "client" step wrote.
    return makeCa("ca", "ferrowd test CA") && makeCa("other-ca", "unrelated test CA") &&
           makeSigned("server", "localhost",
                      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n") &&
           makeSigned("client", "ferrowd test client", "extendedKeyUsage=clientAuth\n") &&
           makeSigned("other-name", otherName(),
                      std::string("subjectAltName=DNS:") + otherName() + "\nextendedKeyUsage=serverAuth\n") &&
           openssl({"pkey", "-in", clientKeyFile(), "-out", encryptedClientKeyFile(), "-aes256", "-passout",
                    "pass:ferrowd-test-passphrase"});
}

}  // namespace testsupport
