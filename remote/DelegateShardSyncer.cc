// The delegate shard syncer: creation and destruction on the node, forwarding, the mirror of the
// node's reports, the psync position, the node's reset and silence. Main thread (see the header).
#include "remote/DelegateShardSyncer.h"

#include <event2/event.h>
#include <stdio.h>

#include <memory>

#include "core/ccs_uid.h"
#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/mngr_globals.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteMessage.h"
#include "remote/RemoteNotification.h"
#include "remote/RemoteSyncerJson.h"
#include "runtime/msg_types.h"
#include "runtime/syncer_thread.h"

namespace {

// Stands between a source manager and a shard syncer that runs on another node. The manager's
// messages enter through processMsg and leave through sendToNode; the node's reports enter through
// Receive, update the mirror in applyReport and may then go up through postToParent. The flags for
// a restarted node, a silent node and a reported teardown are not cleared once set, so each of
// them holds until destruction. Code that needs both mutexes takes the delegate mutex first and
// the mirror mutex second.
constexpr uint32_t kDropLogIntervalSecs = 10;

// What a shard syncer reports to its parent, and the node's report that it could not create one:
// the only messages of a node that reach the source manager.
bool isReportToParent(uint32_t msg) {
    // This is an allow-list: a new kind of report has to be added here, or Receive drops it with a
    // warning after updating the mirror.
    switch (msg) {
        case MSG_established:
        case MSG_establish_failed:
        case MSG_connected:
        case MSG_rdb_ready:
        case MSG_rdb_feeding:
        case MSG_feed_ready:
        case MSG_feeding:
        case MSG_sync_failed:
        case MSG_partial_sync_failed:
        case MSG_dst_disconnected:
        case MSG_src_disconnected:
        case MSG_src_disconnect_recovering:
        case MSG_drain_dst_completed:
        case MSG_destruct_performed:
        case MSG_alert:
            return true;
        default:
            return false;
    }
}

uint32_t heartbeatLimit(const SyncerConfig& cfg) {
    // The process-wide setting wins over the syncer's own copy, and it is read again on each call,
    // so a changed limit applies from the next silence check.
    const GlobalConfig* gc = GlobalCTX::st_config;
    return gc != nullptr ? gc->main_heartbeat_limit : cfg.m.main_heartbeat_limit;
}

}  // namespace

DelegateShardSyncer::DelegateShardSyncer(const SyncerConfig& config, unsigned shardIndex, SyncerThread* thread,
                                         MSGRecipient* parent, bool isOnlySource, bool isFullSyncAllowedWhenPsync,
                                         bool useSSLCtx, bool isPeerReplication, const std::string& node,
                                         RemoteCommunicator* hub)
    : IShardSyncer(parent),
      mShardIndex(shardIndex),
      mIsPeer(isPeerReplication),
      mNodeName(node),
      mLastUpdate(mngr_now_secs()),
      mHub(hub != nullptr ? *hub : RemoteCommunicator::Instance()) {
    mConfig.m = config.m;
    mConfig.mSrcAddrInfo = config.mSrcAddrInfo;
    // Until the first report arrives the heartbeat verdict is good, so a syncer still being
    // created does not look failed.
    mReflected.mShardHeartbeatStatus = true;

    // This text is also the hub key that the node's answers must carry: source uid 3 and shard 0
    // give "RemoteShardSyncer:3_0".
    snprintf(mName, sizeof(mName), "RemoteShardSyncer:%d_%d", (int)mConfig.mSrcAddrInfo.uid, (int)mShardIndex);
    mKey = mName;
    // The push works on a local copy, which leaves the uid in mConfig as it was for the clone sent
    // to the node.
    ccs_uid_t uid = mConfig.m.bdb_uid;
    ccs_uid_push(&uid, mConfig.mSrcAddrInfo.uid);
    char key[128];
    snprintf(key, sizeof(key), "%s:%s:%u", mIsPeer ? "crdt_src" : "replica_src", uid.str_rep, mShardIndex);
    mCcsTable.key = key;

    // Subscribing comes before the creation request, so the component is registered when the
    // node's first answer arrives. mKey must be set by now, because Key() returns it.
    mHub.Subscribe(*this);
    setThread(thread);

    auto* created = new RemoteNotification(mKey, REMOTE_COMPONENT_CREATED);
    created->Config = mConfig.clone();
    created->Uid = mShardIndex;
    created->IsOnlySource = isOnlySource;
    created->IsFullSyncAllowedWhenPsync = isFullSyncAllowedWhenPsync;
    created->UseSSLCtx = useSSLCtx;
    created->IsPeerReplication = isPeerReplication;
    sendToNode(created);

    // With a limit of 0 no timer is made. Otherwise EV_PERSIST repeats the check every second
    // without adding the event again.
    if (heartbeatLimit(mConfig) != 0 && mEventBase != nullptr) {
        mSilenceTimer = event_new(mEventBase, -1, EV_PERSIST, onSilenceTimer, this);
        timeval second{1, 0};
        if (mSilenceTimer == nullptr || event_add(mSilenceTimer, &second) != 0)
            BLOG_ERROR("%s cannot add its silence timer: a silent node %s goes unnoticed\n", mName,
                       mNodeName.c_str());
    }
}

