// RemoteMainManager: what the main process sends over the hub (the shard syncers' life cycle,
// their psync positions and actions), hosting and retiring shard syncers, and the reset after the
// main process restarted. Main thread.
#include <openssl/ossl_typ.h>
#include <stdio.h>

#include <utility>

#include <json/json.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteMainManager.h"
#include "remote/RemoteMessage.h"
#include "remote/RemoteNotification.h"
#include "remote/RemoteSyncerJson.h"
#include "runtime/SyncerConfig.h"
#include "runtime/syncer_thread.h"
#include "syncers/IShardSyncer.h"
#include "syncers/PeerSyncer.h"
#include "syncers/ReflectedState.h"
#include "syncers/Syncer.h"

namespace {

// What a source manager sends to a shard syncer: the only actions the hub may post to one.
// ACTION_drain_dst_timeout is a peer shard syncer's alone.
bool postableFromHub(uint32_t msg, bool peer) {
    switch (msg) {
        case ACTION_connect:
        case ACTION_try_psync:
        case ACTION_try_psync_recover:
        case ACTION_try_full_sync:
        case ACTION_rdb_feed:
        case ACTION_feed:
        case ACTION_drain_dst:
        case ACTION_destruct:
        case ACTION_detail_report:
            return true;
        case ACTION_drain_dst_timeout:
            return peer;
        default:
            return false;
    }
}

// A message from the node about a shard syncer it does not run, with a reflected state of its own.
RemoteMessage* stateMessage(const std::string& key, uint32_t msg, const ReflectedStateRecord& state) {
    RemoteMessage* m = new RemoteMessage(key, msg_type_to_name(msg), nullptr, nullptr, Json::Value());
    m->mReflectedState = Json::Value(Json::objectValue);
    RemoteSyncerJson::ToJson(state, m->mReflectedState);
    return m;
}

}  // namespace

void RemoteMainManager::Receive(IRemoteMessage* raw) {
    std::unique_ptr<IRemoteMessage> msg(raw);
    if (mChannelResetMode) {
        BLOG_ERROR("Should not receive instructions while mChannelResetMode==true");
        return;
    }
    handleHubMessage(std::move(msg));
}

void RemoteMainManager::handleHubMessage(std::unique_ptr<IRemoteMessage> msg) {
    const bool notification = dynamic_cast<RemoteNotification*>(msg.get()) != nullptr;
    const bool message = dynamic_cast<RemoteMessage*>(msg.get()) != nullptr;
    if (!notification && !message)
        return;
    auto held = mHeld.find(msg->GetComponentKey());
    if (held != mHeld.end()) {
        // A retired shard syncer of this key still runs: applied once it is gone.
        held->second.push_back(std::move(msg));
        return;
    }
    if (notification)
        handleNotification(std::unique_ptr<RemoteNotification>(static_cast<RemoteNotification*>(msg.release())));
    else
        handleMessage(std::unique_ptr<RemoteMessage>(static_cast<RemoteMessage*>(msg.release())));
}

