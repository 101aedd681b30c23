// Per-source configurations: the class chosen by the source's scheme, the attachment made for a
// shard syncer (what it copies and what keeps its zero defaults), cloning, and the difference bits.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/BaseSyncerConfig.h"
#include "core/GlobalConfig.h"
#include "runtime/SyncerConfig.h"
#include "core/ccs_uid.h"
#include "core/SslConfig.h"

namespace {

// Follows settings from one filled GlobalConfig to the objects made from it: createSyncerConfig
// picks a class for a source and copies the settings, toSyncerConfig turns that into an
// attachment, clone copies the attachment, and diff reports as bits what differs between two
// configurations. The helper here makes the sources that the fixture puts into the record, which
// is filled afresh for each test. A setting can be dropped at either of the first two steps, so
// the tests check the per-source object and the attachment separately.
std::unique_ptr<ServerAddrInfo> address(const char* url, uint32_t uid) {
    auto a = std::make_unique<ServerAddrInfo>();
    // parseUrl returns 1 on success. A fatal assertion needs a function returning void, so a bad
    // URL is only recorded here and the address is still returned.
    EXPECT_EQ(a->parseUrl(url), 1) << url;
    a->uid = uid;
    return a;
}

// A configuration whose every carried value differs from both the record's and the attachment's
// defaults, with one replica-of source (uid 1, TLS files) and one peer source (uid 2).
class SyncerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mCfg.dstAddrInfo.parseUrl("redis://127.0.0.1:7000"), 1);
        ccs_uid_init(&mCfg.bdb_uid, 5);
        mCfg.n_rdbDstSockets = 4;
        mCfg.crdb_config_version = 7;
        mCfg.ccsLog = true;
        mCfg.unhide_dst_conn = true;
        mCfg.try_rdb_restore = true;
        mCfg.numeric_as_counter = true;
        mCfg.max_bulk_len = 1000;
        mCfg.perform_flushdb_on_full_sync = true;
        mCfg.remove_tag_from_hash_and_index_name = true;
        mCfg.crdt_syncer_auto_oom_unlatch = true;
        mCfg.gradul_full_sync_mode = 1;
        mCfg.gradual_sync_max_shards_per_source = 3;
        mCfg.gradual_src_mode = 1;
        mCfg.gradual_src_max_sources = 2;
        mCfg.last_req_delta_timeout = 30;
        mCfg.crdt_causal_consistency = true;
        mCfg.support_oss_cluster = true;
        mCfg.testing = true;
        // The attachment test expects this to be left behind: 3334 is set here, yet the attachment
        // keeps 3333.
        mCfg.n_local_port = 3334;
        mCfg.node = "Main";
        mCfg.syncer_hub_port = 9000;
        mCfg.placement_port = 9001;
        mCfg.connection_alarm_timeout_seconds = 12;
        mCfg.main_heartbeat_limit = 20;
        mCfg.key_prefix = "pre:";
        // The address stays in a local until its TLS record and compression level are set, because
        // the move into sources empties it.
        auto replica = address("redis://10.0.0.1:6379", 1);
        replica->pems = mPems;
        replica->compressionLevel = 6;
        mCfg.sources[1] = std::move(replica);
        mCfg.sources[2] = address("peer://10.0.0.2:6380", 2);
    }

    // Held by shared pointer and compared by address, so the tests can tell sharing the record
    // from copying it.
    std::shared_ptr<const SslConfig> mPems = std::make_shared<SslConfig>("k.pem", "c.pem", "ca.pem");
    GlobalConfig mCfg;
};

// Uids 3 and 0 find no entry in sources and give null instead of a configuration with defaults, so
// a caller has to test the result.
TEST_F(SyncerConfigTest, UnknownSourceGivesNoConfiguration) {
    EXPECT_EQ(createSyncerConfig(mCfg, 3), nullptr);
    EXPECT_EQ(createSyncerConfig(mCfg, 0), nullptr);
}