DelegateShardSyncer::~DelegateShardSyncer() {
    // Freeing the event also takes it out of the event loop, so the callback cannot run with a
    // pointer to a destroyed delegate.
    if (mSilenceTimer != nullptr)
        event_free(mSilenceTimer);
    sendToNode(new RemoteNotification(mKey, REMOTE_COMPONENT_DESTRUCTED));
    mHub.Unsubscribe(*this);
    pthread_mutex_destroy(&mMirrorMutex);
    pthread_mutex_destroy(&mMutex);
}

void DelegateShardSyncer::sendToNode(IRemoteMessage* msg) {
    // The message is owned here, so it has to be deleted when it is not handed to the hub.
    if (mNoRemote) {
        delete msg;
        return;
    }
    mHub.Send(msg, mNodeName);
}

void DelegateShardSyncer::postToParent(uint32_t msg, const MSG_addintionalInfo* info) {
    if (mDestructReported)
        return;
    // The flag goes up before the post. If a silent node's teardown was answered locally and the
    // node's own answer comes in later, the second one stops at the check above.
    if (msg == MSG_destruct_performed)
        mDestructReported = true;
    postMsg(mReportTo, msg, this, info);
}

// ---- the source manager's side ----

void DelegateShardSyncer::processMsg(MSG_msg_t& msg) {
    const uint32_t id = msg.msg;
    if (id == ACTION_destruct) {
        // The mirror shows the teardown at once instead of waiting for the node. A later report
        // that carries a state overwrites it.
        setState(st_ready_for_destrcruction);
        if (mNoRemote) {
            BLOG_WARN("No remote to communicate with, so echoing destruct locally");
            postToParent(MSG_destruct_performed, nullptr);
            return;
        }
    } else if (mNoRemote) {
        BLOG_RL(kDropLogIntervalSecs, LVL_INFO, "calls:%ld(%ld) %s: node %s is gone, %s dropped\n", mName,
                mNodeName.c_str(), msg_type_to_name(id));
        return;
    }
    // The message type travels as its name, not its number.
    sendToNode(new RemoteMessage(mKey, msg_type_to_name(id), msg.additionalInfo, nullptr, Json::Value()));
    // The destruct has been sent as well, but a silent node may not answer, so the manager gets
    // its answer now.
    if (id == ACTION_destruct && mSilent) {
        BLOG_WARN("%s: node %s is silent, so echoing destruct locally\n", mName, mNodeName.c_str());
        postToParent(MSG_destruct_performed, nullptr);
    } else if (id == ACTION_destruct) {
        // Set only while an answer from the node is still expected; if the node then restarts or
        // falls silent, answerForwardedDestruct gives that answer.
        mDestructForwarded = true;
    }
}

// A teardown forwarded to a node that is gone (restarted or silent) gets no answer from it: the
// delegate gives it, or its source manager would wait in st_destructing for ever.
bool DelegateShardSyncer::answerForwardedDestruct(const char* why) {
    if (!mDestructForwarded)
        return false;
    // When the node has already answered, nothing is posted but the result is still true, so the
    // callers do not report a disconnection for a finished teardown.
    if (!mDestructReported) {
        BLOG_WARN("%s: node %s %s, so echoing the destruct it was sent locally\n", mName, mNodeName.c_str(), why);
        postToParent(MSG_destruct_performed, nullptr);
    }
    return true;
}

void DelegateShardSyncer::updateCCSTable(const char* now, bool writePsyncInfo) {
    MutexGuard d(&mMutex);
    mReflected.updateCCSTable(now, mConfig, writePsyncInfo);
}