void RemoteMainManager::handleNotification(std::unique_ptr<RemoteNotification> n) {
    const std::string& key = n->ComponentKey;
    if (n->Key == REMOTE_COMPONENT_CREATED) {
        if (n->Config == nullptr) {
            BLOG_ERROR("%s: %s for %s without a configuration dropped\n", mName, REMOTE_COMPONENT_CREATED, key.c_str());
            return;
        }
        // The syncer's own key must be the delegate's, or no message could reach either side.
        char own[64];
        snprintf(own, sizeof(own), "RemoteShardSyncer:%d_%d", (int)n->Config->mSrcAddrInfo.uid, (int)n->Uid);
        if (key != own) {
            BLOG_ERROR("%s: %s for %s describes %s: dropped\n", mName, REMOTE_COMPONENT_CREATED, key.c_str(), own);
            return;
        }
        if (mSyncers.count(key) != 0) {
            BLOG_WARN("%s: %s for %s, which is hosted: the old shard syncer is destructed first\n", mName,
                      REMOTE_COMPONENT_CREATED, key.c_str());
            if (!retire(key)) {
                mHeld[key].push_back(std::move(n));
                return;
            }
        }
        RemoteSyncerCreate(key, *n->Config, n->Uid, n->IsOnlySource, n->IsFullSyncAllowedWhenPsync, n->UseSSLCtx,
                           n->IsPeerReplication);
        return;
    }
    if (n->Key == REMOTE_COMPONENT_DESTRUCTED) {
        RemoteSyncerRemoveAndDestruct(key);
        return;
    }
    if (n->Key == REMOTE_SET_PSYNC_INFO) {
        auto it = mSyncers.find(key);
        if (it == mSyncers.end()) {
            BLOG_ERROR("Shard Syncer %s Does no exists\n", key.c_str());
            return;
        }
        if (!it->second.syncer->getReflectedState()->setPsyncRunIdAndOffset(n->mPsync_run_id.c_str(),
                                                                             n->mDst_repl_offset))
            BLOG_ERROR("%s: %s for %s refused: a run id of %zu characters\n", mName, REMOTE_SET_PSYNC_INFO,
                       key.c_str(), n->mPsync_run_id.size());
    }
}

void RemoteMainManager::handleMessage(std::unique_ptr<RemoteMessage> m) {
    const std::string& key = m->ComponentKey;
    const uint32_t type = m->GetMsgType();
    auto it = mSyncers.find(key);
    if (it == mSyncers.end()) {
        BLOG_ERROR("Received message for non-subscribed shard-syncer %s", key.c_str());
        // Nothing runs under the key (never created, or refused): its teardown is complete.
        if (type == ACTION_destruct)
            answerDestructForAbsent(key);
        return;
    }
    if (!postableFromHub(type, it->second.peer)) {
        BLOG_WARN("%s: %s from %s for %s is no action for this shard syncer: dropped\n", mName, m->Key.c_str(),
                  m->Channel.c_str(), key.c_str());
        return;
    }
    postMsg(it->second.syncer, type, this, m->mAdditional_info);
}

void RemoteMainManager::RemoteSyncerCreate(const std::string& key, const SyncerConfig& config, uint32_t shardIndex,
                                           bool isOnlySource, bool isFullSyncAllowedWhenPsync, bool useSSLCtx,
                                           bool isPeerReplication) {
    SSL_CTX* sslCtx = nullptr;
    if (useSSLCtx) {
        const GlobalConfig* cfg = GlobalCTX::st_config;
        auto ctx = cfg->sslContexts.find(config.mSrcAddrInfo.uid);
        if (ctx == cfg->sslContexts.end() || ctx->second == nullptr) {
            // The main process reaches this source by TLS: never connect to it in clear.
            reportNoTlsContext(key, config.mSrcAddrInfo.uid);
            return;
        }
        sslCtx = ctx->second;
    }
    std::lock_guard<std::mutex> g(mMutex);
    SyncerThread* thread = new SyncerThread();
    Hosted hosted;
    hosted.peer = isPeerReplication;
    if (isPeerReplication)
        hosted.syncer =
            new PeerSyncer(&config, shardIndex, thread, this, isOnlySource, isFullSyncAllowedWhenPsync, sslCtx);
    else
        hosted.syncer = new Syncer(&config, shardIndex, thread, this, isOnlySource, isFullSyncAllowedWhenPsync, sslCtx);
    BLOG_INFO("%s: created %s %s for %s\n", mName, isPeerReplication ? "PeerSyncer" : "Syncer", hosted.syncer->mName,
              key.c_str());
    mSyncers[componentKeyOf(hosted.syncer->mName)] = hosted;
    thread->run_thread();
}

void RemoteMainManager::RemoteSyncerRemoveAndDestruct(const std::string& key) {
    if (mSyncers.count(key) == 0) {
        BLOG_ERROR("Shard Syncer %s Does no exists\n", key.c_str());
        return;
    }
    retire(key);
}

