// What the replica-of stream tests share: a scripted source (a FakeRespServer answering the
// connection hand-shake, with the psync reply and the stream bytes given by each test), a
// recording destination in front of a real redis-server, and a Syncer whose clock tests can set.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "syncers/Syncer.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"

namespace testsyncers {

// A Syncer whose clock a test may set (0: the real clock).
class ClockedSyncer : public Syncer {
public:
    using Syncer::Syncer;
    using BaseSyncer::setState;
    int64_t nowSecs() const override {
        int64_t t = clock.load();
        return t != 0 ? t : Syncer::nowSecs();
    }
    std::atomic<int64_t> clock{0};
};

// The source side: every hand-shake command of a shard syncer answered, INFO with `version` and
// used_memory 123456, REPLCONF ACK on the stream silently taken.
class FakeSource {
public:
    explicit FakeSource(const std::string& version = "7.2.4") {
        server.onPrefix({"CLIENT", "SETNAME"}, testsupport::respStatus("OK"));
        server.onPrefix({"REPLCONF"}, testsupport::respStatus("OK"));
        server.onPrefix({"REPLCONF", "ACK"}, "");
        server.onPrefix({"INFO", "server"}, testsupport::respBulk("# Server\r\nredis_version:" + version + "\r\n"));
        server.onPrefix({"INFO", "all"},
                        testsupport::respBulk("# Memory\r\nused_memory:123456\r\n# Replication\r\nmaster_replid:" +
                                              std::string(40, 'f') +
                                              "\r\nmaster_repl_offset:100\r\nrepl_backlog_active:1\r\n"
                                              "repl_backlog_first_byte_offset:1\r\n"));
    }
    bool start() { return server.startTcp(); }
    // The psync reply (sent once, as one write).
    void replyToPsync(const std::string& bytes) { server.onPrefix({"PSYNC"}, bytes, Times::Once); }
    // The connection that sent PSYNC (or SYNC); 0 when none did before the deadline.
    int streamConn(const std::string& cmd = "PSYNC") {
        testsupport::FakeRespServer::Request r;
        if (!server.waitForRequest({cmd}, std::chrono::seconds(10), &r))
            return 0;
        return r.conn;
    }

    using Times = testsupport::FakeRespServer::Times;
    testsupport::FakeRespServer server;
};

// The destination: a real redis-server behind a recording relay.
class RecordingDestination {
public:
    bool start() {
        if (!real.start())
            return false;
        relay.relayTo(real.host(), real.port());
        return relay.startTcp();
    }
    int port() const { return relay.port(); }
    // The requests the syncer's connections sent, hand-shake excluded.
    std::vector<std::vector<std::string>> stream() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : relay.requests())
            if (r.command() != "CLIENT" && r.command() != "AUTH")
                out.push_back(r.args);
        return out;
    }
    // DEBUG enabled: tests compare data sets by digest.
    static testsupport::RedisServer::Options realOptions() {
        testsupport::RedisServer::Options o;
        o.enableDebugCommand = true;
        return o;
    }
    testsupport::RedisServer real{realOptions()};
    testsupport::FakeRespServer relay;
};

inline std::string encode(const std::vector<std::vector<std::string>>& cmds) {
    std::string out;
    for (const auto& c : cmds)
        out += testsupport::encodeCommand(c);
    return out;
}

}  // namespace testsyncers
