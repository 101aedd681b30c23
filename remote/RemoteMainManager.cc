// RemoteMainManager: construction and the main loop, the signals, the messages of the hosted shard
// syncers and their forwarding to "Main", the one-second timer and the process events. Main
// thread.
#include "remote/RemoteMainManager.h"

#include <event2/event.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <json/json.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/shutdown_handler.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteMessage.h"
#include "runtime/msg_int.h"
#include "runtime/syncer_exit.h"
#include "runtime/syncer_thread.h"
#include "servers/RedisSASLNegotiate.h"
#include "syncers/BaseSyncer.h"
#include "syncers/IShardSyncer.h"
#include "syncers/ReflectedState.h"

namespace {

constexpr const char* kMainNode = "Main";

void timerCallback(evutil_socket_t, short, void* arg) { static_cast<RemoteMainManager*>(arg)->onTimer(); }

const std::string& nodeName() { return GlobalCTX::st_config->node; }

int64_t nowSecs() { return (int64_t)time(nullptr); }

}  // namespace

std::string RemoteMainManager::componentKeyOf(const char* name) {
    const char* colon = strchr(name, ':');
    return std::string("RemoteShardSyncer") + (colon != nullptr ? colon : "");
}

RemoteMainManager::RemoteMainManager() : MSGRecipient(nullptr) {
    snprintf(mName, sizeof(mName), "RemoteMainManager");
    // What every shard syncer needs once per process.
    BaseSyncer::initRdbLibrary();
    RedisSASLNegotiate::globalInit();

    mOwnThread = new SyncerThread(pthread_self());
    setThread(mOwnThread);

    RemoteCommunicator& hub = RemoteCommunicator::Instance();
    hub.Initialize(mEventBase, this);
    hub.Subscribe(*this);
    // The main process hears of the node before anything else.
    hub.Send(new RemoteEventMessage(REMOTE_STARTED_EVENT, -1, nodeName() + " Shell is up"), kMainNode);

    set_shutdown_handler_target(this);
    if (!install_shutdown_handlers(mEventBase)) {
        fprintf(stderr, "problem setting shutdown_handler\n");
        syncer_exit(1, "problem setting shutdown_handler");
    }
    signal(SIGPIPE, SIG_IGN);

    BLOG_DEBUG("%s adding timer event\n", mName);
    mTimer = event_new(mEventBase, -1, EV_PERSIST, timerCallback, this);
    timeval second{1, 0};
    if (mTimer == nullptr || event_add(mTimer, &second) != 0) {
        BLOG_CRIT("%s cannot add its timer event\n", mName);
        syncer_exit(1, "cannot add the remote manager's timer");
    }

    mOwnThread->run();
}

RemoteMainManager::~RemoteMainManager() {
    RemoteCommunicator::Instance().Unsubscribe(*this);
    if (mTimer != nullptr)
        event_free(mTimer);
    remove_shutdown_handlers();
    set_shutdown_handler_target(nullptr);
    // The shard syncers (and their threads) are not released: they may still run.
    mSyncers.clear();
    mRetired.clear();
    mHeld.clear();
    // Unregistered before the thread goes.
    if (mThread != nullptr)
        mThread->removeMSGRecipient(this);
    mThread = nullptr;
    delete mOwnThread;
}

void RemoteMainManager::sendToMain(IRemoteMessage* msg) { RemoteCommunicator::Instance().Send(msg, kMainNode); }

void RemoteMainManager::processMsg(MSG_msg_t& msg) {
    if (msg.msg == ACTION_handle_signal) {
        processActionHandleSignal(msg);
        return;
    }
    // The sender is compared by address only: a shard syncer that is gone is never looked at.
    for (auto it = mSyncers.begin(); it != mSyncers.end(); ++it) {
        Hosted& hosted = it->second;
        if (hosted.syncer != msg.sender)
            continue;
        if (mChannelResetMode) {
            // Only the end of a shard syncer matters until the reset is complete.
            if (msg.msg == MSG_destruct_performed) {
                {
                    std::lock_guard<std::mutex> g(mMutex);
                    destroy(hosted);
                    mSyncers.erase(it);
                }
                endResetIfDone();
            }
            return;
        }
        forward(it->first, hosted.syncer, msg.msg, msg.additionalInfo);
        if (msg.msg == MSG_destruct_performed)
            hosted.destructPerformed = true;
        return;
    }
    auto retired = mRetired.find(msg.sender);
    if (retired != mRetired.end()) {
        if (msg.msg != MSG_destruct_performed)
            return;  // it no longer speaks for its key
        const std::string key = retired->second.key;
        {
            std::lock_guard<std::mutex> g(mMutex);
            destroy(retired->second.hosted);
            mRetired.erase(retired);
        }
        BLOG_INFO("%s: retired shard syncer of %s is gone\n", mName, key.c_str());
        retiredGone(key);
        return;
    }
    BLOG_WARN("Ignoring async message from obsolete ShardSyncer");
}