TEST_F(SyncerConfigTest, SchemeChoosesTheClass) {
    std::unique_ptr<BaseSyncerConfig> replica(createSyncerConfig(mCfg, 1));
    std::unique_ptr<BaseSyncerConfig> peer(createSyncerConfig(mCfg, 2));
    ASSERT_NE(replica, nullptr);
    ASSERT_NE(peer, nullptr);
    EXPECT_NE(dynamic_cast<ReplicaSyncerConfig*>(replica.get()), nullptr);
    EXPECT_FALSE(replica->isPeer);
    auto* p = dynamic_cast<PeerSyncerConfig*>(peer.get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isPeer);
    EXPECT_EQ(p->crdb_config_version, 7u);
    EXPECT_TRUE(p->crdt_causal_consistency);
    EXPECT_TRUE(p->mUnused.empty());
    // Copies of the addresses, not references into the record.
    EXPECT_NE(&replica->srcAddrInfo, mCfg.sources[1].get());
    EXPECT_STREQ(replica->srcAddrInfo.domain, "10.0.0.1");
    // The address is a copy but the TLS record is not: both point at the same SslConfig.
    EXPECT_EQ(replica->srcAddrInfo.pems.get(), mPems.get());
    EXPECT_STREQ(replica->dstAddrInfo.domain, "127.0.0.1");
    // mCfg has the prefix "pre:", so an empty value here means the per-source object does not take
    // it over.
    EXPECT_FALSE(replica->key_prefix.has_value());
}

// What a shard syncer's attachment carries: the listed parameters from the per-source object, the
// peer settings only for a peer source, and the attachment defaults for everything else.
TEST_F(SyncerConfigTest, AttachmentCarriesTheSourceParameters) {
    struct Case {
        uint32_t uid;
        bool peer;
        uint32_t crdbVersion;
        bool causal;
    };
    // mCfg holds version 7 and causal consistency on for both rows. Source 1, a replica, must
    // still show 0 and false; source 2, a peer, shows 7 and true.
    for (const Case& tc : {Case{1, false, 0, false}, Case{2, true, 7, true}}) {
        SCOPED_TRACE(tc.uid);
        std::unique_ptr<BaseSyncerConfig> base(createSyncerConfig(mCfg, tc.uid));
        ASSERT_NE(base, nullptr);
        std::unique_ptr<SyncerConfig> sc(base->toSyncerConfig());
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->getType(), 3u);
        const SyncerParams& m = sc->m;
        EXPECT_EQ(m.peerReplication, tc.peer);
        EXPECT_EQ(m.crdb_config_version, tc.crdbVersion);
        EXPECT_EQ(m.crdt_causal_consistency, tc.causal);
        EXPECT_TRUE(m.ccsLog);
        EXPECT_TRUE(m.unhide_dst_conn);
        EXPECT_TRUE(m.try_rdb_restore);
        EXPECT_TRUE(m.numeric_as_counter);
        EXPECT_TRUE(m.perform_flushdb_on_full_sync);
        EXPECT_TRUE(m.remove_tag_from_hash_and_index_name);
        EXPECT_EQ(m.n_rdbDstSockets, 4u);
        EXPECT_TRUE(ccs_uid_equals(&m.bdb_uid, &mCfg.bdb_uid));
        EXPECT_STREQ(m.dstAddrInfo.domain, "127.0.0.1");
        EXPECT_EQ(m.dstAddrInfo.port, 7000);
        EXPECT_EQ(m.gradul_full_sync_mode, 1u);
        EXPECT_EQ(m.gradual_src_mode, 1u);
        EXPECT_EQ(m.gradual_sync_max_shards_per_source, 3u);
        EXPECT_EQ(m.gradual_src_max_sources, 2u);
        EXPECT_EQ(m.last_req_delta_timeout, 30u);
        EXPECT_EQ(m.max_bulk_len, 1000);
        // Not carried: these stay at the attachment's defaults (testing mode included).
        EXPECT_FALSE(m.key_prefix.has_value());
        EXPECT_FALSE(m.testing);
        EXPECT_EQ(m.n_local_port, 3333u);
        EXPECT_TRUE(m.node.empty());
        EXPECT_FALSE(m.crdt_syncer_auto_oom_unlatch);
        EXPECT_FALSE(m.support_oss_cluster);
        EXPECT_EQ(m.syncer_hub_port, -1);
        EXPECT_EQ(m.placement_port, -1);
        EXPECT_EQ(m.connection_alarm_timeout_seconds, 0u);
        EXPECT_EQ(m.main_heartbeat_limit, 180u);
        EXPECT_EQ(sc->mSrcAddrInfo.uid, tc.uid);
        // Port and uid together show that the source's own address travelled with the attachment:
        // 6379 for uid 1, 6380 for uid 2.
        EXPECT_EQ(sc->mSrcAddrInfo.port, tc.peer ? 6380 : 6379);
    }
}

