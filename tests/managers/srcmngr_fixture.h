// The fixture of the source-manager tests: the test's own thread wrapped as the main manager's
// SyncerThread, a recording parent in the main manager's place, the fake shard-syncer maker, a
// process configuration published as st_config, an injected managers' clock, and the manager under
// test (TestSrcMngr, or a real kind), torn down (its fake shard syncers destroyed and joined)
// before the rest goes. Also the sources the tests read shard maps from: real servers by URL and a
// scripted "info shard_list" source.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "managers/mngr_globals.h"
#include "runtime/BaseSyncerConfig.h"
#include "core/GlobalCTX.h"
#include "runtime/syncer_thread.h"
#include "servers/ccs_access.h"
#include "tests/servers/store_fixture.h"
#include "tests/support/fake_parent.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_src_mngr.h"

namespace testsupport {

// The managers' clock as the tests set it.
inline int64_t g_fakeNow = 1000000;
inline int64_t fakeNow() { return g_fakeNow; }
inline void fakeSleep(uint32_t secs) { g_fakeNow += secs; }

inline std::string url(const RedisServer& s, const std::string& psw = "") {
    return "redis://" + (psw.empty() ? "" : ":" + psw + "@") + s.host() + ":" + std::to_string(s.port());
}

// An "info shard_list" answer: one [id, hash-slot text] pair per shard.
inline std::string shardList(const std::vector<std::pair<int, std::string>>& shards) {
    std::string r = "*" + std::to_string(shards.size()) + "\r\n";
    for (const auto& [id, slots] : shards)
        r += "*2\r\n:" + std::to_string(id) + "\r\n$" + std::to_string(slots.size()) + "\r\n" + slots + "\r\n";
    return r;
}

// A scripted source that answers the connection set-up and the shard map.
struct ScriptedSource {
    FakeRespServer srv;
    ScriptedSource() {
        EXPECT_TRUE(srv.startTcp());
        srv.onPrefix({"CLIENT"}, "+OK\r\n");
    }
    std::string scheme = "redis";  // "peer" for a peer replica
    // A URL with a user name (the shard map then comes from "info shard_list"), or without.
    std::string url(bool withUser) const {
        return scheme + "://" + (withUser ? "monitor:-@" : "") + "127.0.0.1:" + std::to_string(srv.port());
    }
};

template <class Mngr>
class SrcMngrTestT : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        GlobalCTX::st_config = &cfg;
        ccs_uid_init(&cfg.bdb_uid, 5);
        ASSERT_EQ(cfg.setDestination("redis://127.0.0.1:1"), 1);
        g_fakeNow = 1000000;
        mngr_set_clock(fakeNow, fakeSleep);
    }

    void TearDown() override {
        destroy();
        mngr_set_clock(nullptr, nullptr);
        mngr_publish_ccs_connection(nullptr);
        GlobalCTX::st_config = mSavedConfig;
    }

    // The configuration of source 1 at `url` (with the source's compression level). A URL cannot
    // name a user without a password: the password "-" stands for none.
    BaseSyncerConfig* sourceConfig(const std::string& url, uint32_t compression = 0) {
        auto src = std::make_unique<ServerAddrInfo>();
        EXPECT_EQ(src->parseUrl(url.c_str()), 1) << url;
        if (std::string(src->psw) == "-") src->psw[0] = '\0';
        src->uid = 1;
        src->compressionLevel = compression;
        cfg.sources[1] = std::move(src);
        return createSyncerConfig(cfg, 1);
    }

    // Builds the manager for `url`; its initialisation runs now.
    Mngr* build(const std::string& url, bool onlySource = true, uint32_t compression = 0) {
        mngr = std::make_unique<Mngr>(sourceConfig(url, compression), &main, &parent, onlySource);
        return mngr.get();
    }

    // A source of `n` shards (from `source`'s "info shard_list") whose fake syncers report
    // nothing by themselves; f[i] is the fake of shard index i + 1.
    void buildShards(size_t n, uint32_t gradualMode = GRADUAL_DISABLED) {
        std::vector<std::pair<int, std::string>> shards;
        auto start = [n](size_t i) { return (int)((i * 16384 + n / 2) / n); };  // as a cluster splits
        for (size_t i = 0; i < n; ++i)
            shards.emplace_back((int)i + 1, std::to_string(start(i)) + "-" + std::to_string(start(i + 1) - 1));
        source.srv.onExact({"info", "shard_list"}, shardList(shards));
        cfg.gradul_full_sync_mode = gradualMode;
        FakeShardSyncer::Script quiet;
        quiet.onBuilt = MSG_NONE;
        maker.setScript(quiet);
        build(source.url(true), false);
        ASSERT_EQ(fakes().size(), n);
        f.assign(n, nullptr);
        for (size_t i = 0; i < n; ++i) f[i] = maker.find(mngr.get(), (uint32_t)i + 1);
    }
    // The fake `i` reports `msg`; the manager handles it.
    void report(size_t i, uint32_t msg) {
        f[i]->report(msg);
        pumpUntil(main, [&] { return main.queueCount() == 0; });
        pumpQueued(main);
    }
    // Delivers what is queued for the main thread, then waits until every fake has handled what
    // was posted to it before (a marker message, MSG_timer_notification, queued behind it).
    void settle() {
        pumpQueued(main);
        for (FakeShardSyncer* x : f) {
            const size_t before = x->count(MSG_timer_notification);
            MSGRecipient::postMsg(x, MSG_timer_notification, &parent, nullptr);
            EXPECT_TRUE(pumpUntil(main, [&] { return x->count(MSG_timer_notification) > before; },
                                  std::chrono::seconds(5)));
        }
    }
    // Waits until the fake `i` has received `n` messages of id `msg`.
    bool fakeGot(size_t i, uint32_t msg, size_t n) {
        return pumpUntil(main, [&] { return f[i]->count(msg) >= n; }, std::chrono::seconds(5));
    }

    // Delivers what the shard syncers reported until the parent holds `n` messages of id `msg`.
    bool waitParent(uint32_t msg, size_t n = 1) {
        return pumpUntil(main, [&] { return parent.count(msg) >= n; });
    }

    // Posts `msg` to the manager as the parent does and delivers it (and what it queued for the
    // main thread).
    void order(uint32_t msg, const MSG_addintionalInfo* info = nullptr) {
        MSGRecipient::postMsg(mngr.get(), msg, &parent, info);
        pumpQueued(main);
    }

    // Tears the manager's shard syncers down (when it has any) and deletes it.
    void destroy() {
        if (!mngr) return;
        if (!mngr->mChildren.empty()) {
            size_t before = parent.count(MSG_destruct_performed);
            MSGRecipient::postMsg(mngr.get(), ACTION_destruct, &parent, nullptr);
            EXPECT_TRUE(waitParent(MSG_destruct_performed, before + 1));
        }
        mngr.reset();
    }

    std::vector<FakeShardSyncer*> fakes() { return maker.live(); }

    GlobalConfig cfg;
    SyncerThread main{pthread_self()};
    FakeParent parent{&main, "MainMngr"};
    FakeSyncerMaker maker;
    std::unique_ptr<Mngr> mngr;
    ScriptedSource source;
    std::vector<FakeShardSyncer*> f;

private:
    GlobalConfig* mSavedConfig = nullptr;
};

using SrcMngrTest = SrcMngrTestT<TestSrcMngr>;

// A source-manager fixture `Base` with a real configuration store (redis-server on a unix socket
// with requirepass, its password in ccs-auth.conf) and a blocking connection to it.
template <class Base>
class WithStoreT : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(dir.write("ccs-auth.conf", std::string("requirepass ") + storefixture::kStorePassword + "\n"));
        this->cfg.config_path = dir.path();
        this->cfg.ccsLog = true;
        store.reset(storefixture::startStore());
        ASSERT_EQ(ccsConnect(true, store->unixPath().c_str(), &ccs), 1);
    }
    void TearDown() override {
        if (ccs != nullptr) redisFree(ccs);
        Base::TearDown();
    }
    void put(const std::string& key, const std::string& field, const std::string& value) {
        RespReply r = store->command({"HSET", key, field, value});
        ASSERT_FALSE(r.isError()) << r.describe();
    }

    TempDir dir;
    std::unique_ptr<RedisServer> store;
    redisContext* ccs = nullptr;
};

}  // namespace testsupport
