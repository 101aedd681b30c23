// Source shard maps: "cluster slots" and "info shard_list" answers (built byte by byte, and from a
// real three-master cluster with one replica), the default map on bad answers, and the comparison
// of a stored map with a new one.
#include "servers/ShardsInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/hiredis_reply.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/wait.h"

namespace {

using testsupport::hiredisReply;
using testsupport::HiredisReplyPtr;
using testsupport::RedisServer;
using testsupport::respArray;
using testsupport::respBulk;
using testsupport::respInteger;

// One node as "cluster slots" lists it: address, port and node id. The id is made from the other
// two, so different nodes get different ids.
std::string node(const std::string& addr, long long port) {
    return respArray({respBulk(addr), respInteger(port), respBulk("id-" + addr + std::to_string(port))});
}
// One range as "cluster slots" lists it: first slot, last slot and then the nodes, master first
// and replicas after it.
std::string slots(long long start, long long end, const std::vector<std::string>& nodes) {
    std::vector<std::string> e{respInteger(start), respInteger(end)};
    e.insert(e.end(), nodes.begin(), nodes.end());
    return respArray(e);
}
std::string listEntry(long long id, const std::string& range) { return respArray({respInteger(id), respBulk(range)}); }

// The reply is freed when this function returns, so the callers inspect a map that must not point
// into it. The check is EXPECT and not ASSERT because gtest's fatal checks can be used only in
// functions that return void.
ShardsInfo parsed(bool clusterSlots, const std::string& bytes) {
    HiredisReplyPtr r = hiredisReply(bytes);
    EXPECT_TRUE(r) << bytes;
    return ShardsInfo("src1", clusterSlots, r.get());
}

// What one shard should hold. The key is also expected in hslot_map. "cluster slots" gives a node
// and a port but leaves the id 0, while "info shard_list" gives an id and leaves the node empty
// and the port 0.
struct Expected {
    std::string key;
    uint64_t id;
    std::string node;
    uint64_t port;
};

// Walks the map and the list side by side, so the shards must be listed in the map's order. Keys
// are ordered as text and not as numbers: "10923-16383" comes before "5461-10922".
void expectShards(const ShardsInfo& m, const std::vector<Expected>& shards, const std::string& what) {
    EXPECT_EQ(m.state, 1u) << what;
    // Fatal, so that the iterator below cannot run past the end of a shorter map. It leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(m.shards.size(), shards.size()) << what;
    auto it = m.shards.begin();
    for (const Expected& e : shards) {
        EXPECT_EQ(it->first, e.key) << what;
        EXPECT_EQ(it->second.hslot_map, e.key) << what;
        EXPECT_EQ(it->second.id, e.id) << what;
        EXPECT_EQ(it->second.node, e.node) << what;
        EXPECT_EQ(it->second.port, e.port) << what;
        ++it;
    }
}

// The default map is not empty: it has one shard, stored under the empty key, and state 0 tells it
// from a map that was read from a reply.
void expectDefault(const ShardsInfo& m, const std::string& what) {
    EXPECT_EQ(m.state, 0u) << what;
    ASSERT_EQ(m.shards.size(), 1u) << what;
    EXPECT_EQ(m.shards.begin()->first, "") << what;
    EXPECT_EQ(m.shards.begin()->second, ShardInfo()) << what;
}

TEST(ShardMapParse, ClusterSlots) {
    struct Case {
        const char* what;
        std::string reply;
        std::vector<Expected> shards;
    } cases[] = {
        {"ranges of one master merge",
         respArray({slots(0, 5460, {node("10.0.0.1", 7000)}), slots(10923, 16383, {node("10.0.0.1", 7000)}),
                    slots(5461, 10922, {node("10.0.0.2", 7001)})}),
         {{"0-5460;10923-16383", 0, "10.0.0.1", 7000}, {"5461-10922", 0, "10.0.0.2", 7001}}},
        {"the replica is preferred",
         respArray({slots(0, 16383, {node("10.0.0.1", 7000), node("10.0.0.9", 7009)})}),
         {{"0-16383", 0, "10.0.0.9", 7009}}},
        {"the last replica is taken",
         respArray({slots(0, 100, {node("10.0.0.1", 7000), node("10.0.0.8", 7008), node("10.0.0.9", 7009)})}),
         {{"0-100", 0, "10.0.0.9", 7009}}},
        // Without a separator both keys would read "10.0.0.117000".
        {"address and port do not collide",
         respArray({slots(0, 100, {node("10.0.0.1", 17000)}), slots(101, 200, {node("10.0.0.11", 7000)})}),
         {{"0-100", 0, "10.0.0.1", 17000}, {"101-200", 0, "10.0.0.11", 7000}}},
        {"same address, other port",
         respArray({slots(0, 1, {node("h", 1)}), slots(2, 3, {node("h", 2)}), slots(4, 5, {node("h", 1)})}),
         {{"0-1;4-5", 0, "h", 1}, {"2-3", 0, "h", 2}}},
    };
    for (const Case& k : cases) expectShards(parsed(true, k.reply), k.shards, k.what);
}

TEST(ShardMapParse, InfoShardList) {
    expectShards(parsed(false, respArray({listEntry(1, "0-8191"), listEntry(2, "8192-16383")})),
                 {{"0-8191", 1, "", 0}, {"8192-16383", 2, "", 0}}, "two shards");
    // A later shard with the same text replaces the earlier one.
    expectShards(parsed(false, respArray({listEntry(1, "0-16383"), listEntry(9, "0-16383")})),
                 {{"0-16383", 9, "", 0}}, "same text twice");
    // 4294967301 is 2^32 + 5, so an id cut to 32 bits would show up as 5.
    expectShards(parsed(false, respArray({listEntry(4294967301LL, "0-1")})), {{"0-1", 4294967301ULL, "", 0}},
                 "64-bit id");
}

// An answer is taken whole or not at all. Besides the shape of each entry the numbers are checked:
// slots must lie within 0 to 16383 with the start not above the end, a port of 65536 or -7 is
// refused, and so is a negative shard id.
TEST(ShardMapParse, BadAnswersLeaveTheDefaultShard) {
    struct Case {
        bool clusterSlots;
        std::string reply;
        const char* line;
    } cases[] = {
        {true, "-ERR This instance has cluster support disabled\r\n",
         "src1 unexpected reply: ERR This instance has cluster support disabled"},
        {false, respInteger(3), "src1 unexpected reply: "},
        {true, "*0\r\n", "src1 unexpected reply: 0 elements in reply"},
        {false, "*0\r\n", "src1 unexpected reply: 0 elements in reply"},
        {true, respArray({respArray({respInteger(0), respInteger(5)})}), "cluster slots unexpected format"},
        {true, respArray({respArray({respBulk("0"), respInteger(5), node("a", 1)})}), "cluster slots unexpected format"},
        {true, respArray({respArray({respInteger(0), respInteger(5), respBulk("a")})}), "cluster slots unexpected format"},
        {true, respArray({respArray({respInteger(0), respInteger(5), respArray({respBulk("a")})})}),
         "cluster slots unexpected format"},
        {true, respArray({respArray({respInteger(0), respInteger(5), respArray({respBulk("a"), respBulk("1")})})}),
         "cluster slots unexpected format"},
        {true, respArray({respArray({respInteger(0), respInteger(5), node("a", 1), respInteger(7)})}),
         "cluster slots unexpected format"},
        {true, respArray({slots(0, 16384, {node("a", 1)})}), "slots 0-16384 port 1"},
        {true, respArray({slots(-1, 5, {node("a", 1)})}), "slots -1-5 port 1"},
        {true, respArray({slots(9, 5, {node("a", 1)})}), "slots 9-5 port 1"},
        {true, respArray({slots(0, 5, {node("a", 65536)})}), "slots 0-5 port 65536"},
        {true, respArray({slots(0, 5, {node("a", -7)})}), "slots 0-5 port -7"},
        // One bad entry after good ones: nothing of the answer is kept.
        {true, respArray({slots(0, 5, {node("a", 1)}), respInteger(1)}), "src1 cannot parse reply to cluster slots"},
        {false, respArray({listEntry(1, "0-1"), respArray({respInteger(2), respBulk("2-3"), respBulk("x")})}),
         "src1 cannot parse reply to info shard_list"},
        {false, respArray({respArray({respBulk("1"), respBulk("0-1")})}), "shard info unexpected format"},
        {false, respArray({respArray({respInteger(1), respInteger(0)})}), "shard info unexpected format"},
        {false, respArray({listEntry(-1, "0-1")}), "shard info unexpected format: shard id -1"},
    };
    for (const Case& k : cases) {
        // Declared before the reply is parsed, because the line is logged while the map is being
        // built.
        testsupport::CapturedLog log;
        expectDefault(parsed(k.clusterSlots, k.reply), k.reply);
        EXPECT_TRUE(log.contains(k.line)) << k.reply << "\n" << log.contents();
    }
    // A missing reply and a map that was only just created must look the same: both are the
    // default map.
    ShardsInfo none("src1", true, nullptr);
    expectDefault(none, "no reply");
    ShardsInfo fresh("src1");
    expectDefault(fresh, "default");
}

ShardsInfo mapOf(const std::vector<ShardInfo>& shards) {
    ShardsInfo m("src1");
    // The constructor puts the default shard in the map. Without the clear it would stay next to
    // the given ones, and the shard counts compared below would be one too high.
    m.shards.clear();
    // The key is the shard's own hslot_map, as in a parsed map, so two shards with the same range
    // would become one.
    for (const ShardInfo& s : shards) m.shards[s.hslot_map] = s;
    m.state = 1;
    return m;
}

// A result of 1 means that the sync can go on and 0 that it must restart. What decides is the set
// of slot keys: a different count or a different key asks for a restart, while a new node or id
// under the same key is listed in changed.
TEST(ShardMapVerify, RestartOrMovedShards) {
    const ShardInfo a{0, "0-8191", "10.0.0.1", 7000}, b{0, "8192-16383", "10.0.0.2", 7000};
    // Each variant differs from b in a single field, so every row tests one reason. bMoved keeps
    // its id, which is why its log line reads "0 -> 0" although a change was found.
    ShardInfo bMoved = b;
    bMoved.node = "10.0.0.3";
    ShardInfo bNewId = b;
    bNewId.id = 5;
    ShardInfo bOtherKey = b;
    bOtherKey.hslot_map = "8192-16000";
    struct Case {
        const char* what;
        std::vector<ShardInfo> fresh;
        int expected;
        std::vector<std::string> changed;
        const char* line;
    } cases[] = {
        {"unchanged", {a, b}, 1, {}, nullptr},
        {"a node moved", {a, bMoved}, 1, {"8192-16383"},
         "src1 shard id has changed (0 -> 0) but with same hslot (8192-16383), maybe failover."},
        {"an id changed", {a, bNewId}, 1, {"8192-16383"}, "shard id has changed (0 -> 5)"},
        {"one shard more", {a, b, ShardInfo{0, "x", "", 0}}, 0, {},
         "src1 num of shards has changed (was 2 now 3), we must restart syncing!!"},
        {"a key changed", {a, bOtherKey}, 0, {}, "src1 shard map has changed, we must restart syncing!!"},
    };
    for (const Case& k : cases) {
        // Built again for every row, because a successful check overwrites the stored map with the
        // new one.
        ShardsInfo stored = mapOf({a, b});
        ShardsInfo fresh = mapOf(k.fresh);
        std::vector<std::string> changed;
        testsupport::CapturedLog log;
        EXPECT_EQ(verifyShardsInfo(stored, fresh, changed), k.expected) << k.what;
        EXPECT_EQ(changed, k.changed) << k.what;
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.contents();
        }
        // The stored map is compared only after a result of 1. What it holds after a restart
        // result is not fixed by this test.
        if (k.expected == 1) {
            EXPECT_EQ(stored.shards, fresh.shards) << k.what << ": the stored map takes the new one";
        }
    }
    // Two default maps match even though their source names differ, so the name plays no part in
    // the comparison.
    ShardsInfo d1("src1"), d2("src2");
    std::vector<std::string> changed;
    EXPECT_EQ(verifyShardsInfo(d1, d2, changed), 1);
    EXPECT_TRUE(changed.empty());
}

