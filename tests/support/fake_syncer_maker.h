// Installs a shard-syncer maker of FakeShardSyncers for the life of the object (the previous maker
// comes back after it) and keeps track of the fakes it made that are still alive, so a test can
// reach the fake of a shard while its manager owns it. Scripts are chosen per shard index; a shard
// index can be made to fail (the maker then returns null).
//
// Threads: the maker runs on the manager's thread; the queries are thread-safe.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "managers/ShardSyncerFactory.h"
#include "tests/support/fake_shard_syncer.h"

namespace testsupport {

class FakeSyncerMaker {
public:
    FakeSyncerMaker();
    ~FakeSyncerMaker();
    FakeSyncerMaker(const FakeSyncerMaker&) = delete;
    FakeSyncerMaker& operator=(const FakeSyncerMaker&) = delete;

    // The script of every fake, and of the fakes of one shard index.
    void setScript(const FakeShardSyncer::Script& script);
    void setScript(uint32_t shardIndex, const FakeShardSyncer::Script& script);
    // The script of the fakes of one source (by source uid); it comes before the per-index one.
    void setSourceScript(uint32_t srcUid, const FakeShardSyncer::Script& script);
    // The maker returns null for this shard index.
    void failAt(uint32_t shardIndex);

    // The live fakes in creation order, and the number made so far.
    std::vector<FakeShardSyncer*> live() const;
    size_t made() const;
    // The live fake of the manager `parent` with that shard index, or null.
    FakeShardSyncer* find(MSGRecipient* parent, uint32_t shardIndex) const;

private:
    class Tracked;
    IShardSyncer* make(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                       bool isOnlySource, bool fullSyncAllowed, SSL_CTX* sslCtx);
    void forget(FakeShardSyncer* fake);

    mutable std::mutex mMutex;
    ShardSyncerMaker mPrevious;
    FakeShardSyncer::Script mDefault;
    std::map<uint32_t, FakeShardSyncer::Script> mScripts;
    std::map<uint32_t, FakeShardSyncer::Script> mSourceScripts;
    std::set<uint32_t> mFailAt;
    std::vector<FakeShardSyncer*> mLive;
    size_t mMade = 0;
};

}  // namespace testsupport