bool RemoteMainManager::retire(const std::string& key) {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mSyncers.find(key);
    Hosted hosted = it->second;
    mSyncers.erase(it);
    if (hosted.destructPerformed) {
        destroy(hosted);
        return true;
    }
    // Still running: it stops on ACTION_destruct and is deleted when it says so. Until then the
    // key's hub messages wait, so a new shard syncer of the shard never runs beside it.
    BLOG_INFO("%s: %s retired, waiting for its MSG_destruct_performed\n", mName, key.c_str());
    postMsg(hosted.syncer, ACTION_destruct, this, nullptr);
    mRetired[hosted.syncer] = Retired{key, hosted};
    mHeld[key];
    return false;
}

void RemoteMainManager::destroy(Hosted& hosted) {
    SyncerThread* thread = hosted.syncer->mThread;
    thread->join();
    delete hosted.syncer;
    delete thread;
    hosted.syncer = nullptr;
}

bool RemoteMainManager::retiring(const std::string& key) const {
    for (const auto& entry : mRetired)
        if (entry.second.key == key)
            return true;
    return false;
}

void RemoteMainManager::retiredGone(const std::string& key) {
    if (mChannelResetMode) {
        endResetIfDone();
        return;
    }
    if (!retiring(key))
        releaseHeld(key);
}

void RemoteMainManager::releaseHeld(const std::string& key) {
    auto it = mHeld.find(key);
    if (it == mHeld.end())
        return;
    std::deque<std::unique_ptr<IRemoteMessage>> held = std::move(it->second);
    mHeld.erase(it);
    // In order; one of them may retire the new shard syncer again, and the rest wait once more.
    while (!held.empty()) {
        std::unique_ptr<IRemoteMessage> msg = std::move(held.front());
        held.pop_front();
        handleHubMessage(std::move(msg));
    }
}

void RemoteMainManager::answerDestructForAbsent(const std::string& key) {
    ReflectedStateRecord state;
    state.mState = st_ready_for_destrcruction;
    sendToMain(stateMessage(key, MSG_destruct_performed, state));
}

void RemoteMainManager::reportNoTlsContext(const std::string& key, uint32_t srcUid) {
    char internal[160];
    snprintf(internal, sizeof(internal), "no TLS context for source %u on node %s", srcUid,
             GlobalCTX::st_config->node.c_str());
    BLOG_ERROR("%s: %s not created: %s\n", mName, key.c_str(), internal);
    ReflectedStateRecord state;
    state.mState = st_fatal;
    state.mErrQueue.add(SyncerErrors::Entry(49, 256, "encryption-error", internal));
    sendToMain(stateMessage(key, MSG_establish_failed, state));
}

bool RemoteMainManager::HandleResetChannel(const std::string&) {
    BLOG_INFO("*** Resetting Remote Manager - All Remote Shard Syncers will be Destructed !");
    // The restarted main process creates its shard syncers anew: nothing held is applied.
    mHeld.clear();
    {
        std::lock_guard<std::mutex> g(mMutex);
        for (auto it = mSyncers.begin(); it != mSyncers.end();) {
            if (it->second.destructPerformed) {
                // Its thread has ended: no answer would come.
                destroy(it->second);
                it = mSyncers.erase(it);
            } else {
                postMsg(it->second.syncer, ACTION_destruct, this, nullptr);
                ++it;
            }
        }
        // Retired ones were told already and answer all the same.
        if (mSyncers.empty() && mRetired.empty())
            return true;
    }
    mChannelResetMode = true;
    return false;
}

void RemoteMainManager::endResetIfDone() {
    if (!mChannelResetMode || !mSyncers.empty() || !mRetired.empty())
        return;
    mChannelResetMode = false;
    BLOG_INFO("%s: every shard syncer is gone, the reset is complete\n", mName);
    RemoteCommunicator::Instance().EndResetMode();
}
