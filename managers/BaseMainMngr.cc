// BaseMainMngr: construction, mainInit (store connection, destination address, source managers,
// the timer), the restart cycle (destruct, destruct performed, clean timer, timer notification) and
// destruction. Main thread.
#include "managers/BaseMainMngr.h"

#include <event2/event.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseSrcMngr.h"
#include "managers/GCMngr.h"
#include "managers/Placer.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "managers/shutdown_handler.h"
#include "runtime/syncer_exit.h"
#include "runtime/syncer_thread.h"
#include "servers/AsyncCcsWrapper.h"
#include "servers/ccs_access.h"
#include "syncers/BaseSyncer.h"

bool g_exitNow = false;
bool g_firstDstConnect = true;

namespace {

void timerCallback(evutil_socket_t, short, void* arg) { static_cast<BaseMainMngr*>(arg)->onTimer(); }

// The status write a source manager asks for after an alert.
void writeStatusAfterAlert(BaseMainMngr* mngr) { mngr->updateStatus(false, false); }

}  // namespace

const char* BaseMainMngr::objPrefix() {
    return GlobalCTX::st_config != nullptr && GlobalCTX::st_config->peerReplication ? "crdt_src" : "replica_src";
}

// mainInit runs before g_mainMngr is set and before the signal handlers are installed, so nothing
// it calls may count on either.
BaseMainMngr::BaseMainMngr() : RecipientsMngr(nullptr) {
    BaseSyncer::initRdbLibrary();
    snprintf(mName, sizeof(mName), "BaseMainMngrMAIN");
    mCcsUid = GlobalCTX::st_config->bdb_uid;
    char key[64];
    snprintf(key, sizeof(key), "%s:%s", objPrefix(), mCcsUid.str_rep);
    mCcsTable.key = key;
    mMainThread = new SyncerThread(pthread_self());
    setThread(mMainThread);
    mngr_set_status_writer(writeStatusAfterAlert);
    if (GlobalCTX::st_config->distribution)
        mngr_hub_join(mEventBase);
    mainInit();
    g_mainMngr = this;
    if (!install_shutdown_handlers(mEventBase)) {
        fprintf(stderr, "problem setting shutdown_handler\n");
        syncer_exit(1, "problem setting shutdown_handler");
    }
    // With SIGPIPE ignored, a write to a socket the peer has closed fails with EPIPE; by default
    // the signal would end the process.
    signal(SIGPIPE, SIG_IGN);
}

BaseMainMngr::~BaseMainMngr() {
    delete mGCMngr;
    mGCMngr = nullptr;
    remove_shutdown_handlers();
    if (g_mainMngr == this)
        g_mainMngr = nullptr;
}

void BaseMainMngr::setState(uint32_t state) { mngr_set_state(this, state); }

uint32_t BaseMainMngr::noOfSubs() { return GlobalCTX::totalSources(); }

// Drops only the blocking destination connection. The store connection stays open over a restart,
// and mainInit skips its set-up when mCcsCtx is still there.
void BaseMainMngr::resetConnections() {
    if (mDstCtx != nullptr) {
        redisFree(mDstCtx);
        mDstCtx = nullptr;
    }
}

// Returns only once connected. The pause starts at 1 second and grows by 5 at each fifth failure:
// 1 for failures 1 to 4, 6 from the 5th, 11 from the 10th, up to 26 from the 25th. At the 30th the
// sum 31 is cut to 30, where it stays.
void BaseMainMngr::connectCcsForever() {
    uint32_t interval = 1;
    uint32_t failures = 0;
    for (;;) {
        if (reconnectCcs())
            return;
        BLOG_ERROR("%s ccsInit failed", mName);
        ++failures;
        if (failures % 5 == 0) {
            interval += 5;
            if (interval >= 31)
                interval = 30;
            else
                BLOG_INFO("%s increasing ccs reconnect interval. attempts interval: %u second(s)", mName, interval);
        }
        mngr_sleep_secs(interval);
    }
}

