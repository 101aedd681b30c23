// BaseSrcMngr: construction, reInit, the blocking source connection, the reading of the shard map,
// the creation of shard syncers, resetConnections and destruction. Main thread.
#include "managers/BaseSrcMngr.h"

#include <hiredis/hiredis.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "infra/log.h"
#include "managers/PeerSrcMngr.h"
#include "managers/Placer.h"
#include "managers/ReplicaSrcMngr.h"
#include "managers/ShardSyncerFactory.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "core/GlobalCTX.h"
#include "runtime/SyncerConfig.h"
#include "runtime/syncer_thread.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"
#include "servers/conn_setup_commands.h"
#include "syncers/IShardSyncer.h"

using syncer_alert_control::factory::authentication_error;
using syncer_alert_control::factory::encryption_error;

namespace {

constexpr int SRC_CONNECT_TIMEOUT_SECS = 2;
constexpr int SRC_CONNECT_TRIES = 3;
// The source connection is blocking and used on the main thread, so this bounds how long one
// unanswered command can hold up the manager.
constexpr int SRC_COMMAND_TIMEOUT_SECS = 5;

// Turns the three-way mode setting into one flag. In GRADUAL_AUTO the source's compression level
// decides: level 0 gives false, level 6 gives true. A mode value not listed here counts as
// disabled.
bool gradualFor(const BaseSyncerConfig& cfg) {
    switch (cfg.gradul_full_sync_mode) {
    case GRADUAL_ENABLED:
        return true;
    case GRADUAL_AUTO:
        return cfg.srcAddrInfo.compressionLevel != 0;
    default:
        return false;
    }
}

// Both kinds of source have their maker from the start (a static library keeps only what is named).
SrcMngrMaker g_replicaMaker = ReplicaSrcMngr::make;
SrcMngrMaker g_peerMaker = PeerSrcMngr::make;

}  // namespace

// The process-wide configuration decides the kind when it exists; config->isPeer counts only
// without one. If null is returned, no maker has run, so `config` still belongs to the caller.
BaseSrcMngr* createSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource) {
    bool peer = GlobalCTX::st_config != nullptr ? GlobalCTX::st_config->peerReplication : config->isPeer;
    SrcMngrMaker maker = peer ? g_peerMaker : g_replicaMaker;
    if (maker == nullptr) {
        BLOG_CRIT("no %s source manager can be made\n", peer ? "peer" : "replica-of");
        return nullptr;
    }
    return maker(config, thread, parent, isOnlySource);
}

// Swaps the slot that createSrcMngr reads, so a caller can put the returned maker back later.
// Installing null makes createSrcMngr fail for that kind.
SrcMngrMaker setSrcMngrMaker(bool peer, SrcMngrMaker maker) {
    SrcMngrMaker& slot = peer ? g_peerMaker : g_replicaMaker;
    SrcMngrMaker old = slot;
    slot = maker;
    return old;
}

BaseSrcMngr::BaseSrcMngr(BaseSyncerConfig* config, SyncerThread* thread, MSGRecipient* parent, bool isOnlySource)
    : RecipientsMngr(parent), mConfig(config), mSrcAddrInfo(config->srcAddrInfo) {
    mIsOnlySource = isOnlySource;
    snprintf(mName, sizeof(mName), "BaseSrcMngr:%u", mSrcAddrInfo.uid);
    // The key is built from the database uid with the source uid pushed onto it, which keeps the
    // rows of several sources of one database apart. srcObjType reads mConfig, so mConfig must be
    // set before the key is formatted.
    mCcsUid = mConfig->bdb_uid;
    ccs_uid_push(&mCcsUid, mSrcAddrInfo.uid);
    char key[64];
    snprintf(key, sizeof(key), "%s:%s", srcObjType(), mCcsUid.str_rep);
    mCcsTable.key = key;
    mShardsInfo = std::make_unique<ShardsInfo>(mName);
    mGradual = gradualFor(*mConfig);
    // Checked before reInit, whose failure path reports by posting a message to the parent.
    if (parent == nullptr) {
        BLOG_CRIT("%s: a source manager needs a parent\n", mName);
        exit(1);
    }
    if (GlobalCTX::st_config != nullptr) {
        // Contexts are looked up by source uid. Without an entry mSslCtx stays null, and both
        // connectToSrc and the shard syncers get no TLS context.
        auto it = GlobalCTX::st_config->sslContexts.find(mSrcAddrInfo.uid);
        if (it != GlobalCTX::st_config->sslContexts.end())
            mSslCtx = it->second;
    }
    setThread(thread);
    // Nothing reInit does calls into a subclass: the subclass part is not built yet.
    reInit(mConfig);
}

