// A scripted CRDT module for tests, on the FakeRespServer: what a peer replica or a peer-mode
// destination answers to CRDT.REPLCONF, CRDT.CONTEXT / CRDT.CONFIG GET and SET, crdt.getovc and
// crdt.getmaxovc, and "info shard_list", in each reply shape the program reads: one answer, or an
// array with one answer per shard, and the module's error texts. It is a FakeRespServer, so every
// rule, recording, push, close and stall method is there too; the methods below add rules (the
// newest matching rule answers). Thread-safe like its base.
//
// Out of the box it answers the CRDT.REPLCONF subcommands the program sends with +OK, takes
// CRDT.REPLCONF ACK without a reply, and answers any other CRDT.REPLCONF subcommand with the
// module's unknown-subcommand error.
#pragma once

#include <string>
#include <vector>

#include "tests/support/fake_resp_server.h"

namespace testsupport {

// The module's answer to a CRDT.REPLCONF subcommand it does not know.
extern const char* const kCrdtUnknownReplconf;

// One shard's clock answer: replica id, shard id, four further integers, compact clock text.
struct OvcAnswer {
    OvcAnswer() = default;
    OvcAnswer(long long replicaId, long long shardId, const std::string& clockText)
        : replica(replicaId), shard(shardId), text(clockText) {}
    long long replica = 0;
    long long shard = 0;
    long long rest[4] = {0, 0, 0, 0};
    std::string text = "0:";
};

// Encoded reply shapes.
std::string ovcElement(const OvcAnswer& a);                    // *7 of six integers and the text
std::string settingElement(const std::string& name, const std::string& encodedValue);  // *2 name, value
std::string emptyArray();                                      // *0
std::string perShard(const std::vector<std::string>& encodedShardReplies);  // *n of the replies
// One "CRDT.MEMINFO" answer of `entries` integers whose second is `latchEntry` (1: out of the
// out-of-memory latch in the single form, non-zero per shard), the others 0.
std::string memInfoElement(long long latchEntry, size_t entries = 6);

class FakeCrdtPeer : public FakeRespServer {
public:
    FakeCrdtPeer();

    // CRDT.REPLCONF <sub> ...: answered with `reply` (encoded), +OK, or the unknown-subcommand error.
    void replconfReply(const std::string& sub, const std::string& reply);
    void replconfAccept(const std::string& sub) { replconfReply(sub, "+OK\r\n"); }
    void replconfUnknown(const std::string& sub);

    // CRDT.CONTEXT GET <name> (or CRDT.CONFIG GET with `config`): the raw encoded reply.
    void getReply(const std::string& name, const std::string& reply, bool config = false);
    // ... one [name, value] answer.
    void getValue(const std::string& name, const std::string& encodedValue, bool config = false);
    // CRDT.CONTEXT SET <name> ... (or CRDT.CONFIG SET): the raw encoded reply.
    void setReply(const std::string& name, const std::string& reply, bool config = false);

    // crdt.getovc / crdt.getmaxovc with any arguments: one answer, per-shard answers, or raw bytes.
    void ovc(const OvcAnswer& a, bool max = false);
    void ovcPerShard(const std::vector<OvcAnswer>& shards, bool max = false);
    void ovcReply(const std::string& reply, bool max = false);

    // "CRDT.MEMINFO": the raw encoded reply. "CRDT.PROVOVC" (recorded like every request): the
    // raw encoded reply, +OK by default.
    void memInfo(const std::string& reply);
    void provOvcReply(const std::string& reply = "+OK\r\n");

    // The source side of a shard syncer's connection hand-shake: CLIENT SETNAME, the REPLCONF
    // settings (the binding and no-fullsync / dont-wait included), "info server" with `version`
    // and "info all" with used_memory 123456 and replication facts.
    void handshake(const std::string& version = "7.2.4");
    // "info crdt": the text as a bulk reply.
    void infoCrdt(const std::string& text);

    // "info shard_list": one [id, hash-slot text] per shard.
    void shardList(const std::vector<std::pair<long long, std::string>>& shards);

    // The recorded requests as RESP arrays, byte for byte as a client writes them, in order.
    std::vector<std::string> requestBytes() const;
};

}  // namespace testsupport
