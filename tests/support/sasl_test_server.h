// The SASL server the syncer's endpoints sit behind in production, for tests: a FakeRespServer that
// answers "AUTH SASL:..." with the server side of Cyrus SASL (service "brontel_sasl", one realm,
// one user in a sasldb file of the test process's own temporary directory; no system file is
// read or written). "SASL:mech_list" gets the configured mechanism list as a bulk string (or the
// refusal of an unencrypted connection), "SASL:<mechanism>" starts the exchange, every later
// "SASL:<bytes>" is one client response: a challenge comes back as a bulk string, success as
// "+OK", a failure as an error reply. Other commands get the FakeRespServer's defaults; tests may
// add rules (CLIENT SETNAME, ...) on fake(). Thread-safe like the FakeRespServer it wraps.
#pragma once

#include <sasl/sasl.h>

#include <map>
#include <mutex>
#include <string>

#include "tests/support/fake_resp_server.h"

namespace testsupport {

class SaslTestServer {
public:
    struct Options {
        std::string user = "alice";
        std::string password = "s3cret-Pw";
        std::string realm = "ferrowd-test";
        // The name the client's DIGEST-MD5 response must name (the endpoint's resolved address).
        std::string serverName = "127.0.0.1";
        // The answer to "SASL:mech_list"; the mechanisms it names are the ones a client may start.
        std::string mechList = "PLAIN DIGEST-MD5";
        // Refuse "SASL:mech_list" with "unencrypted connection is prohibited".
        bool refuseUnencrypted = false;
    };

    SaslTestServer();
    explicit SaslTestServer(Options options);
    ~SaslTestServer();
    SaslTestServer(const SaslTestServer&) = delete;
    SaslTestServer& operator=(const SaslTestServer&) = delete;

    // Stores the user in the sasldb file and starts listening on a free 127.0.0.1 port.
    bool start();
    int port() const { return mFake.port(); }
    FakeRespServer& fake() { return mFake; }

    // Exchanges that ended in "+OK" / in an error reply, over all connections.
    int succeeded() const;
    int failed() const;

private:
    std::string onAuth(const FakeRespServer::Request& req);
    std::string step(int conn, const std::string& data);
    void dropConn(int conn);

    Options mOptions;
    FakeRespServer mFake;
    mutable std::mutex mMutex;
    std::map<int, sasl_conn_t*> mConns;  // exchanges under way, by connection id
    int mSucceeded = 0;
    int mFailed = 0;
};

}  // namespace testsupport
