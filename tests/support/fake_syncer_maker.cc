/*
 * Replaces the global shard-syncer factory with one that builds scripted fakes. Each call picks a
 * script, constructs a tracked fake and adds it to the live list; the fake's destructor takes it
 * off again. Scripts, failures and the list share one mutex, since tests query while managers
 * create and delete fakes. The maker has to outlive its fakes.
 */
#include "tests/support/fake_syncer_maker.h"

#include <algorithm>

#include "runtime/SyncerConfig.h"

namespace testsupport {

// A fake that tells its maker when it is deleted.
class FakeSyncerMaker::Tracked : public FakeShardSyncer {
public:
    Tracked(FakeSyncerMaker* owner, SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
            MSGRecipient* parent, bool isOnlySource, bool fullSyncAllowed, SSL_CTX* sslCtx, Script script)
        : FakeShardSyncer(config, shardIndex, thread, parent, isOnlySource, fullSyncAllowed, sslCtx,
                          std::move(script)),
          mOwner(owner) {}
    // Runs before the base class is torn down. The owner is used through a raw pointer, so it must
    // still exist here.
    ~Tracked() override { mOwner->forget(this); }

private:
    FakeSyncerMaker* mOwner;
};

// The installed function captures this, which is why the destructor has to put the previous maker
// back. Nested makers must end in reverse order of creation.
FakeSyncerMaker::FakeSyncerMaker() {
    mPrevious = ShardSyncerFactory::set([this](SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
                                               MSGRecipient* parent, bool isOnlySource, bool fullSyncAllowed,
                                               SSL_CTX* sslCtx) {
        return make(config, shardIndex, thread, parent, isOnlySource, fullSyncAllowed, sslCtx);
    });
}

FakeSyncerMaker::~FakeSyncerMaker() { ShardSyncerFactory::set(std::move(mPrevious)); }

void FakeSyncerMaker::setScript(const FakeShardSyncer::Script& script) {
    std::lock_guard<std::mutex> g(mMutex);
    mDefault = script;
}

// Applies only to fakes made afterwards, because each fake gets its own copy of the script.
void FakeSyncerMaker::setScript(uint32_t shardIndex, const FakeShardSyncer::Script& script) {
    std::lock_guard<std::mutex> g(mMutex);
    mScripts[shardIndex] = script;
}

void FakeSyncerMaker::setSourceScript(uint32_t srcUid, const FakeShardSyncer::Script& script) {
    std::lock_guard<std::mutex> g(mMutex);
    mSourceScripts[srcUid] = script;
}

void FakeSyncerMaker::failAt(uint32_t shardIndex) {
    std::lock_guard<std::mutex> g(mMutex);
    mFailAt.insert(shardIndex);
}

// The list is a copy, but the pointers are not owned: each is valid only until its fake is
// deleted.
std::vector<FakeShardSyncer*> FakeSyncerMaker::live() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mLive;
}

size_t FakeSyncerMaker::made() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mMade;
}

FakeShardSyncer* FakeSyncerMaker::find(MSGRecipient* parent, uint32_t shardIndex) const {
    std::lock_guard<std::mutex> g(mMutex);
    for (FakeShardSyncer* f : mLive)
        if (f->mReportTo == parent && f->shardIndex == shardIndex) return f;
    return nullptr;
}

IShardSyncer* FakeSyncerMaker::make(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
                                    MSGRecipient* parent, bool isOnlySource, bool fullSyncAllowed, SSL_CTX* sslCtx) {
    FakeShardSyncer::Script script;
    {
        std::lock_guard<std::mutex> g(mMutex);
        // A failing index returns before anything is built, so it does not add to made().
        if (mFailAt.count(shardIndex)) return nullptr;
        auto src = mSourceScripts.find(config->mSrcAddrInfo.uid);
        auto it = mScripts.find(shardIndex);
        // The source's script wins, then the shard index's, then the default. With scripts for
        // source 5 and shard 2, shard 2 of source 5 gets the source's script.
        script = src != mSourceScripts.end() ? src->second : it != mScripts.end() ? it->second : mDefault;
    }
    auto* fake = new Tracked(this, config, shardIndex, thread, parent, isOnlySource, fullSyncAllowed, sslCtx,
                             std::move(script));
    // The lock is taken again only after construction, so the fake's first report may be posted
    // before live() lists it.
    std::lock_guard<std::mutex> g(mMutex);
    mLive.push_back(fake);
    ++mMade;
    return fake;
}

void FakeSyncerMaker::forget(FakeShardSyncer* fake) {
    std::lock_guard<std::mutex> g(mMutex);
    mLive.erase(std::remove(mLive.begin(), mLive.end(), fake), mLive.end());
}

}  // namespace testsupport
