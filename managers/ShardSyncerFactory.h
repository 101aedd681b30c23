// The seam through which a source manager creates its local shard syncers. The default maker makes
// a Syncer in replica-of mode and a PeerSyncer in peer replication; tests install a maker of fake
// syncers. Without a maker, or when it makes nothing, the source manager's initialisation fails.
// Set and called on the main thread.
#pragma once

#include <openssl/ossl_typ.h>
#include <stdint.h>

#include <functional>

class IShardSyncer;
class MSGRecipient;
class SyncerConfig;
class SyncerThread;

// Makes the shard syncer of one shard, bound to `thread` (not yet started; the caller starts it
// after construction) and reporting to `parent`. `config` stays the caller's: the syncer keeps its
// own copy. Null when no syncer could be made.
using ShardSyncerMaker = std::function<IShardSyncer*(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
                                                     MSGRecipient* parent, bool isOnlySource,
                                                     bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx)>;

class ShardSyncerFactory {
public:
    // Installs `maker` (empty: none) and returns the one it replaces.
    static ShardSyncerMaker set(ShardSyncerMaker maker);
    // The maker's syncer, or null without a maker.
    static IShardSyncer* create(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                                bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx);
};