BaseSrcMngr::~BaseSrcMngr() {
    delete mConfig;
    delete mSrcAsyncConn;
    if (mSrcCtx != nullptr)
        redisFree(mSrcCtx);
}

const char* BaseSrcMngr::srcObjType() const { return mConfig->isPeer ? "crdt_src" : "replica_src"; }

void BaseSrcMngr::setState(uint32_t state) { mngr_set_state(this, state); }

// Compares addresses only and does not dereference `r`, so any recipient pointer may be passed.
// The cast relies on mChildren holding nothing but shard syncers, which is what establishSyncers
// puts there.
IShardSyncer* BaseSrcMngr::childSyncer(MSGRecipient* r) const {
    if (r == nullptr)
        return nullptr;
    for (MSGRecipient* c : mChildren)
        if (c == r)
            return static_cast<IShardSyncer*>(c);
    return nullptr;
}

// Runs connect, shard map and syncer creation in that order, each step needing the one before.
// Success returns from inside the nested ifs without a message; every failure falls through to the
// single MSG_establish_failed at the end.
void BaseSrcMngr::reInit(BaseSyncerConfig* config) {
    resetConnections();
    // A drain clock or a retry record belongs to a shard syncer of the previous tree: a new
    // syncer at the same address must not inherit it.
    mDrainStartTimes.clear();
    mPsyncRetries.clear();
    BLOG_INFO("%s: Initializing...\n", mName);
    setState(st_clean);
    // The constructor passes the held object itself, and a restart may do so too. Without this
    // test the configuration would be deleted and then read again just below.
    if (config != mConfig) {
        delete mConfig;
        mConfig = config;
    }
    mSrcAddrInfo = mConfig->srcAddrInfo;
    connect_status_t st = connectToSrc();
    if (st == CONNECT_OK) {
        if (getSrcShardsInfo()) {
            if (establishSyncers())
                return;
        } else {
            BLOG_ERROR("in failed to getSrcShardsInfo\n");
        }
    } else {
        reportConnectFailure(st);
    }
    postMsg(mReportTo, MSG_establish_failed, this, nullptr);
}

// Adds the alert for failures that need one. Resolve, connect and general failures take the
// default branch, since connectToSrc has already recorded their error entries.
void BaseSrcMngr::reportConnectFailure(connect_status_t status) {
    char text[512];
    SyncerAlert* alert = nullptr;
    switch (status) {
    case CONNECT_AUTH_FAILED:
        alert = authentication_error(mSrcAddrInfo, mCcsUid);
        snprintf(text, sizeof(text), "%s, authentication error from src (url = %s://%s:%d)", mName,
                 mSrcAddrInfo.service, mSrcAddrInfo.domain, mSrcAddrInfo.port);
        break;
    case CONNECT_ENCRYPTION_REQUIRED:
        alert = encryption_error(mSrcAddrInfo, mCcsUid);
        snprintf(text, sizeof(text), "%s, encryption error from src (url = %s://%s:%d)", mName, mSrcAddrInfo.service,
                 mSrcAddrInfo.domain, mSrcAddrInfo.port);
        break;
    case CONNECT_HOSTNAME_TOO_LONG:
        sendHostnameTooLongAlert();
        return;
    default:
        return;
    }
    // Without a store connection the alert is dropped, but the error entry below is still added.
    // The alert stays owned here and is deleted in both cases.
    if (redisContext* ccs = mngr_ccs_connection())
        sendToCCS(alert, ccs, true);
    delete alert;
    if (status == CONNECT_AUTH_FAILED)
        mErrors.add(SyncerErrors::Entry(99, 32, "authentication-error", text));
    else
        mErrors.add(SyncerErrors::Entry(49, 256, "encryption-error", text));
}