// These are the values that the attachment test takes as the mark of a setting not carried over,
// such as 3333, -1 and 180; a changed default has to be changed in both tests.
TEST_F(SyncerConfigTest, DefaultAttachment) {
    SyncerConfig sc;
    const SyncerParams& m = sc.m;
    EXPECT_EQ(m.n_rdbDstSockets, 0u);
    EXPECT_EQ(m.bdb_uid.levels, 0u);
    EXPECT_EQ(m.crdb_config_version, 0u);
    for (bool flag : {m.ccsLog, m.peerReplication, m.unhide_dst_conn, m.try_rdb_restore, m.numeric_as_counter,
                      m.perform_flushdb_on_full_sync, m.remove_tag_from_hash_and_index_name,
                      m.crdt_syncer_auto_oom_unlatch, m.crdt_causal_consistency, m.support_oss_cluster,
                      m.generate_text_monitor, m.distribution, m.testing})
        EXPECT_FALSE(flag);
    for (uint32_t n : {m.gradul_full_sync_mode, m.gradual_sync_max_shards_per_source, m.gradual_src_mode,
                       m.gradual_src_max_sources, m.last_req_delta_timeout, m.connection_alarm_timeout_seconds})
        EXPECT_EQ(n, 0u);
    EXPECT_EQ(m.max_bulk_len, 0);
    EXPECT_EQ(m.n_local_port, 3333u);
    EXPECT_TRUE(m.node.empty());
    EXPECT_EQ(m.syncer_hub_port, -1);
    EXPECT_EQ(m.placement_port, -1);
    EXPECT_EQ(m.main_heartbeat_limit, 180u);
    EXPECT_FALSE(m.key_prefix.has_value());
    // Compared with a fresh ServerAddrInfo, so the test does not fix the default port itself.
    EXPECT_EQ(m.dstAddrInfo.port, ServerAddrInfo().port);
    EXPECT_EQ(sc.mSrcAddrInfo.port, ServerAddrInfo().port);
}

TEST_F(SyncerConfigTest, CloneIsIndependentAndSharesTheTlsRecord) {
    std::unique_ptr<BaseSyncerConfig> base(createSyncerConfig(mCfg, 1));
    ASSERT_NE(base, nullptr);
    std::unique_ptr<SyncerConfig> sc(base->toSyncerConfig());
    // toSyncerConfig leaves node empty, so it is filled here to give the clone a value to carry.
    sc->m.node = "node-a";
    std::unique_ptr<MSG_addintionalInfo> copy(sc->clone());
    ASSERT_EQ(copy->getType(), 3u);
    auto* c = static_cast<SyncerConfig*>(copy.get());
    EXPECT_EQ(c->m.node, "node-a");
    EXPECT_EQ(c->m.n_rdbDstSockets, 4u);
    EXPECT_STREQ(c->mSrcAddrInfo.domain, "10.0.0.1");
    EXPECT_EQ(c->mSrcAddrInfo.pems.get(), mPems.get());
    // The original is changed after cloning: a copy that shared storage would now show "changed"
    // and port 1.
    sc->m.node = "changed";
    sc->mSrcAddrInfo.port = 1;
    EXPECT_EQ(c->m.node, "node-a");
    EXPECT_EQ(c->mSrcAddrInfo.port, 6379);
    sc.reset();  // the copy outlives the original
    EXPECT_EQ(c->mSrcAddrInfo.pems->caFile, "ca.pem");
}