// The value of "name:" in an INFO-like text, or "".
std::string field(const std::string& text, const std::string& name) {
    size_t p = text.find(name + ":");
    if (p == std::string::npos) return "";
    // Skips the name and its colon. The value then runs to the end of the line, or to the end of
    // the text when no line break follows.
    p += name.size() + 1;
    size_t e = text.find("\r\n", p);
    return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// A real cluster node with its own bus port (the default, port + 10000, may not exist).
struct ClusterNode {
    std::unique_ptr<RedisServer> srv;
    int bus = 0;
    std::string id;

    // Tries up to five times, since a port that was free when it was picked can be taken by
    // another process before the server binds it. The node id is read right after the start,
    // because the tests need it to find this node and to name it as a master.
    bool start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            bus = testsupport::freeTcpPort();
            if (bus <= 0) continue;
            RedisServer::Options o;
            o.clusterEnabled = true;
            // "cluster slots" lists a replica only once its replication offset is above 0, which
            // a master without writes reaches with its first replication ping.
            o.extraConfig = {"cluster-port " + std::to_string(bus), "repl-diskless-sync-delay 0",
                             "repl-ping-replica-period 1"};
            // Replacing the pointer also destroys the server of a failed attempt before the next
            // try.
            srv.reset(new RedisServer(o));
            if (srv->start()) {
                id = srv->command({"CLUSTER", "MYID"}).str;
                return !id.empty();
            }
        }
        return false;
    }
    testsupport::RespReply command(const std::vector<std::string>& args) { return srv->command(args); }
    // The bus port is passed explicitly, because the other node does not use the default of port +
    // 10000 that would otherwise be assumed. An OK only says that the command was accepted; the
    // nodes join some time later, which is why the test waits afterwards.
    bool meet(const ClusterNode& other) {
        return command({"CLUSTER", "MEET", "127.0.0.1", std::to_string(other.srv->port()), std::to_string(other.bus)})
            .isOk();
    }
};