void BaseMainMngr::mainInit() {
    GlobalConfig& cfg = *GlobalCTX::st_config;
    if (cfg.ccsLog && mCcsCtx == nullptr) {
        connectCcsForever();
        ccsSetOffAlerts();
        if (mCcsAsyncConn == nullptr)
            establishCcsAsyncConn();
    }
    // A restart resolves the name again before mDst is copied, so connectToDst works with the
    // result of the current run.
    if (!cfg.dstAddrInfo.resolveDomain()) {
        BLOG_CRIT("%s: cannot resolve destination domain: '%s'", mName, cfg.dstAddrInfo.domain);
        syncer_exit(1, "cannot resolve destination domain");
    }
    mDst = cfg.dstAddrInfo;
    BLOG_INFO("Initializing with %d sources.\n", (int)cfg.sources.size());
    if (cfg.distribution) {
        connectToPlacementServer();
        Placer::Instance().ClearLoads();
        refreshPlacement();
    }
    // The flag is set in handleAdditionalInfo, so the mode is entered at a restart that follows.
    // No source manager is created or re-initialised on this path, but the timer still has to run.
    if (cfg.peerReplication && g_gcModeRequested) {
        // Garbage-collection mode comes with its own manager; the tree is left as it is.
        BLOG_INFO("%s enters to GCMode to try overcome peer OOM latch", mName);
        if (mGCMngr == nullptr)
            mGCMngr = new GCMngr(mEventBase, mDst, cfg.sources, this);
        mGCMngr->start();
        addTimerEvent();
        return;
    }
    // Taken before the loop because the loop itself fills mChildren. With two sources on the first
    // run, a test of mChildren inside the loop would send the second one to reInit at index 1,
    // where no child exists yet.
    const bool hadChildren = !mChildren.empty();
    size_t i = 0;
    for (const auto& [uid, src] : cfg.sources) {
        BLOG_INFO("Starting manager for source %u: %s port %d\n", uid, src->domain, src->port);
        BaseSyncerConfig* srcCfg = createSyncerConfig(cfg, uid);
        if (!hadChildren) {
            BaseSrcMngr* m = createSrcMngr(srcCfg, mMainThread, this, cfg.sources.size() == 1);
            if (m == nullptr) {
                delete srcCfg;
                BLOG_CRIT("%s: cannot create the manager of source %u\n", mName, uid);
                syncer_exit(1, "cannot create source manager");
            }
            mChildren.push_back(m);
        } else {
            // Children are matched to sources by position alone, so cfg.sources must keep its size
            // and order between restarts.
            static_cast<BaseSrcMngr*>(mChildren[i])->reInit(srcCfg);
        }
        ++i;
    }
    addTimerEvent();
}

void BaseMainMngr::addTimerEvent() {
    // A restart comes through here again; the persistent timer of the first run is still active,
    // and a second one would double the ticks.
    if (mTimer != nullptr)
        return;
    BLOG_DEBUG("%s adding timer event\n", mName);
    mTimer = event_new(mEventBase, -1, EV_PERSIST, timerCallback, this);
    timeval tv = {1, 0};
    event_add(mTimer, &tv);
}

void BaseMainMngr::processActionDestruct(MSG_msg_t& msg) {
    if (!mngr_begin_destruct(this, msg))
        return;
    // Without children no MSG_destruct_performed would arrive to start the wait.
    if (mChildren.empty()) {
        setCleanTimer();
        return;
    }
    mngr_destruct_children(this);
}

void BaseMainMngr::processMsgDestructPerformed(MSG_msg_t& msg) {
    if (mState != st_destructing) {
        BLOG_ERROR("%s got a MSG_destruct_performed while not in st_destructing. Bad flow sender: %s\n", mName,
                   msg.senderName());
        return;
    }
    BLOG_WARN("%s: %s is ready for destruction. performing delete.\n", mName, msg.senderName());
    mngr_move_sender(this, msg.sender, &mPostDestructSet);
    // Only the last report starts the wait: with three children, the third.
    if (mPostDestructSet.size() == mChildren.size())
        setCleanTimer();
}

void BaseMainMngr::setCleanTimer() {
    mCleanTime = mngr_now_secs();
    // mWaitSec starts at 1 and is doubled at each restart, so its successive values are 2, 4, 8,
    // 16, 32 and then 60, as 64 exceeds the limit.
    mWaitSec = mWaitSec * 2 < MAX_WAIT_SECS ? mWaitSec * 2 : MAX_WAIT_SECS;
    setState(st_timer_wait);
}

void BaseMainMngr::processMsgTimerNotification(MSG_msg_t& msg) {
    BLOG_WARN("%s on MSG_timer_notification from %s\n", mName, msg.senderName());
    resetConnections();
    // Must precede mainInit: processMsgEstablished counts the children's reports towards a connect
    // only in st_clean.
    setState(st_clean);
    mainInit();
}

void BaseMainMngr::onGCModeFinished() {
    BLOG_ERROR("%s: garbage-collection mode is not supported by this main manager\n", mName);
}