void RemoteMainManager::forward(const std::string& key, IShardSyncer* syncer, uint32_t msgType,
                                const MSG_addintionalInfo* info) {
    Json::Value report;
    if (msgType != MSG_destruct_performed)
        syncer->fillDetailedReport(report);
    sendToMain(new RemoteMessage(key, msg_type_to_name(msgType), info, syncer->getReflectedState(), report));
}

void RemoteMainManager::processActionHandleSignal(MSG_msg_t& msg) {
    const MSG_int* sig = dynamic_cast<const MSG_int*>(msg.additionalInfo);
    const uint32_t signo = sig != nullptr ? sig->mValue : 0;
    const char* what = nullptr;
    switch (signo) {
        case SIGHUP: what = " Shell delegating SIGHUP"; break;
        case SIGUSR1: what = " Shell delegating SIGUSR1"; break;
        case SIGTERM: what = " Shell delegating SIGTERM"; break;
        case SIGUSR2: {
            const std::string reason = nodeName() + " Shell received SIGUSR2 and exited";
            syncer_exit(0, reason.c_str());
        }
        default:
            BLOG_ERROR("unexpected signal %u.\n", signo);
            return;
    }
    // The main process handles the signal for the whole system.
    RemoteCommunicator::Instance().PublishEvent(REMOTE_SIGNAL_EVENT, (int32_t)signo, nodeName() + what, false);
}

void RemoteMainManager::onTimer() {
    const uint32_t limit = GlobalCTX::st_config->main_heartbeat_limit;
    if (limit != 0 && mLastMainHeartbeat != 0 && nowSecs() - mLastMainHeartbeat > (int64_t)limit)
        syncer_exit(0, "Lost Main Syncer Heartbeat");

    std::lock_guard<std::mutex> g(mMutex);
    int inSync = 0;
    for (auto& [key, hosted] : mSyncers) {
        ReflectedState* rs = hosted.syncer->getReflectedState();
        const uint32_t state = rs->getState();
        if (state == st_in_sync)
            ++inSync;
        if (state == st_ready_for_destrcruction || hosted.destructPerformed)
            continue;
        rs->mShardHeartbeatStatus = hosted.syncer->checkShardHeartbeatStatus();
        // As a local status write does: errors met before the shard got this far stop being
        // current once reported, so the main process's rows do not show them for ever.
        if (state == st_rdb_ready || state == st_in_rdb || state == st_in_sync)
            rs->trimErrorHistory();
        Json::Value report;
        hosted.syncer->fillDetailedReport(report);
        sendToMain(new RemoteMessage(key, msg_type_to_name(MSG_NONE), nullptr, rs, report));
    }
    BLOG_INFO("*** %d of %d Shard syncers are in sync", inSync, (int)mSyncers.size());
}

void RemoteMainManager::HandleRemoteEvent(RemoteEventMessage& event) {
    if (event.mEventKey == REMOTE_EXIT_EVENT) {
        BLOG_INFO("Received main exit event ('%s').  Exiting with code %d\n", event.mData.c_str(), (int)event.mCode);
        // An exit status is 0 to 255; anything else would be read modulo 256 (256 as success).
        const int code = event.mCode >= 0 && event.mCode <= 255 ? (int)event.mCode : 1;
        // The main process announced this exit to every node already.
        syncer_exit_without_event(code);
    }
    if (event.mEventKey == REMOTE_MAIN_HEARTBEAT_EVENT) {
        mLastMainHeartbeat = nowSecs();
        return;
    }
    BLOG_WARN("Ignoring unrecognized remote event of type %s\n", event.mEventKey.c_str());
}
