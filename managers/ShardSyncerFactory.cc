// The installed shard-syncer maker.
#include "managers/ShardSyncerFactory.h"

#include <utility>

#include "infra/log.h"

namespace {

ShardSyncerMaker& maker() {
    static ShardSyncerMaker* m = new ShardSyncerMaker();  // never destroyed: no exit-time destructor
    return *m;
}

}  // namespace

ShardSyncerMaker ShardSyncerFactory::set(ShardSyncerMaker m) {
    ShardSyncerMaker old = std::move(maker());
    maker() = std::move(m);
    return old;
}

IShardSyncer* ShardSyncerFactory::create(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
                                         MSGRecipient* parent, bool isOnlySource, bool isFullSyncAllowedWhenPsync,
                                         SSL_CTX* sslCtx) {
    if (!maker()) {
        BLOG_ERROR("no shard syncer maker is installed: cannot create shard syncer %u\n", shardIndex);
        return nullptr;
    }
    return maker()(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, sslCtx);
}