void DelegateShardSyncer::getSyncerStat(SyncerStat& out) {
    MutexGuard d(&mMutex);
    mReflected.getSyncerStat(out);
}

bool DelegateShardSyncer::getTopError(SyncerErrors::Entry& out) {
    MutexGuard d(&mMutex);
    return mReflected.getTopError(out);
}

void DelegateShardSyncer::detailedReport(const char* reason, int level) {
    MutexGuard d(&mMutex);
    std::string text = Json::FastWriter().write(mReport);
    // FastWriter ends its text with a newline, which would break the log line. Before the first
    // report the text is "null".
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    BLOG(level, "%s detailedReport %s: %s", mName, reason, text.c_str());
}

bool DelegateShardSyncer::hasPsyncInfo() {
    MutexGuard d(&mMutex);
    return mReflected.hasPsyncInfo();
}

bool DelegateShardSyncer::reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now) {
    MutexGuard d(&mMutex);
    return mReflected.reportMetrics(args, metrics, now, mIsPeer ? "crdt_src" : "replica_src", mConfig,
                                    mConfig.mSrcAddrInfo, mShardIndex);
}

bool DelegateShardSyncer::checkShardHeartbeatStatus() {
    MutexGuard d(&mMutex);
    // The field is read directly here, so the mirror mutex must be taken by hand; the getters
    // above leave that to mReflected.
    MutexGuard m(&mMirrorMutex);
    return mReflected.mShardHeartbeatStatus;
}

bool DelegateShardSyncer::setPsyncInfo(const char* text, size_t len) {
    MutexGuard d(&mMutex);
    if (!mReflected.setPsyncInfo(text, len))
        return false;
    // The delegate mutex is still held, so no report can replace the position between storing and
    // sending it.
    sendPsyncPosition();
    return true;
}

bool DelegateShardSyncer::resetPsyncInfo() {
    MutexGuard d(&mMutex);
    mReflected.resetPsyncInfo();
    sendPsyncPosition();
    return true;
}

void DelegateShardSyncer::sendPsyncPosition() {
    // The caller must hold mMutex. Locking it again here would deadlock, as it is not recursive.
    // The values sent are those read back from the mirror, not the caller's text.
    SyncerStat stat;
    mReflected.getSyncerStat(stat);
    auto* n = new RemoteNotification(mKey, REMOTE_SET_PSYNC_INFO);
    n->mPsync_run_id = stat.srcStats.psync_run_id;
    n->mDst_repl_offset = stat.dstStats.dst_repl_offset;
    sendToNode(n);
}

void DelegateShardSyncer::fillDetailedReport(Json::Value& report) {
    MutexGuard d(&mMutex);
    report = mReport;
}

int64_t DelegateShardSyncer::lastHeartbeatTime() { return mLastUpdate; }

std::string DelegateShardSyncer::getHslotRange() { return mConfig.mSrcAddrInfo.hslot_str; }

// ---- the node's side ----

bool DelegateShardSyncer::applyReport(const RemoteMessage& msg) {
    // Parsing goes into a local record before any lock is taken, so an unreadable state leaves the
    // whole mirror untouched.
    ReflectedStateRecord state;
    const bool hasState = !msg.mReflectedState.isNull();
    if (hasState && !RemoteSyncerJson::FromJson(state, msg.mReflectedState))
        return false;
    uint32_t was;
    {
        MutexGuard d(&mMutex);
        was = mState;
        if (hasState) {
            MutexGuard m(&mMirrorMutex);
            // mReflected holds pointers to these three members, so assigning them is what updates
            // the mirror. The heartbeat verdict is its own field and is set separately.
            mSyncerStat = state.mSyncerStat;
            mState = state.mState;
            mErrors = state.mErrQueue;
            mReflected.mShardHeartbeatStatus = state.mShardHeartbeatStatus;
        }
        // A report without this part keeps the previous detailed report.
        if (!msg.mDetailedReportJSON.isNull())
            mReport = msg.mDetailedReportJSON;
    }
    if (hasState && was != state.mState)
        BLOG_INFO("*** %s: %s=>%s", mName, syncer_state_to_name(was), syncer_state_to_name(state.mState));
    return true;
}

