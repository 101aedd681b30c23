/*
 * Turns scripted answers into RESP bytes and installs them as rules on the underlying fake server.
 * The free functions build encoded fragments that nest inside one another, and the methods pair
 * such a fragment with the request words it answers. Since the newest matching rule wins, a test
 * changes an answer by calling a method again, and broad rules have to be installed before
 * narrower ones.
 */
#include "tests/support/fake_crdt_peer.h"

#include "tests/support/resp.h"

namespace testsupport {

const char* const kCrdtUnknownReplconf = "ERR unknown CRDT.REPLCONF subcommand or wrong number of arguments";

std::string ovcElement(const OvcAnswer& a) {
    return respArray({respInteger(a.replica), respInteger(a.shard), respInteger(a.rest[0]), respInteger(a.rest[1]),
                      respInteger(a.rest[2]), respInteger(a.rest[3]), respBulk(a.text)});
}

std::string settingElement(const std::string& name, const std::string& encodedValue) {
    return respArray({respBulk(name), encodedValue});
}

std::string emptyArray() { return "*0\r\n"; }

std::string perShard(const std::vector<std::string>& encodedShardReplies) { return respArray(encodedShardReplies); }

// With entries = 3 and latchEntry = 1 the integers are 0, 1, 0. Below two entries there is no
// second slot, so latchEntry is dropped and the reply is just short.
std::string memInfoElement(long long latchEntry, size_t entries) {
    std::vector<std::string> items(entries, respInteger(0));
    if (entries > 1) items[1] = respInteger(latchEntry);
    return respArray(items);
}

FakeCrdtPeer::FakeCrdtPeer() {
    // The catch-all goes in first; installed later, it would outrank the accepted subcommands
    // below.
    onPrefix({"CRDT.REPLCONF"}, respError(kCrdtUnknownReplconf));
    for (const char* sub : {"config-version", "peer-request-replica-mask", "peer-request-min-ovc",
                            "force-repl-on-stale", "supported-protocol-versions"})
        replconfAccept(sub);
    // The empty reply sends nothing, so an ACK cannot shift the pairing of later replies with
    // their requests.
    onPrefix({"CRDT.REPLCONF", "ACK"}, "");
}

void FakeCrdtPeer::replconfReply(const std::string& sub, const std::string& reply) {
    onPrefix({"CRDT.REPLCONF", sub}, reply);
}

void FakeCrdtPeer::replconfUnknown(const std::string& sub) { replconfReply(sub, respError(kCrdtUnknownReplconf)); }

void FakeCrdtPeer::getReply(const std::string& name, const std::string& reply, bool config) {
    // Exact match: a GET naming further settings is not answered by this rule. SET matches by
    // prefix instead, because the value follows the name.
    onExact({config ? "CRDT.CONFIG" : "CRDT.CONTEXT", "GET", name}, reply);
}

void FakeCrdtPeer::getValue(const std::string& name, const std::string& encodedValue, bool config) {
    getReply(name, settingElement(name, encodedValue), config);
}

void FakeCrdtPeer::setReply(const std::string& name, const std::string& reply, bool config) {
    onPrefix({config ? "CRDT.CONFIG" : "CRDT.CONTEXT", "SET", name}, reply);
}

void FakeCrdtPeer::ovc(const OvcAnswer& a, bool max) { ovcReply(ovcElement(a), max); }

// The outer array stays even for a single shard, so one element here differs on the wire from what
// ovc() sends.
void FakeCrdtPeer::ovcPerShard(const std::vector<OvcAnswer>& shards, bool max) {
    std::vector<std::string> elements;
    for (const OvcAnswer& a : shards) elements.push_back(ovcElement(a));
    ovcReply(respArray(elements), max);
}

void FakeCrdtPeer::ovcReply(const std::string& reply, bool max) {
    onPrefix({max ? "crdt.getmaxovc" : "crdt.getovc"}, reply);
}

void FakeCrdtPeer::memInfo(const std::string& reply) { onPrefix({"CRDT.MEMINFO"}, reply); }

void FakeCrdtPeer::provOvcReply(const std::string& reply) { onPrefix({"CRDT.PROVOVC"}, reply); }

void FakeCrdtPeer::handshake(const std::string& version) {
    onPrefix({"CLIENT", "SETNAME"}, respStatus("OK"));
    onPrefix({"REPLCONF"}, respStatus("OK"));
    onPrefix({"INFO", "server"}, respBulk("# Server\r\nredis_version:" + version + "\r\n"));
    // The facts agree with each other: a 40-character replication id, and an active backlog that
    // starts at byte 1 with the master offset at 100.
    onPrefix({"INFO", "all"}, respBulk("# Memory\r\nused_memory:123456\r\n# Replication\r\nmaster_replid:" +
                                       std::string(40, 'f') +
                                       "\r\nmaster_repl_offset:100\r\nrepl_backlog_active:1\r\n"
                                       "repl_backlog_first_byte_offset:1\r\n"));
}

void FakeCrdtPeer::infoCrdt(const std::string& text) { onExact({"info", "crdt"}, respBulk(text)); }

void FakeCrdtPeer::shardList(const std::vector<std::pair<long long, std::string>>& shards) {
    std::vector<std::string> elements;
    for (const auto& s : shards) elements.push_back(respArray({respInteger(s.first), respBulk(s.second)}));
    onExact({"info", "shard_list"}, respArray(elements));
}

// Encodes the parsed words afresh instead of replaying socket bytes.
std::vector<std::string> FakeCrdtPeer::requestBytes() const {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(encodeCommand(r.args));
    return out;
}

}  // namespace testsupport