connect_status_t BaseSrcMngr::connectToSrc() {
    char text[512];
    if (!mSrcAddrInfo.resolveDomain()) {
        BLOG_CRIT("%s, cannot resolve src domain: '%s'", mName, mSrcAddrInfo.domain);
        snprintf(text, sizeof(text), "cannot resolve src domain (source %u) '%s'", mSrcAddrInfo.uid,
                 mSrcAddrInfo.domain);
        mErrors.add(SyncerErrors::Entry(10, 2, "connection-error", text));
        BLOG_ERROR("%s in connectToSrc: %s\n", mName, text);
        return CONNECT_RESOLVE_FAILED;
    }
    // An earlier context is released only once the name has resolved; connectRedisCtx then stores
    // the new one in the same member.
    if (mSrcCtx != nullptr) {
        redisFree(mSrcCtx);
        mSrcCtx = nullptr;
    }
    SSL* ssl = nullptr;
    if (mSrcAddrInfo.connectRedisCtx(SRC_CONNECT_TIMEOUT_SECS, SRC_CONNECT_TRIES, mSslCtx, &ssl, &mSrcCtx) !=
        CONNECT_OK) {
        snprintf(text, sizeof(text), "src connect failure %s %d'\n", mSrcAddrInfo.ip_addr, mSrcAddrInfo.port);
        mErrors.add(SyncerErrors::Entry(10, 2, "connection-error", text));
        return CONNECT_FAILED;
    }
    // Set before authentication so that the time-out covers that exchange as well as the client
    // name and the shard-map command that follow.
    struct timeval tv = {SRC_COMMAND_TIMEOUT_SECS, 0};
    redisSetTimeout(mSrcCtx, tv);
    // When this step fails, mSrcCtx stays open; the next connectToSrc, resetConnections or the
    // destructor frees it.
    connect_status_t st = authenticate_socket(mSrcAddrInfo, mSrcCtx);
    switch (st) {
    case CONNECT_OK:
        // The name is set after authentication because a password-protected server refuses other
        // commands until then. A failure here fails the whole connect, although the socket itself
        // works.
        st = set_client_name(mSrcCtx, SRC_CLIENT_NAME);
        if (st != CONNECT_OK) {
            mErrors.add(SyncerErrors::Entry(10, 2, "general-error", "src set_client_name failure"));
            BLOG_ERROR("%s in constructor: %s\n", mName, "src set_client_name failure");
        }
        return st;
    case CONNECT_HOSTNAME_TOO_LONG:
        sendHostnameTooLongAlert();
        return st;
    case CONNECT_ENCRYPTION_REQUIRED:
        mErrors.add(SyncerErrors::Entry(49, 256, "encryption-error", "encryption-error"));
        BLOG_ERROR("%s in connectToSrc : %s\n", mName, "encryption-error");
        return st;
    case CONNECT_AUTH_FAILED:
        mErrors.add(SyncerErrors::Entry(99, 2, "authentication-error", "src authentication-error"));
        BLOG_ERROR("%s in connectToSrc : %s\n", mName, "src authentication-error");
        return st;
    default:
        mErrors.add(SyncerErrors::Entry(10, 2, "general-error", "src authenticate_socket failure"));
        BLOG_ERROR("%s in connectToSrc : %s\n", mName, "src authenticate_socket failure");
        return st;
    }
}

// `command` is used as a hiredis format string, so a percent sign in it would be read as a
// conversion. The two commands passed by getSrcShardsInfo contain none.
redisReply* BaseSrcMngr::sendShardMapCommand(const char* command) {
    redisReply* reply = static_cast<redisReply*>(redisCommand(mSrcCtx, command));
    // A server error answer is a non-null reply with err still 0, so it is returned and the caller
    // has to check the reply type.
    if (reply != nullptr && mSrcCtx->err == 0)
        return reply;
    BLOG_ERROR("%s: '%s' on the source failed: %s\n", mName, command, mSrcCtx->err ? mSrcCtx->errstr : "no reply");
    if (reply != nullptr)
        freeReplyObject(reply);
    // A hiredis context cannot be reused after an error. The null pointer also tells the loop in
    // getSrcShardsInfo to reconnect.
    redisFree(mSrcCtx);
    mSrcCtx = nullptr;
    return nullptr;
}

bool BaseSrcMngr::getSrcShardsInfo() {
    // Starting from a fresh default map means a failed read leaves that default behind, not the
    // entries of the previous tree.
    mShardsInfo = std::make_unique<ShardsInfo>(mName);
    const bool shardList = mSrcAddrInfo.user[0] != '\0';
    if (!shardList && !(GlobalCTX::st_config != nullptr && GlobalCTX::st_config->support_oss_cluster))
        return true;  // one shard: the default entry
    const char* command = shardList ? "info shard_list" : "cluster slots";
    redisReply* reply = nullptr;
    // Allows one reconnect. If attempt 0 loses the connection, mSrcCtx is null, so attempt 1
    // connects again and resends; a second loss leaves the reply null and the method returns
    // false.
    for (int attempt = 0; attempt < 2 && reply == nullptr; ++attempt) {
        if (mSrcCtx == nullptr) {
            connect_status_t st = connectToSrc();
            if (st != CONNECT_OK) {
                reportConnectFailure(st);
                return false;
            }
        }
        reply = sendShardMapCommand(command);
    }
    if (reply == nullptr)
        return false;
    // A server without cluster mode answers "cluster slots" with an error, which is not an array.
    // The default one-shard map set above then stands, and this counts as success.
    if (!shardList && reply->type != REDIS_REPLY_ARRAY) {
        // Not a cluster: the source is one shard.
        freeReplyObject(reply);
        return true;
    }
    mShardsInfo = std::make_unique<ShardsInfo>(mName, !shardList, reply);
    freeReplyObject(reply);
    return mShardsInfo->state == 1;
}

