/*
 * Runs the server half of SASL exchanges behind a fake RESP server. start() initialises the
 * library once per process, stores the user and routes AUTH requests to onAuth(), which strips the
 * prefix and passes the rest to step(). step() keeps one library connection per client connection
 * while an exchange is under way. mMutex guards that map and both counters, whereas the user
 * database and the library set-up are shared by all instances in the process.
 */
#include "tests/support/sasl_test_server.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <sstream>

#include "servers/RedisSASLNegotiate.h"
#include "tests/support/resp.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

// Given both to saslpasswd2 when the user is stored and to sasl_server_new, so the two must keep
// using the same name.
const char kService[] = "brontel_sasl";

// One sasldb file for the whole test process, in its own temporary directory.
TempDir& saslDir() {
    // Created on first use and kept until the process exits, so later server instances find the
    // same database path.
    static TempDir dir("fwsasl");
    return dir;
}
std::string dbPath() { return saslDir().file("sasldb2"); }

// Answers the library's option lookups for the database path and the property plugin; other
// options are reported as not set. The library reads the result after this returns, so the path
// lives in a static string.
int getOption(void*, const char*, const char* option, const char** result, unsigned* len) {
    static const std::string path = dbPath();
    const char* value = nullptr;
    if (!strcmp(option, "sasldb_path")) value = path.c_str();
    else if (!strcmp(option, "auxprop_plugin")) value = "sasldb";
    if (!value) return SASL_FAIL;
    *result = value;
    if (len) *len = (unsigned)strlen(value);
    return SASL_OK;
}

int quietLog(void*, int, const char*) { return SASL_OK; }

// The callback table holds every function under one generic type, and the library casts it back
// according to the entry's id. Each id must therefore be paired with a function of the matching
// signature.
int (*asProc(void* fn))(void) { return reinterpret_cast<int (*)(void)>(fn); }

const sasl_callback_t* serverCallbacks() {
    static const sasl_callback_t cbs[] = {
        {SASL_CB_GETOPT, asProc(reinterpret_cast<void*>(&getOption)), nullptr},
        {SASL_CB_LOG, asProc(reinterpret_cast<void*>(&quietLog)), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    return cbs;
}

bool serverInit() {
    // The outcome of the first attempt is kept: later calls return it without trying again, and
    // concurrent callers wait for it.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // The program's own initialisation comes first: it registers the library's mutexes,
        // which must happen before any other call into the library.
        RedisSASLNegotiate::globalInit();
        ok = saslDir().ok() && sasl_server_init(serverCallbacks(), "ferrowd-test") == SASL_OK;
    });
    return ok;
}

// Stores user@realm with the password in the process's sasldb file through saslpasswd2.
bool storeUser(const std::string& user, const std::string& realm, const std::string& password) {
    // With -p the tool reads the password from its standard input, the pipe opened below, which
    // keeps it off the command line.
    std::string cmd = "/usr/sbin/saslpasswd2 -p -c -f '" + dbPath() + "' -u '" + realm + "' -a " + kService +
                      " '" + user + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "w");
    if (!p) return false;
    fwrite(password.data(), 1, password.size(), p);
    // Closing the pipe ends the tool's input and waits for it to exit; any status but 0 counts as
    // failure.
    return pclose(p) == 0;
}

bool offers(const std::string& list, const std::string& mech) {
    std::istringstream in(list);
    for (std::string w; in >> w;)
        if (w == mech) return true;
    return false;
}

}  // namespace

SaslTestServer::SaslTestServer() : SaslTestServer(Options()) {}

SaslTestServer::SaslTestServer(Options options) : mOptions(std::move(options)) {}

SaslTestServer::~SaslTestServer() {
    // Stopped before the exchanges are disposed of, because the AUTH rule reaches the same map
    // through `this`.
    mFake.stop();
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& c : mConns) sasl_dispose(&c.second);
    mConns.clear();
}

bool SaslTestServer::start() {
    if (!serverInit() || !storeUser(mOptions.user, mOptions.realm, mOptions.password)) return false;
    // Registered before listening starts, so the first client already meets the rule.
    mFake.onPrefix({"AUTH"}, [this](const FakeRespServer::Request& req) { return onAuth(req); });
    return mFake.startTcp();
}

int SaslTestServer::succeeded() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSucceeded;
}

int SaslTestServer::failed() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailed;
}

std::string SaslTestServer::onAuth(const FakeRespServer::Request& req) {
    if (req.args.size() != 2 || req.args[1].compare(0, 5, "SASL:") != 0)
        return respError("ERR only SASL authentication is accepted here");
    return step(req.conn, req.args[1].substr(5));
}

// The caller holds mMutex. A connection without an exchange is left alone.
void SaslTestServer::dropConn(int conn) {
    auto it = mConns.find(conn);
    if (it == mConns.end()) return;
    sasl_dispose(&it->second);
    mConns.erase(it);
}

// What `data` means depends on the connection: a mechanism name when no exchange is under way,
// otherwise the client's next response. "mech_list" is tested first, so it abandons a running
// exchange, which is then counted neither as succeeded nor as failed.
std::string SaslTestServer::step(int conn, const std::string& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (data == "mech_list") {
        dropConn(conn);
        if (mOptions.refuseUnencrypted) return respError("ERR unencrypted connection is prohibited");
        return respBulk(mOptions.mechList);
    }
    const char* out = nullptr;
    unsigned outlen = 0;
    int rc;
    auto it = mConns.find(conn);
    if (it == mConns.end()) {
        if (!offers(mOptions.mechList, data)) return respError("ERR SASL mechanism not offered");
        sasl_conn_t* sc = nullptr;
        rc = sasl_server_new(kService, mOptions.serverName.c_str(), mOptions.realm.c_str(), nullptr, nullptr,
                             serverCallbacks(), 0, &sc);
        if (rc != SASL_OK) return respError("ERR SASL server unavailable");
        // Stored before the exchange starts, so dropConn() below also frees it when the very first
        // step is final.
        mConns[conn] = sc;
        rc = sasl_server_start(sc, data.c_str(), nullptr, 0, &out, &outlen);
    } else {
        rc = sasl_server_step(it->second, data.data(), (unsigned)data.size(), &out, &outlen);
    }
    // A mechanism in which the client speaks first, such as PLAIN, can continue without any
    // output; the null pointer then becomes an empty bulk string.
    if (rc == SASL_CONTINUE) return respBulk(std::string(out ? out : "", outlen));
    // Success and failure both end the exchange, so the connection's next "SASL:" text is read as
    // a mechanism name again.
    dropConn(conn);
    if (rc == SASL_OK) {
        ++mSucceeded;
        return respStatus("OK");
    }
    ++mFailed;
    return respError("ERR SASL authentication failed");
}

}  // namespace testsupport