// Three masters with their slot ranges and a replica of the second master: "cluster slots" gives
// three shards, the second on the replica.
TEST(ShardMapCluster, RealClusterSlots) {
    // The first three become masters and the last one the replica. The slot ranges together cover
    // 0 to 16383, without which the cluster state would not become "ok".
    ClusterNode n[4];
    for (ClusterNode& node : n) ASSERT_TRUE(node.start());
    ASSERT_TRUE(n[0].command({"CLUSTER", "ADDSLOTSRANGE", "0", "5460"}).isOk());
    ASSERT_TRUE(n[1].command({"CLUSTER", "ADDSLOTSRANGE", "5461", "10922"}).isOk());
    ASSERT_TRUE(n[2].command({"CLUSTER", "ADDSLOTSRANGE", "10923", "16383"}).isOk());
    // Only the first node is introduced to the others; they learn about each other through it.
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(n[0].meet(n[i]));
    // The replica can follow its master once it knows it.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return n[3].command({"CLUSTER", "NODES"}).str.find(n[1].id) != std::string::npos; },
        std::chrono::seconds(30)));
    ASSERT_TRUE(n[3].command({"CLUSTER", "REPLICATE", n[1].id}).isOk());

    // A plain hiredis connection is used next to the server helper because ShardsInfo is built
    // from a redisReply.
    redisContext* c = redisConnect("127.0.0.1", n[0].srv->port());
    ASSERT_TRUE(c && c->err == 0);
    // True once every node reports the state "ok" and the first node lists three ranges, with the
    // replica already in the one that starts at 5461. The states alone are not enough, since a
    // replica can appear in the list later than that.
    auto clusterSlotsWithReplica = [&] {
        for (ClusterNode& node : n)
            if (field(node.command({"CLUSTER", "INFO"}).str, "cluster_state") != "ok") return false;
        HiredisReplyPtr r(static_cast<redisReply*>(redisCommand(c, "cluster slots")));
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return false;
        // An entry holds the start, the end and then its nodes, so four elements mean a master and
        // one replica.
        for (size_t i = 0; i < r->elements; ++i)
            if (r->element[i]->element[0]->integer == 5461 && r->element[i]->elements == 4) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::waitFor(clusterSlotsWithReplica, std::chrono::seconds(60)));

    // Asks again, because the reply that met the condition was freed inside the lambda.
    HiredisReplyPtr r(static_cast<redisReply*>(redisCommand(c, "cluster slots")));
    ASSERT_TRUE(r);
    ShardsInfo m("src1", true, r.get());
    auto port = [&](int i) { return (uint64_t)n[i].srv->port(); };
    // The shard 5461-10922 is expected on the port of the fourth node and not on its master's,
    // because a replica is preferred. It stands last because the keys are ordered as text.
    expectShards(m,
                 {{"0-5460", 0, "127.0.0.1", port(0)},
                  {"10923-16383", 0, "127.0.0.1", port(2)},
                  {"5461-10922", 0, "127.0.0.1", port(3)}},
                 "real cluster");
    redisFree(c);
}

}  // namespace
