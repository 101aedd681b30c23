// The fixture of the source-manager tests: the test's own thread wrapped as the main manager's
// SyncerThread, a recording parent in the main manager's place, the fake shard-syncer maker, a
// process configuration published as st_config, an injected managers' clock, and the manager under
// test, torn down (its fake shard syncers destroyed and joined) before the rest goes.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <string>

#include "managers/mngr_globals.h"
#include "runtime/BaseSyncerConfig.h"
#include "core/GlobalCTX.h"
#include "runtime/syncer_thread.h"
#include "tests/support/fake_parent.h"
#include "tests/support/fake_syncer_maker.h"
#include "tests/support/test_src_mngr.h"

namespace testsupport {

// The managers' clock as the tests set it.
inline int64_t g_fakeNow = 1000000;
inline int64_t fakeNow() { return g_fakeNow; }
inline void fakeSleep(uint32_t secs) { g_fakeNow += secs; }

class SrcMngrTest : public ::testing::Test {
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
    TestSrcMngr* build(const std::string& url, bool onlySource = true, uint32_t compression = 0) {
        mngr = std::make_unique<TestSrcMngr>(sourceConfig(url, compression), &main, &parent, onlySource);
        return mngr.get();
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
    std::unique_ptr<TestSrcMngr> mngr;

private:
    GlobalConfig* mSavedConfig = nullptr;
};

}  // namespace testsupport
