// What the peer shard syncer tests share: a PeerSyncer whose timer a test may switch off and whose
// protected operations are reachable, a scripted peer replica (the source, a FakeCrdtPeer with
// the connection hand-shake), and a local replica (the destination): a FakeCrdtPeer answering the
// CRDT module's queries and crdt.endmerge, relaying every other command to a real redis-server.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "syncers/PeerSyncer.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/syncers/core_syncer.h"

namespace testsyncers {

class TestPeerSyncer : public PeerSyncer {
public:
    using PeerSyncer::PeerSyncer;
    void onTimer() override {
        if (timerOn.load())
            PeerSyncer::onTimer();
    }
    using BaseSyncer::setState;

    std::atomic<bool> timerOn{true};
};

using PeerHarness = testsupport::ShardSyncerHarness<TestPeerSyncer>;

inline PeerHarness::Factory peerFactory(const SyncerConfig* cfg, bool fullSyncAllowed = true) {
    return [=](SyncerThread* t, MSGRecipient* p) { return new TestPeerSyncer(cfg, 0, t, p, true, fullSyncAllowed, nullptr); };
}

// The compact text of a clock of (replica, shard, clock) entries.
inline std::string clockText(const std::vector<std::vector<unsigned>>& entries) {
    vc_t vc;
    vc_init(&vc);
    for (const auto& e : entries)
        vc_set_shard_entry(&vc, TALLYCLOCK_ENTRY(TALLYCLOCK_ID(e[0], e[1]), e[2]));
    char buf[512];
    int n = vc_str(&vc, buf, sizeof(buf));
    vc_destroy(&vc);
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// The local replica: a CRDT module in front of a real redis-server. It answers crdt.getovc with
// replica 2's clock `clock`, the stale-replica setting with "no", and crdt.endmerge with +OK.
class CrdtDestination {
public:
    bool start() {
        if (!real.start())
            return false;
        module.relayTo(real.host(), real.port());
        module.ovc(testsupport::OvcAnswer(2, 0, clock));
        stale(false);
        module.onPrefix({"crdt.endmerge"}, testsupport::respStatus("OK"));
        return module.startTcp();
    }
    void stale(bool yes) { module.getValue("stale-replica", testsupport::respBulk(yes ? "yes" : "no")); }
    int port() const { return module.port(); }
    testsupport::RespReply get(const std::string& key) { return real.command({"GET", key}); }

    std::string clock = clockText({{2, 0, 50}, {3, 0, 40}});
    testsupport::RedisServer real;
    testsupport::FakeCrdtPeer module;
};

// A peer replica's shard with the hand-shake answered and `psyncReply` sent once to CRDT.PSYNC.
class PeerSource {
public:
    PeerSource() { peer.handshake(); }
    bool start() { return peer.startTcp(); }
    void replyToPsync(const std::string& bytes) {
        peer.onPrefix({"CRDT.PSYNC"}, bytes, testsupport::FakeRespServer::Times::Once);
    }
    // The connection that sent CRDT.PSYNC; 0 when none did before the deadline.
    int streamConn() {
        testsupport::FakeRespServer::Request r;
        if (!peer.waitForRequest({"CRDT.PSYNC"}, std::chrono::seconds(10), &r))
            return 0;
        return r.conn;
    }
    // The requests of one connection, in order.
    std::vector<std::vector<std::string>> requestsOf(int conn) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : peer.requests())
            if (r.conn == conn)
                out.push_back(r.args);
        return out;
    }
    testsupport::FakeCrdtPeer peer;
};

}  // namespace testsyncers
