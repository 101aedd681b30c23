// The distributed scenario's world: start-up, the per-node configurations, the comparison and the
// logs kept after a failed test. Test thread only.
#include "tests/support/distributed_scenario.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tests/support/data_checker.h"
#include "tests/support/server_info.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {

using std::chrono::milliseconds;

// Given to each process in turn by killAll(), so three processes that all ignore the first signal
// can take about nine seconds to end.
constexpr auto kProcessTermGrace = std::chrono::seconds(3);

// The prefix followed by 20 hex digits. A fresh value each run means that a hit in
// noPasswordsInOutput() is a real leak and not ordinary log text that happens to match.
std::string randomSecret(const std::string& prefix) {
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string s = prefix;
    for (int i = 0; i < 20; ++i) s += hex[rd() % 16];
    return s;
}

// Runs in the constructor's initializer list, before the world exists. The store password is not
// set here: it is read back from the world once that is built.
E2eScenario::Options worldOptions(const DistributedScenario::Options& o) {
    E2eScenario::Options w;
    w.sources = DistributedScenario::kSourceCount;
    w.dbUid = o.dbUid;
    w.logLevel = o.logLevel;
    w.source.password = randomSecret("src-");
    // Room for everything written while a shard is stopped, so each resume can be partial.
    w.source.extraConfig.push_back("repl-backlog-size 64mb");
    w.destination.password = randomSecret("dst-");
    return w;
}

// The hub must take the store's password, since start() hands that same password to the relay in
// front of it.
RedisServer::Options hubOptions(const std::string& password) {
    RedisServer::Options o;
    o.password = password;
    o.name = "hub";
    return o;
}

// The uid in the prefix keeps the writers' keys apart: writer 2 owns s2:str:0, s2:ctr:0 and so on.
// The sources can then be merged in one destination, and the expectations in one ExpectedData,
// without a clash. With fresh strings, `counters` bounds only the number of counter keys; the
// strings grow with every SET.
DataWriter::Options writerOptions(const DistributedScenario::Options& o, int uid) {
    DataWriter::Options w;
    w.prefix = "s" + std::to_string(uid);
    w.keysPerKind = o.counters;
    w.seed = static_cast<uint64_t>(uid);
    w.interval = o.writeInterval;
    w.freshStrings = true;
    w.lists = false;
    return w;
}

// A file that cannot be read is skipped without a word, so one missing log does not keep
// keepLogs() from saving the others.
void copyFile(const std::string& from, const std::string& to) {
    std::string text;
    if (!readFile(from, &text)) return;
    std::ofstream(to, std::ios::binary) << text;
}

}  // namespace

// One line per node, each with the full range of cluster slots. The names must be the ones
// nodeName() gives, because config() starts each process under that name.
const char* const DistributedScenario::kPlacementText = "Main 0-16383\nnode1 0-16383\nnode2 0-16383\n";

// The initializers depend on the order in which the members are declared: mOptions comes first,
// since `options` is moved from by the time worldOptions() runs, and mWorld precedes mHub, which
// needs its store password. Nothing is started here; the writers only get references to the
// sources.
DistributedScenario::DistributedScenario(Options options)
    : mOptions(std::move(options)), mWorld(worldOptions(mOptions)), mHub(hubOptions(mWorld.storePassword())) {
    // Uids count from 1 but the world's sources from 0, hence the uid - 1.
    for (int uid = 1; uid <= kSourceCount; ++uid)
        mWriters.push_back(std::make_unique<DataWriter>(mWorld.source(uid - 1), writerOptions(mOptions, uid)));
    for (int n = 0; n < kNodeCount; ++n) mProcesses.push_back(std::make_unique<FerrowdProcess>());
}

// The order matters. The processes end first, so their captured output is complete; the writers
// stop while their sources still exist; the logs are copied while the members that own them are
// alive. The XML report goes in every case, so a later run with the same uid does not find an old
// one.
DistributedScenario::~DistributedScenario() {
    killAll();
    for (auto& w : mWriters) w->stop();
    if (::testing::Test::HasFailure()) keepLogs();
    remove(xmlReportPath().c_str());
}

// The relay needs the hub's port, so the hub is started before it. Call this before config() or
// startProcess(), which read the relay's and the placement server's ports.
bool DistributedScenario::start() {
    if (!mWorld.start() || !mHub.start()) return false;
    if (!mRelay.start(mHub.port(), mWorld.storePassword())) {
        fprintf(stderr, "DistributedScenario: the hub relay did not start\n");
        return false;
    }
    if (!mPlacement.startTcp()) {
        fprintf(stderr, "DistributedScenario: the placement server did not start\n");
        return false;
    }
    mPlacement.setText(kPlacementText);
    return true;
}

