// The seams through which a source manager creates its shard syncers. The default maker of local
// shard syncers makes a Syncer in replica-of mode and a PeerSyncer in peer replication; tests install
// a maker of fake syncers. Without a maker, or when it makes nothing, the source manager's
// initialisation fails. Shards that placement puts on another node go to the maker of stand-ins for
// shards placed elsewhere, which the hub module installs in the main process of a distributed system;
// without one such a shard runs here. Set and called on the main thread.
#pragma once

#include <openssl/ossl_typ.h>
#include <stdint.h>

#include <functional>
#include <string>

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

// Makes the stand-in of a shard that node `node` replicates, bound to `thread` (the manager's own:
// the stand-in is never started or joined) and reporting to `parent`. `config` stays the caller's.
// Null when none could be made.
using PlacedElsewhereMaker = std::function<IShardSyncer*(SyncerConfig* config, uint32_t shardIndex,
                                                         SyncerThread* thread, MSGRecipient* parent, bool isOnlySource,
                                                         bool isFullSyncAllowedWhenPsync, bool useSslCtx,
                                                         bool isPeerReplication, const std::string& node)>;

class ShardSyncerFactory {
public:
    // Installs `maker` (empty: none) and returns the one it replaces.
    static ShardSyncerMaker set(ShardSyncerMaker maker);
    // The maker's syncer, or null without a maker.
    static IShardSyncer* create(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                                bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx);

    // Installs the maker for shards placed elsewhere (empty: none) and returns the one it replaces.
    static PlacedElsewhereMaker setPlacedElsewhere(PlacedElsewhereMaker maker);
    static bool hasPlacedElsewhere();
    // The maker's stand-in, or null without a maker.
    static IShardSyncer* createPlacedElsewhere(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread,
                                               MSGRecipient* parent, bool isOnlySource,
                                               bool isFullSyncAllowedWhenPsync, bool useSslCtx,
                                               bool isPeerReplication, const std::string& node);
};
