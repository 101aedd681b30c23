// Helpers of the snapshot converter tests (see rdb_convert_support.h).
#include "tests/dumpkit/rdb_convert_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/resp.h"
#include "tests/support/temp_dir.h"

namespace rdbtest {

namespace {

// Plays the caller of sock2sock_rdb_to_cmds and supplies the servers, sockets and checks around
// it. The callbacks receive the Conversion as their ctx pointer, so run passes itself and the
// tests read pos, errors and the progress fields afterwards. captureSnapshot yields bytes for a
// Conversion, openSockets its destination descriptors, and expectSameData, streamState and
// pendingList compare the servers once run has returned. RecordingDest stands in for a server: its
// thread parses and answers requests until finish shuts the pair down, joins the thread and
// returns the commands.
int readFn(void* ctx, void* buf, size_t count) {
    Conversion* c = static_cast<Conversion*>(ctx);
    if (count == 0 || c->data.size() - c->pos < count) return 0;
    memcpy(buf, c->data.data() + c->pos, count);
    c->pos += count;
    return 1;
}

// Reports pos, which readFn moves only on a full read, so a refused read adds nothing.
uint64_t totalFn(void* ctx) { return static_cast<Conversion*>(ctx)->pos; }

int discardFn(void* ctx) {
    static_cast<Conversion*>(ctx)->discarded = true;
    return 1;
}

// lastProgress starts at -1, so a first report of 0 passes, as does a repeated value; a smaller
// one sets the flag for good.
void progressFn(void* ctx, int64_t transferred) {
    Conversion* c = static_cast<Conversion*>(ctx);
    if (transferred < c->lastProgress) c->progressBackwards = true;
    c->lastProgress = transferred;
}

// The count rises before cancelWhen runs, so the predicate sees 1 on its first call. An empty
// cancelWhen gives 0.
int cancelledFn(void* ctx) {
    Conversion* c = static_cast<Conversion*>(ctx);
    ++c->cancelCalls;
    return c->cancelWhen && c->cancelWhen(*c);
}

int errorFn(void* ctx, const char* text) {
    static_cast<Conversion*>(ctx)->errors.push_back(text);
    return -1;
}

}  // namespace

// Nothing is reset here: pos, errors and the progress fields would carry over from an earlier run,
// so each run needs a new Conversion. An empty fds goes in as a null pointer with count 0.
int Conversion::run(const std::vector<int>& fds, const char* version, int numericAsCounter, int64_t maxBulkLen,
                    int removeTag, const char* keyPrefix) {
    // One table can serve all Conversions because it holds only function pointers; the state
    // arrives through ctx.
    static const rdb_reader_table table = {readFn, nullptr, totalFn, discardFn, nullptr};
    return sock2sock_rdb_to_cmds(-1, fds.empty() ? nullptr : fds.data(), static_cast<uint32_t>(fds.size()),
                                 static_cast<int64_t>(data.size()), progressFn, nullptr, cancelledFn, errorFn, this,
                                 &table, 0, version, numericAsCounter, maxBulkLen, removeTag, keyPrefix);
}

std::string firstError(const Conversion& c) { return c.errors.empty() ? "" : c.errors[0]; }

testsupport::RedisServer::Options serverOptions(std::vector<std::string> extra) {
    testsupport::RedisServer::Options o;
    o.enableDebugCommand = true;
    // redis-cli --rdb syncs like a replica, and with a delay the server would wait for more
    // replicas before a diskless transfer.
    o.extraConfig = {"repl-diskless-sync-delay 0"};
    o.extraConfig.insert(o.extraConfig.end(), extra.begin(), extra.end());
    return o;
}

// Failures are recorded with ADD_FAILURE because gtest's ASSERT macros need a void function;
// callers must check for an empty result themselves.
std::string captureSnapshot(testsupport::RedisServer& server) {
    std::string path = server.dir() + "/capture.rdb";
    std::string err;
    pid_t pid = testsupport::spawnChild({"/usr/bin/redis-cli", "-h", server.host(), "-p",
                                         std::to_string(server.port()), "--rdb", path},
                                        -1, -1, &err);
    if (pid < 0) {
        ADD_FAILURE() << "redis-cli: " << err;
        return "";
    }
    int status = 0;
    if (!testsupport::waitChild(pid, std::chrono::seconds(120), &status)) {
        testsupport::stopChild(pid, std::chrono::seconds(2));
        ADD_FAILURE() << "redis-cli --rdb did not finish";
        return "";
    }
    std::string out;
    // The exit status is tested first, so a partial file left by a failed redis-cli is not read.
    if (status != 0 || !testsupport::readFile(path, &out)) {
        ADD_FAILURE() << "redis-cli --rdb: " << testsupport::describeStatus(status);
        return "";
    }
    unlink(path.c_str());
    return out;
}

// A failed connect ends the loop, so the result can be shorter than n; the caller still has to
// close the sockets in it.
std::vector<int> openSockets(testsupport::RedisServer& server, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        std::string err;
        int fd = testsupport::connectTcp(server.host(), server.port(), std::chrono::seconds(5), &err);
        if (fd < 0) {
            ADD_FAILURE() << "connect: " << err;
            break;
        }
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        fds.push_back(fd);
    }
    return fds;
}

void closeSockets(std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    // Emptying the list keeps a second call from closing descriptor numbers that have since been
    // reused.
    fds.clear();
}

