// The installed shard-syncer makers.
#include "managers/ShardSyncerFactory.h"

#include <utility>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "syncers/PeerSyncer.h"
#include "syncers/Syncer.h"

namespace {

// The process's own shard syncers: a PeerSyncer in peer replication, else a Syncer.
IShardSyncer* makeDefault(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                          bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx) {
    // Without a configuration the plain Syncer is made. The mode is looked up at each creation,
    // not when the maker is installed.
    if (GlobalCTX::st_config != nullptr && GlobalCTX::st_config->peerReplication)
        return new PeerSyncer(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, sslCtx);
    return new Syncer(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, sslCtx);
}

// Holds the one installed maker, set up with makeDefault on the first call, so it works whatever
// the order of static initialisation.
ShardSyncerMaker& maker() {
    // never destroyed: no exit-time destructor
    static ShardSyncerMaker* m = new ShardSyncerMaker(makeDefault);
    return *m;
}

// Starts out empty, unlike maker(): until one is set, no shard can be created for another node.
PlacedElsewhereMaker& elsewhere() {
    // never destroyed: no exit-time destructor
    static PlacedElsewhereMaker* m = new PlacedElsewhereMaker();
    return *m;
}

}  // namespace

// Returns the previous maker so that the caller can put it back later. Installing an empty one is
// allowed and makes create return nullptr.
ShardSyncerMaker ShardSyncerFactory::set(ShardSyncerMaker m) {
    ShardSyncerMaker old = std::move(maker());
    maker() = std::move(m);
    return old;
}

// The caller must be ready for nullptr, which is the result while the installed maker is empty.
IShardSyncer* ShardSyncerFactory::create(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
                                         MSGRecipient* parent, bool isOnlySource, bool isFullSyncAllowedWhenPsync,
                                         SSL_CTX* sslCtx) {
    if (!maker()) {
        BLOG_ERROR("no shard syncer maker is installed: cannot create shard syncer %u\n", shardIndex);
        return nullptr;
    }
    return maker()(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, sslCtx);
}

// Swaps like set() and returns the previous maker; an empty argument uninstalls it.
PlacedElsewhereMaker ShardSyncerFactory::setPlacedElsewhere(PlacedElsewhereMaker m) {
    PlacedElsewhereMaker old = std::move(elsewhere());
    elsewhere() = std::move(m);
    return old;
}

// Lets a caller find out beforehand whether createPlacedElsewhere has a maker to use.
bool ShardSyncerFactory::hasPlacedElsewhere() { return static_cast<bool>(elsewhere()); }

// There is no fallback to the local maker: without an installed one the result is nullptr. TLS use
// and peer mode are passed as plain flags, where create passes an SSL_CTX and makeDefault reads
// the mode from the global configuration.
IShardSyncer* ShardSyncerFactory::createPlacedElsewhere(SyncerConfig* config, uint32_t shardIndex,
                                                        SyncerThread* thread, MSGRecipient* parent, bool isOnlySource,
                                                        bool isFullSyncAllowedWhenPsync, bool useSslCtx,
                                                        bool isPeerReplication, const std::string& node) {
    if (!elsewhere()) {
        BLOG_ERROR("no maker for shards placed elsewhere: cannot create shard syncer %u for node %s\n", shardIndex,
                   node.c_str());
        return nullptr;
    }
    return elsewhere()(config, shardIndex, thread, parent, isOnlySource, isFullSyncAllowedWhenPsync, useSslCtx,
                       isPeerReplication, node);
}