bool BaseSrcMngr::establishSyncers() {
    const size_t entries = mShardsInfo->shards.size();
    // Both flags hold only for an unsharded source. With two entries each syncer gets false for
    // both, even when mIsOnlySource and mGradual are true.
    const bool isOnlySource = entries == 1 && mIsOnlySource;
    const bool fullSyncAllowed = entries == 1 && mGradual;
    for (const auto& [key, shard] : mShardsInfo->shards) {
        // Each shard gets its own configuration object, so the address changes below do not reach
        // mConfig or the next shard. It is deleted right after the factory call, so a syncer must
        // not keep the pointer.
        SyncerConfig* cfg = mConfig->toSyncerConfig();
        ServerAddrInfo& src = cfg->mSrcAddrInfo;
        // Without a node address the syncer keeps the configured source address and is told its
        // slots through hslot_str. With one it connects straight to that node and the slot text is
        // cleared.
        if (shard.node.empty()) {
            snprintf(src.hslot_str, sizeof(src.hslot_str), "%s", key.c_str());
        } else {
            snprintf(src.domain, sizeof(src.domain), "%s", shard.node.c_str());
            src.mDomainIsIP = true;
            src.port = (int32_t)shard.port;
            src.hslot_str[0] = '\0';
        }
        const std::string node = Placer::Instance().NodeForShard(key);
        Placer::Instance().RecordPlacement(node);
        BLOG_INFO("*** %s SHARD:%d ShardInfo.hslot_map = %s Node: %s", mName, (int)shard.id, key.c_str(), node.c_str());
        // Numbers start at 1 and follow the map's key order: with no children yet the first shard
        // gets 1, the third gets 3. This relies on mChildren being empty when a tree is built.
        const uint32_t index = (uint32_t)mChildren.size() + 1;
        const GlobalConfig* gc = GlobalCTX::st_config;
        const bool placedOnOtherNode = gc->distribution && node != gc->node;
        const bool elsewhere = placedOnOtherNode && ShardSyncerFactory::hasPlacedElsewhere();
        if (placedOnOtherNode && !elsewhere)
            BLOG_WARN("%s: no stand-in for shards placed elsewhere: shard %u of node %s runs here\n", mName, index,
                      node.c_str());
        // A stand-in for a shard on another node shares this manager's thread; a local shard
        // syncer gets a worker thread of its own, started once it is built.
        SyncerThread* thread = elsewhere ? nullptr : new SyncerThread();
        IShardSyncer* syncer =
            elsewhere ? ShardSyncerFactory::createPlacedElsewhere(cfg, index, mThread, this, isOnlySource,
                                                                  fullSyncAllowed, mSslCtx != nullptr,
                                                                  gc->peerReplication, node)
                      : ShardSyncerFactory::create(cfg, index, thread, this, isOnlySource, fullSyncAllowed, mSslCtx);
        delete cfg;
        if (syncer == nullptr) {
            delete thread;
            BLOG_ERROR("%s: cannot create the shard syncer of shard %u\n", mName, index);
            // The shard syncers already made report MSG_established; in st_fatal those reports do
            // not go up, so the parent hears only of the failure and restarts the tree.
            setState(st_fatal);
            // Syncers made in earlier rounds stay in mChildren and mSyncersByHslot for the
            // teardown. The false result makes reInit post MSG_establish_failed.
            return false;
        }
        if (thread != nullptr)
            thread->run_thread();
        // The syncer may already be running and posting, but this manager handles messages on the
        // main thread, which is still busy here, so the child is registered before its first
        // report is looked up.
        mChildren.push_back(syncer);
        mSyncersByHslot[key] = syncer;
    }
    return true;
}

// Can be called repeatedly, since both connection pointers are nulled after release. Clearing
// mSyncersByHslot frees no syncer: the map only refers to them, and mChildren is left untouched.
void BaseSrcMngr::resetConnections() {
    mPsyncRetryTimes.clear();
    if (mSrcCtx != nullptr) {
        redisFree(mSrcCtx);
        mSrcCtx = nullptr;
    }
    delete mSrcAsyncConn;
    mSrcAsyncConn = nullptr;
    mSyncersByHslot.clear();
}