// `node` indexes the table directly, so it must be one of the Node values, 0 to 2.
std::string DistributedScenario::nodeName(int node) {
    static const char* const kNames[kNodeCount] = {"Main", "node1", "node2"};
    return kNames[node];
}

// With the default uid 4000, node 1 gives "node1:r:4000".
std::string DistributedScenario::channel(int node) const {
    return nodeName(node) + ":r:" + std::to_string(mOptions.dbUid);
}

std::string DistributedScenario::xmlReportPath() const {
    return "/tmp/VantrelSyncerDetailReport_" + std::to_string(mOptions.dbUid) + ".xml";
}

// Built anew from the world's configuration on each call, so a test may change the result for one
// process without touching the others.
FerrowdConfig DistributedScenario::config(int node) const {
    FerrowdConfig cfg = mWorld.config();
    // Standard error, captured per process: the files stay alike but for the node.
    cfg.set("log_file", Json::Value());
    cfg.set("main_heartbeat_limit", mOptions.heartbeatLimit);
    Json::Value dist(Json::objectValue);
    dist["node"] = nodeName(node);
    // The relay's port and not the hub's: a process given the hub's own port would bypass the
    // faults and be absent from the relay's decisions.
    dist["syncer_hub_port"] = mRelay.port();
    dist["placement_port"] = mPlacement.port();
    cfg.set("distribution", dist);
    return cfg;
}

bool DistributedScenario::startProcess(int node) { return process(node).startWithConfig(config(node).json()); }

// The line count is taken before the start. When a node is restarted, its earlier run has already
// logged the same line, and a search from 0 would succeed at once.
bool DistributedScenario::startProcessAndWait(int node, milliseconds deadline) {
    const size_t mark = process(node).lineCount();
    if (!startProcess(node)) return false;
    const std::string up = node == kMain ? "Creating Main SyncerMngr" : nodeName(node) + " Shell is up";
    return process(node).waitForLine(up, deadline, nullptr, mark);
}

bool DistributedScenario::startWriters() {
    for (auto& w : mWriters)
        if (!w->start()) return false;
    return true;
}

// pause() stands left of the && so that it is called for every writer. With the operands swapped,
// the first failure would leave the remaining writers running.
bool DistributedScenario::pauseWriters() {
    bool ok = true;
    for (auto& w : mWriters) ok = w->pause() && ok;
    return ok;
}

void DistributedScenario::resumeWriters() {
    for (auto& w : mWriters) w->resume();
}

// The writers are waited for one after another, and each baseline is read when its turn comes. The
// deadline holds per writer, so the whole call can take up to three times as long.
bool DistributedScenario::waitForWrites(uint64_t n, milliseconds deadline) {
    for (auto& w : mWriters)
        if (!w->waitForWrites(w->writes(), n, deadline)) return false;
    return true;
}

ExpectedData DistributedScenario::expected() const {
    ExpectedData all;
    for (const auto& w : mWriters) all.merge(w->expected());
    return all;
}

// Numbered by uid: index 0 is reported as "writer 1".
std::string DistributedScenario::writerFailures() const {
    std::string all;
    for (size_t i = 0; i < mWriters.size(); ++i) {
        const std::string f = mWriters[i]->failure();
        if (!f.empty()) all += "writer " + std::to_string(i + 1) + ": " + f + "\n";
    }
    return all;
}

// A nil reply and an error both give "", so a missing field cannot be told from an empty one.
// Waiting for the value "" would therefore accept rows that do not exist.
std::string DistributedScenario::storeField(const std::string& key, const std::string& field) {
    RespReply r = store().command({"HGET", key, field});
    return r.type == RespReply::Type::Bulk ? r.str : "";
}

::testing::AssertionResult DistributedScenario::waitForShardRows(const std::string& field, const std::string& value,
                                                                 milliseconds deadline) {
    // Each poll rereads all rows from the first, so success means they all held the value within
    // one pass, not each at some earlier moment. Every source has a single shard, hence the 1.
    auto all = [&] {
        for (int uid = 1; uid <= kSourceCount; ++uid)
            if (storeField(rows().shardKey(uid, 1), field) != value) return false;
        return true;
    };
    if (waitFor(all, deadline, milliseconds(50))) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    // The rows are read again for the message, so it can show a value that arrived just after the
    // deadline.
    failure << "not every shard row has " << field << " \"" << value << "\":";
    for (int uid = 1; uid <= kSourceCount; ++uid)
        failure << " " << rows().shardKey(uid, 1) << "=\"" << storeField(rows().shardKey(uid, 1), field) << "\"";
    return failure;
}