std::string serverVersion(testsupport::RedisServer& server) {
    testsupport::RespReply r = server.command({"INFO", "server"});
    size_t p = r.str.find("redis_version:");
    if (p == std::string::npos) return "";
    p += strlen("redis_version:");
    // The inner find gives the first dot and the outer one starts just past it: for "7.0.15" the
    // second dot is 3 characters after p, which leaves "7.0".
    size_t dot2 = r.str.find('.', r.str.find('.', p) + 1);
    return r.str.substr(p, dot2 - p);
}

// Equal DBSIZE plus a match for each source key rules out extra keys in dst. A key missing there
// shows up as PEXPIRETIME -2. Both servers need DEBUG enabled, as serverOptions does. The ASSERT
// leaves only this function, so a caller that must stop has to test HasFailure.
void expectSameData(testsupport::RedisServer& src, testsupport::RedisServer& dst) {
    testsupport::RespReply keys = src.command({"KEYS", "*"});
    ASSERT_EQ(keys.type, testsupport::RespReply::Type::Array) << keys.describe();
    EXPECT_EQ(src.command({"DBSIZE"}).integer, dst.command({"DBSIZE"}).integer);
    for (const testsupport::RespReply& k : keys.elements) {
        testsupport::RespReply a = src.command({"DEBUG", "DIGEST-VALUE", k.str});
        testsupport::RespReply b = dst.command({"DEBUG", "DIGEST-VALUE", k.str});
        EXPECT_EQ(a.describe(), b.describe()) << "value of key " << k.str.substr(0, 40);
        EXPECT_EQ(src.command({"PEXPIRETIME", k.str}).integer, dst.command({"PEXPIRETIME", k.str}).integer)
            << "expiry of key " << k.str.substr(0, 40);
    }
}

std::string render(const testsupport::RespReply& r, const std::set<std::string>& skip) {
    switch (r.type) {
        case testsupport::RespReply::Type::Array:
        case testsupport::RespReply::Type::Map: {
            std::string s = "[";
            for (size_t i = 0; i < r.elements.size(); ++i) {
                const testsupport::RespReply& e = r.elements[i];
                // Maps are held flat as name, value, name, value. A match skips two elements, one
                // by this ++i and one by the loop's; a last element is kept, since no value
                // follows it.
                if (e.type == testsupport::RespReply::Type::Bulk && skip.count(e.str) && i + 1 < r.elements.size()) {
                    ++i;
                    continue;
                }
                s += render(e, skip) + ",";
            }
            return s + "]";
        }
        default:
            return r.describe();
    }
}

// COUNT 0 lifts the default limit of XINFO STREAM FULL, so long streams are reported whole.
std::string streamState(testsupport::RedisServer& s, const std::string& key, const std::set<std::string>& skip) {
    return render(s.command({"XINFO", "STREAM", key, "FULL", "COUNT", "0"}), skip);
}

// Entries arrive as id, consumer, idle time and delivery count; index 2 is left out. Id 1002-2
// held by bob and delivered twice becomes "1002-2 bob 2;". At most the first 1000 entries are
// covered.
std::string pendingList(testsupport::RedisServer& s, const std::string& key, const std::string& group) {
    testsupport::RespReply r = s.command({"XPENDING", key, group, "-", "+", "1000"});
    std::string out;
    for (const testsupport::RespReply& e : r.elements) {
        if (e.elements.size() != 4) return r.describe();
        out += e.elements[0].str + " " + e.elements[1].str + " " + std::to_string(e.elements[3].integer) + ";";
    }
    return out;
}

RecordingDest::RecordingDest(bool answer) : mAnswer(answer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return;
    }
    mOurs = sv[0];
    mTheirs = sv[1];
    // Started last, because loop uses mTheirs at once. If socketpair fails, both descriptors stay
    // -1 and finish returns an empty list.
    if (mAnswer) mThread = std::thread([this] { loop(); });
}

// Destroying a std::thread that is still joinable ends the process, so the join in finish must
// happen even when a test returns early.
RecordingDest::~RecordingDest() { finish(); }

void RecordingDest::loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = recv(mTheirs, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        // One recv may hold several requests or part of one. Complete requests are recorded and
        // answered in a single send; the unparsed rest stays in buf for the next round.
        size_t pos = 0;
        std::string replies;
        for (;;) {
            size_t used = 0;
            std::vector<std::string> args;
            if (testsupport::parseRequest(buf.data() + pos, buf.size() - pos, &used, &args) !=
                testsupport::RespParse::Complete)
                break;
            pos += used;
            mCommands.push_back(std::move(args));
            replies += "+OK\r\n";
        }
        buf.erase(0, pos);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would kill the test.
        if (!replies.empty() && send(mTheirs, replies.data(), replies.size(), MSG_NOSIGNAL) < 0) return;
    }
}

std::vector<std::vector<std::string>> RecordingDest::finish() {
    if (mOurs >= 0) {
        // The shutdown wakes a recv blocked in loop. Joining before the closes keeps the thread
        // off closed descriptors, and mCommands needs no lock because it is read only after the
        // join. Later calls find -1 and just return the commands.
        shutdown(mOurs, SHUT_RDWR);
        if (mThread.joinable()) mThread.join();
        close(mOurs);
        close(mTheirs);
        mOurs = mTheirs = -1;
    }
    return mCommands;
}

std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The + 1 keeps seed 0 from giving a zero state, which xorshift could never leave. Seed 0
    // starts at x = 1, becomes 270369 after the three shifts and yields 0x21 as its first byte.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

}  // namespace rdbtest
