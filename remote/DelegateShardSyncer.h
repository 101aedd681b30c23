// The stand-in, in the main process of a distributed system, for a shard syncer that another node
// runs. To its source manager it is an ordinary shard syncer child: it takes the manager's messages
// and answers with the remote syncer's reports. Behind that face it asks the node to create the real
// syncer ("COMPONENT_CREATED"), forwards every message to it over the hub as a "Message", mirrors
// the state, statistics, errors, heartbeat verdict and detailed report the node sends back, and asks
// the node to destroy the syncer when it goes ("COMPONENT_DESTRUCTED").
//
// Who may talk to it: only its own node. A "Message" from any other sender is dropped; from its node
// a report is applied to the mirror, and posted to the source manager only when it names something
// a shard syncer reports to its parent (the node's periodic "MSG_NONE" reports only update the
// mirror). Any other type that reaches it ("Notification") is dropped.
//
// When the node is gone the tree must not wait for it for ever. A restarted node resets its
// channel: from then on nothing is sent and ACTION_destruct is answered here. A node that falls
// silent (nothing for this shard for longer than "main_heartbeat_limit" + 10 seconds, checked once
// a second; a limit of 0 turns the check off) raises a connection error and MSG_src_disconnected
// once; ACTION_destruct is then answered here as well, while the messages, the destruct included,
// still go out in case the node was only cut off. The margin lets the node's own heartbeat check
// stop its syncer first, so a shard does not run in two places. Once it has reported
// MSG_destruct_performed it posts nothing more (its manager deletes it on that report).
//
// Thread: the source manager's (the main thread), which is also the hub's: processMsg, Receive,
// HandleResetChannel and the silence timer all run there. The thread-safe operations of
// IShardSyncer take the delegate mutex and, inside it, the mirror mutex of mReflected (always in
// that order).
#pragma once

#include <event2/util.h>
#include <json/json.h>
#include <pthread.h>
#include <stdint.h>

#include <string>

#include "remote/IRemoteComponent.h"
#include "runtime/SyncerConfig.h"
#include "syncers/IShardSyncer.h"
#include "syncers/ReflectedState.h"

class IRemoteMessage;
class RemoteCommunicator;
class RemoteMessage;
class SyncerThread;
struct event;

class DelegateShardSyncer : public IShardSyncer, public IRemoteComponent {
public:
    // Extra seconds of silence beyond the node's own heartbeat limit before the node counts as gone.
    static constexpr uint32_t kSilenceMarginSecs = 10;

    // Registers with `hub` (null: the process's communicator) and with `thread`, then asks `node` to
    // create the shard syncer with `config` (copied) and the four flags.
    DelegateShardSyncer(const SyncerConfig& config, unsigned shardIndex, SyncerThread* thread, MSGRecipient* parent,
                        bool isOnlySource, bool isFullSyncAllowedWhenPsync, bool useSSLCtx, bool isPeerReplication,
                        const std::string& node, RemoteCommunicator* hub = nullptr);
    // Asks the node to destroy the shard syncer (unless the node is gone) and unregisters.
    ~DelegateShardSyncer() override;

    // MSGRecipient.
    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    void refreshReflectedState(const char*) override {}
    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    void getSyncerStat(SyncerStat& out) override;
    bool getTopError(SyncerErrors::Entry& out) override;
    void processMsg(MSG_msg_t& msg) override;
    void detailedReport(const char* reason, int level) override;

    // IShardSyncer.
    bool hasPsyncInfo() override;
    bool reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now) override;
    bool checkShardHeartbeatStatus() override;
    // Also tells the node the new position ("SET_PSYNC_INFO"); false (nothing sent) for a text
    // that does not parse.
    bool setPsyncInfo(const char* text, size_t len) override;
    // The position becomes "? 0", here and on the node ("SET_PSYNC_INFO" "?" 0): otherwise the
    // node's next report would bring the forgotten position back.
    bool resetPsyncInfo() override;
    bool isNotSyncing() override { return true; }
    ReflectedState* getReflectedState() override { return &mReflected; }
    void fillDetailedReport(Json::Value& report) override;
    int64_t lastHeartbeatTime() override;
    std::string getNodeName() override { return mNodeName; }
    std::string getHslotRange() override;

    // IRemoteComponent.
    std::string Key() const override { return mKey; }
    void Receive(IRemoteMessage* msg) override;
    bool HandleResetChannel(const std::string& node) override;

    // The silence check of the timer at `now` (seconds on the managers' clock).
    void checkRemoteSilence(int64_t now);

private:
    // To the node unless it is gone; takes ownership.
    void sendToNode(IRemoteMessage* msg);
    // MSG_destruct_performed for an ACTION_destruct forwarded to a node that is gone (`why`); false
    // when none was forwarded (the source manager is then told of the disconnection instead).
    bool answerForwardedDestruct(const char* why);
    void sendPsyncPosition();
    // Posts `msg` to the source manager unless MSG_destruct_performed went up already.
    void postToParent(uint32_t msg, const MSG_addintionalInfo* info);
    // Applies a report of the node; false (nothing changed) when its state cannot be read.
    bool applyReport(const RemoteMessage& msg);
    // Sets mState under both mutexes, logging a change as every shard syncer does.
    void setState(uint32_t state);
    static void onSilenceTimer(evutil_socket_t, short, void* arg);

    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;        // the delegate mutex
    pthread_mutex_t mMirrorMutex = PTHREAD_MUTEX_INITIALIZER;  // mReflected's
    ReflectedState mReflected{&mSyncerStat, &mState, &mErrors, &mMirrorMutex, &mCcsTable};
    SyncerConfig mConfig;
    const uint32_t mShardIndex;
    const bool mIsPeer;  // peer replication: "crdt_src" rows and gauges, else "replica_src"
    std::string mKey;
    const std::string mNodeName;
    bool mNoRemote = false;  // the node restarted: nothing is sent any more
    Json::Value mReport;     // the node's last detailed report of the syncer; null until one came
    int64_t mLastUpdate;     // seconds of the last message from the node for this syncer
    RemoteCommunicator& mHub;
    bool mSilent = false;           // the node went silent: ACTION_destruct is answered here
    bool mDestructReported = false;  // MSG_destruct_performed went up: nothing more is posted
    // ACTION_destruct was forwarded to the node: its answer is awaited.
    bool mDestructForwarded = false;
    event* mSilenceTimer = nullptr;
};