// diffBase, the peer diff and the replica diff for one change to the second configuration.
TEST_F(SyncerConfigTest, DifferenceBits) {
    // change edits copies of the settings and the source address; base holds the bits expected
    // from diffBase, and peerExtra those that only the peer's diff adds.
    struct Case {
        const char* name;
        std::function<void(SyncerParams&, ServerAddrInfo&)> change;
        uint32_t base;
        uint32_t peerExtra;
    };
    // Same file names in another object: the row "source TLS record" expects bit 4 from it, so TLS
    // records are compared by pointer, not by content.
    auto otherPems = std::make_shared<SslConfig>("k.pem", "c.pem", "ca.pem");
    const std::vector<Case> cases = {
        {"identical", [](SyncerParams&, ServerAddrInfo&) {}, 0, 0},
        {"max bulk length only", [](SyncerParams& p, ServerAddrInfo&) { p.max_bulk_len = 5; }, 0, 0},
        {"use restore", [](SyncerParams& p, ServerAddrInfo&) { p.try_rdb_restore = !p.try_rdb_restore; }, 32, 0},
        {"numeric as counter", [](SyncerParams& p, ServerAddrInfo&) { p.numeric_as_counter = !p.numeric_as_counter; },
         0x100, 0},
        {"gradual sync mode", [](SyncerParams& p, ServerAddrInfo&) { p.gradul_full_sync_mode = 0; }, 64, 0},
        {"gradual source mode", [](SyncerParams& p, ServerAddrInfo&) { p.gradual_src_mode = 0; }, 0x200, 0},
        {"crdb config version", [](SyncerParams& p, ServerAddrInfo&) { p.crdb_config_version = 8; }, 0, 128},
        {"source host", [](SyncerParams&, ServerAddrInfo& s) { ASSERT_EQ(s.parseUrl("redis://10.0.0.9:6379"), 1); }, 1,
         0},
        {"source port", [](SyncerParams&, ServerAddrInfo& s) { s.port = 6390; }, 1, 0},
        {"source password only",
         [](SyncerParams&, ServerAddrInfo& s) { ASSERT_EQ(s.parseUrl("redis://:secret@10.0.0.1:6379"), 1); }, 0, 0},
        {"source compression", [](SyncerParams&, ServerAddrInfo& s) { s.compressionLevel = 1; }, 2, 0},
        {"source TLS record", [&](SyncerParams&, ServerAddrInfo& s) { s.pems = otherPems; }, 4, 0},
        {"source TLS removed", [](SyncerParams&, ServerAddrInfo& s) { s.pems.reset(); }, 4, 0},
        {"not compared", [](SyncerParams& p, ServerAddrInfo&) {
             // All five are carried into the attachment but left out of the comparison, so
             // configurations differing only here give 0.
             p.n_rdbDstSockets = 9;
             p.ccsLog = false;
             p.last_req_delta_timeout = 1;
             p.gradual_src_max_sources = 7;
             p.perform_flushdb_on_full_sync = false;
         }, 0, 0},
        {"several", [](SyncerParams& p, ServerAddrInfo& s) {
             // The bits are joined: restore 32, source mode 512, address 1 and compression 2 make
             // 547, and the config version's 128 raises the peer's diff to 675.
             p.try_rdb_restore = false;
             p.gradual_src_mode = 0;
             p.crdb_config_version = 1;
             s.port = 1;
             s.compressionLevel = 0;
         }, 32 | 0x200 | 1 | 2, 128},
    };
    // Source 1 has the redis scheme, yet serves both classes: the constructors are called
    // directly, which bypasses the choice createSyncerConfig makes by scheme.
    const ServerAddrInfo& src = *mCfg.sources[1];
    PeerSyncerConfig peerA(mCfg, src);
    ReplicaSyncerConfig replicaA(mCfg, src);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case starts from fresh copies, so changes do not add up; only the SyncerParams part
        // of mCfg is taken.
        SyncerParams params = mCfg;
        ServerAddrInfo other = src;
        tc.change(params, other);
        PeerSyncerConfig peerB(params, other);
        ReplicaSyncerConfig replicaB(params, other);
        EXPECT_EQ(peerA.diffBase(peerB), tc.base);
        EXPECT_EQ(replicaA.diffBase(replicaB), tc.base);
        EXPECT_EQ(peerA.diff(peerB), tc.base | tc.peerExtra);
        // The replica ignores the config version: changing 7 to 8 gives 128 for the peer and 0
        // here.
        EXPECT_EQ(replicaA.diff(replicaB), tc.base);
        // The bits say what differs, not which side has which value, so swapping the sides gives
        // the same result.
        EXPECT_EQ(peerB.diff(peerA), tc.base | tc.peerExtra) << "symmetric";
    }
}

}  // namespace
