// The manager of a remote node (the "Shell"): a process whose configuration names a node other than
// "Main". It hosts the shard syncers that the main process's delegates ask for over the hub: a
// Syncer or a PeerSyncer per "COMPONENT_CREATED", each on its own SyncerThread; it posts the main
// process's actions to them, forwards their messages back with their reflected state and report,
// reports each one's state every second, and ends the process when the main process is gone
// (heartbeat limit), sends an exit event, or SIGUSR2 arrives. SIGHUP, SIGUSR1 and SIGTERM (also the
// hub text "SIGTERM") are handed on to the main process.
//
// Hosting rules that keep one shard in one stream:
// - a "COMPONENT_CREATED" for a key that is hosted retires the old shard syncer first (it gets
//   ACTION_destruct, its messages are no longer forwarded, it is joined and deleted when it reports
//   MSG_destruct_performed); the new one is created after that, and what comes for the key
//   meanwhile is held and applied in order once it exists;
// - "COMPONENT_DESTRUCTED" for a shard syncer that has not reported MSG_destruct_performed retires
//   it the same way instead of joining a thread that still runs;
// - a channel reset (the main process restarted) deletes what already reported at once and waits
//   only for the live ones; hub messages are dropped until the last one is gone.
// Only the actions a source manager sends to a shard syncer are posted from the hub; a source that
// the main process reaches by TLS is never connected in clear when this node has no TLS context
// for it.
//
// Threads: the manager, the hub transport and the timer run on the process's main thread, whose
// event loop the constructor runs; each hosted shard syncer runs on its own thread and reaches the
// manager only by posting messages. The manager reads a shard syncer's reflected state, heartbeat
// check and report through their thread-safe operations.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "remote/IRemoteComponent.h"
#include "remote/IRemoteEventHandler.h"
#include "runtime/msg_recipient.h"

struct event;
class IRemoteMessage;
class IShardSyncer;
class RemoteMessage;
class RemoteNotification;
class SyncerConfig;

class RemoteMainManager : public MSGRecipient, private IRemoteComponent, private IRemoteEventHandler {
public:
    // Sets the node up (hub transport, "REMOTE_STARTED_EVENT" to "Main", signal handlers, timer)
    // and runs the main thread's event loop; returns only if that loop returns.
    RemoteMainManager();
    // Unsubscribes from the hub transport; the hosted shard syncers are left as they are.
    ~RemoteMainManager() override;

    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char*, bool) override {}
    void getSyncerStat(SyncerStat&) override {}
    // A remote node shows no error of its own.
    bool getTopError(SyncerErrors::Entry&) override { return false; }
    void processMsg(MSG_msg_t& msg) override;
    void detailedReport(const char*, int) override {}

    // Every second: the main process's heartbeat check, then one state report per hosted shard
    // syncer.
    void onTimer();

    // The component key of a shard syncer named `name` ("Syncer:<src>_<shard>"):
    // "RemoteShardSyncer" followed by the name from its first colon.
    static std::string componentKeyOf(const char* name);

private:
    // One hosted shard syncer, owned with its thread.
    struct Hosted {
        IShardSyncer* syncer = nullptr;
        bool peer = false;               // a PeerSyncer
        bool destructPerformed = false;  // it reported MSG_destruct_performed
    };
    // A shard syncer told ACTION_destruct that no longer speaks for its key; deleted when it
    // reports MSG_destruct_performed.
    struct Retired {
        std::string key;
        Hosted hosted;
    };

    // IRemoteComponent, as the main subscriber.
    std::string Key() const override { return REMOTE_MAIN_SUBSCRIBER_KEY; }
    void Receive(IRemoteMessage* msg) override;
    bool HandleResetChannel(const std::string& node) override;
    // IRemoteEventHandler.
    void HandleRemoteEvent(RemoteEventMessage& event) override;

    // One hub message for a shard syncer, or held while its key waits for a retired one.
    void handleHubMessage(std::unique_ptr<IRemoteMessage> msg);
    void handleNotification(std::unique_ptr<RemoteNotification> n);
    void handleMessage(std::unique_ptr<RemoteMessage> m);
    void RemoteSyncerCreate(const std::string& key, const SyncerConfig& config, uint32_t shardIndex, bool isOnlySource,
                            bool isFullSyncAllowedWhenPsync, bool useSSLCtx, bool isPeerReplication);
    void RemoteSyncerRemoveAndDestruct(const std::string& key);
    // Takes the hosted shard syncer of `key` out of the map: deleted at once when it has reported
    // MSG_destruct_performed, else told ACTION_destruct and kept until it reports. True when it
    // was deleted at once.
    bool retire(const std::string& key);
    // Joins the shard syncer's thread, deletes the syncer and then its thread.
    static void destroy(Hosted& hosted);
    // After a retired shard syncer of `key` is gone: the messages held for the key, in order.
    void releaseHeld(const std::string& key);
    bool retiring(const std::string& key) const;
    // The retired shard syncer is gone: reset mode ends with the last one, else the key's held
    // messages are applied.
    void retiredGone(const std::string& key);
    // In reset mode: ends it when no shard syncer is left.
    void endResetIfDone();

    void processActionHandleSignal(MSG_msg_t& msg);
    // A hosted shard syncer's message to "Main", with its reflected state and (except for
    // MSG_destruct_performed) its report.
    void forward(const std::string& key, IShardSyncer* syncer, uint32_t msgType, const MSG_addintionalInfo* info);
    // "MSG_destruct_performed" for a key that hosts nothing, so the delegate's teardown goes on.
    void answerDestructForAbsent(const std::string& key);
    // "MSG_establish_failed" for a shard syncer that cannot be created: an encryption error.
    void reportNoTlsContext(const std::string& key, uint32_t srcUid);
    void sendToMain(IRemoteMessage* msg);

    SyncerThread* mOwnThread = nullptr;  // wraps the process's main thread
    event* mTimer = nullptr;
    std::map<std::string, Hosted> mSyncers;  // by component key
    bool mChannelResetMode = false;
    std::mutex mMutex;  // guards mSyncers and mRetired (all their users run on the main thread)
    int64_t mLastMainHeartbeat = 0;  // wall-clock seconds; 0 until the first heartbeat
    std::map<MSGRecipient*, Retired> mRetired;
    // Per key with a retired shard syncer still running: the hub messages that came for the key
    // since, applied in order once it is gone.
    std::map<std::string, std::deque<std::unique_ptr<IRemoteMessage>>> mHeld;
};