void DelegateShardSyncer::setState(uint32_t state) {
    uint32_t was;
    {
        MutexGuard d(&mMutex);
        MutexGuard m(&mMirrorMutex);
        was = mState;
        mState = state;
    }
    if (was != state)
        BLOG_INFO("*** %s: %s=>%s", mName, syncer_state_to_name(was), syncer_state_to_name(state));
}

void DelegateShardSyncer::Receive(IRemoteMessage* raw) {
    // Ownership is taken first, so every early return below frees the message.
    std::unique_ptr<IRemoteMessage> owned(raw);
    auto* msg = dynamic_cast<RemoteMessage*>(raw);
    if (msg == nullptr) {
        BLOG_RL(kDropLogIntervalSecs, LVL_WARN, "calls:%ld(%ld) %s: dropped a %s from %s: only messages are taken\n",
                mName, raw->GetType(), raw->Channel.c_str());
        return;
    }
    if (msg->Channel != mNodeName) {
        BLOG_RL(kDropLogIntervalSecs, LVL_WARN, "calls:%ld(%ld) %s: dropped %s from %s: the shard syncer runs on %s\n",
                mName, msg->Key.c_str(), msg->Channel.c_str(), mNodeName.c_str());
        return;
    }
    if (!applyReport(*msg)) {
        BLOG_RL(kDropLogIntervalSecs, LVL_ERROR,
                "calls:%ld(%ld) %s: dropped %s from %s: its reflected state cannot be read\n", mName, msg->Key.c_str(),
                msg->Channel.c_str());
        return;
    }
    // Only a report that was applied counts as a sign of life: a node that sends nothing but
    // unreadable states still becomes silent. A type refused further down does count.
    mLastUpdate = mngr_now_secs();
    const uint32_t id = msg->GetMsgType();
    if (id == MSG_NONE)
        return;  // the node's periodic report: the mirror only
    if (!isReportToParent(id)) {
        BLOG_RL(kDropLogIntervalSecs, LVL_WARN,
                "calls:%ld(%ld) %s: dropped %s from %s: no report of a shard syncer to its parent\n", mName,
                msg->Key.c_str(), msg->Channel.c_str());
        return;
    }
    // The mirror was updated first, so the manager finds the new state when it handles this
    // report.
    postToParent(id, msg->mAdditional_info);
}

bool DelegateShardSyncer::HandleResetChannel(const std::string& node) {
    if (node != mNodeName || mNoRemote)
        return true;
    // From here sendToNode discards everything, including the destructor's request to destroy the
    // syncer.
    mNoRemote = true;
    BLOG_WARN("%s: node %s restarted: its shard syncer is gone\n", mName, mNodeName.c_str());
    // A manager waiting for its teardown gets that answer; otherwise it learns that the source is
    // disconnected.
    if (!answerForwardedDestruct("restarted"))
        postToParent(MSG_src_disconnected, nullptr);
    return true;
}

void DelegateShardSyncer::onSilenceTimer(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<DelegateShardSyncer*>(arg);
    self->checkRemoteSilence(mngr_now_secs());
}

void DelegateShardSyncer::checkRemoteSilence(int64_t now) {
    const uint32_t limit = heartbeatLimit(mConfig);
    if (limit == 0 || mSilent || mNoRemote || mDestructReported)
        return;
    // With a limit of 60 the margin makes it 70: 70 seconds of silence still pass, and 71 raise
    // the error. Before the first report the time counts from construction.
    const int64_t silentFor = now - mLastUpdate;
    if (silentFor <= (int64_t)limit + (int64_t)kSilenceMarginSecs)
        return;
    // Makes this a one-time event: later ticks return early, even if the node starts reporting
    // again.
    mSilent = true;
    char text[400];
    snprintf(text, sizeof(text), "remote node %s silent for %u seconds", mNodeName.c_str(), (unsigned)silentFor);
    BLOG_ERROR("%s: %s\n", mName, text);
    // The last mirrored state is stale: the row shows the shard out of sync with this error.
    setState(st_src_disconnected);
    {
        // This block stays apart from setState, which takes the same two mutexes and would
        // deadlock if called while they are held.
        MutexGuard d(&mMutex);
        MutexGuard m(&mMirrorMutex);
        mErrors.add(SyncerErrors::Entry(10, 2, "connection-error", text));
    }
    if (!answerForwardedDestruct("is silent"))
        postToParent(MSG_src_disconnected, nullptr);
}