// CLIENT LIST answers one line per client, and each line with an "id=" counts once; an empty
// answer gives 0. The -1 of a failed command never equals 1, so oneReplicaPerSource() keeps
// polling while a source is unreachable.
int DistributedScenario::replicaConnections(int uid) {
    RespReply r = source(uid).command({"CLIENT", "LIST", "TYPE", "replica"});
    if (r.type != RespReply::Type::Bulk && r.type != RespReply::Type::Status) return -1;
    int n = 0;
    std::istringstream lines(r.str);
    for (std::string line; std::getline(lines, line);)
        if (line.find("id=") != std::string::npos) ++n;
    return n;
}

::testing::AssertionResult DistributedScenario::oneReplicaPerSource(milliseconds deadline) {
    auto one = [&] {
        for (int uid = 1; uid <= kSourceCount; ++uid)
            if (replicaConnections(uid) != 1) return false;
        return true;
    };
    if (waitFor(one, deadline, milliseconds(50))) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "replica connections per source:";
    for (int uid = 1; uid <= kSourceCount; ++uid) failure << " " << uid << ":" << replicaConnections(uid);
    return failure;
}

::testing::AssertionResult DistributedScenario::compare(milliseconds deadline) {
    if (!pauseWriters()) return ::testing::AssertionFailure() << "a writer did not pause";
    // Read after the pause, when no write is in flight that could still fail. A failed write
    // leaves its key in an unknown state, so comparing the data would prove nothing.
    const std::string failures = writerFailures();
    if (!failures.empty()) return ::testing::AssertionFailure() << failures;
    std::vector<RedisServer*> sources;
    for (int uid = 1; uid <= kSourceCount; ++uid) sources.push_back(&source(uid));
    DataChecker checker(sources, destination());
    ::testing::AssertionResult equal = checker.caughtUpAndEqual(expected(), deadline);
    ::testing::AssertionResult replicas = oneReplicaPerSource(deadline);
    // Both checks are done before the writers go on, as new writes would move the data away from
    // expected(). Each check has the full deadline, so a call can last twice that.
    resumeWriters();
    if (!equal) return equal;
    return replicas;
}

::testing::AssertionResult DistributedScenario::noPasswordsInOutput() {
    // All sources share the one password set in worldOptions(), so source 1 speaks for the three.
    const std::vector<std::string> secrets = {source(1).password(), destination().password(),
                                              mWorld.storePassword()};
    for (int n = 0; n < kNodeCount; ++n) {
        for (const std::string& line : process(n).lines()) {
            for (const std::string& s : secrets) {
                // An empty string is found in every line, so an empty password has to be left out.
                if (!s.empty() && line.find(s) != std::string::npos)
                    return ::testing::AssertionFailure() << nodeName(n) << " shows a password: " << line;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Works on a copy of the lines so far. A line holding the text twice counts once, and `from` past
// the end gives 0.
size_t DistributedScenario::countLines(int node, const std::string& text, size_t from) {
    std::vector<std::string> all = process(node).lines();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].find(text) != std::string::npos) ++n;
    return n;
}

bool DistributedScenario::waitForLineAt(int node, const std::string& text, milliseconds deadline, size_t from,
                                        size_t* at) {
    size_t next = from;
    auto seen = [&] {
        const std::vector<std::string> all = process(node).lines();
        for (; next < all.size(); ++next) {
            if (all[next].find(text) != std::string::npos) {
                if (at) *at = next;
                return true;
            }
        }
        return false;
    };
    return waitFor(seen, deadline, milliseconds(20));
}

bool DistributedScenario::waitForMainInSync(size_t from, milliseconds deadline) {
    // The pattern accepts any previous state and any word characters around "MainMngr", but the
    // new state has to be st_in_sync.
    return process(kMain).waitForLineMatching(R"(\*\*\* \w*MainMngr\w*: st_\w+=>st_in_sync)", deadline, nullptr, from);
}

void DistributedScenario::killAll() {
    // Main first: its exit event ends the nodes, which then need no signal of their own.
    for (auto& p : mProcesses) p->kill(kProcessTermGrace);
}

void DistributedScenario::keepLogs() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/fwdist-logs.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    const std::string base = dir;
    for (int n = 0; n < kNodeCount; ++n) {
        std::ofstream out(base + "/" + nodeName(n) + ".log", std::ios::binary);
        for (const std::string& line : process(n).lines()) out << line << "\n";
    }
    for (int uid = 1; uid <= kSourceCount; ++uid)
        copyFile(source(uid).logPath(), base + "/source" + std::to_string(uid) + ".redis.log");
    copyFile(destination().logPath(), base + "/destination.redis.log");
    copyFile(store().logPath(), base + "/store.redis.log");
    copyFile(mHub.logPath(), base + "/hub.redis.log");
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // announced.
    std::ofstream(base + "/relay-decisions.log", std::ios::binary) << mRelay.decisionLog();
    fprintf(stderr, "--- logs of the distributed scenario kept in %s\n", base.c_str());
}

}  // namespace testsupport
