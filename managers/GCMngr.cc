// GCMngr: the garbage-collection mode's connections, its one-second tick, the peers' clock replies
// and the destination's answers. Main thread.
#include "managers/GCMngr.h"

#include <event2/event.h>
#include <hiredis/hiredis.h>
#include <string.h>

#include <string>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/IGCMngrListener.h"
#include "managers/mngr_globals.h"
#include "servers/AsyncDstRedisWrapper.h"
#include "servers/AsyncSrcRedisWrapper.h"
#include "servers/OVCReply.h"

namespace {

constexpr char kGetOvcReq[] = "*1\r\n$11\r\ncrdt.getovc\r\n";
constexpr char kMeminfoCmd[] = "CRDT.MEMINFO";
constexpr char kProvovcCmd[] = "CRDT.PROVOVC";
// Entries a "CRDT.MEMINFO" answer (or each shard's part of it) must have.
constexpr size_t kMeminfoMinElements = 6;

void timerCallback(evutil_socket_t, short, void* arg) {
    // The exit tick may delete the GCMngr from inside onTimer: nothing may follow this call.
    static_cast<GCMngr*>(arg)->onTimer();
}

// What a "CRDT.MEMINFO" answer says about the latch.
enum class MemInfo { LeftLatch, StillLatched, Unknown };

// Entry `index` of `r` is an integer reply.
bool integerAt(const redisReply* r, size_t index) {
    return r->element[index] != nullptr && r->element[index]->type == REDIS_REPLY_INTEGER;
}

// One shard's part (or the whole single answer) has the expected shape: an array of at least six
// entries whose second is an integer.
bool memInfoShaped(const redisReply* r) {
    return r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements >= kMeminfoMinElements && integerAt(r, 1);
}

MemInfo readMemInfo(const redisReply* reply) {
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 || reply->element[0] == nullptr)
        return MemInfo::Unknown;
    if (reply->element[0]->type != REDIS_REPLY_ARRAY) {
        // Single form: exactly 1 in the second entry means out of the latch.
        if (!memInfoShaped(reply))
            return MemInfo::Unknown;
        return reply->element[1]->integer == 1 ? MemInfo::LeftLatch : MemInfo::StillLatched;
    }
    // Per-shard form: every shard must be out of the latch (non-zero second entry).
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* shard = reply->element[i];
        if (!memInfoShaped(shard))
            return MemInfo::Unknown;
        if (shard->element[1]->integer == 0)
            return MemInfo::StillLatched;
    }
    return MemInfo::LeftLatch;
}

}  // namespace

GCMngr::GCMngr(event_base* base, const ServerAddrInfo& dst,
               const std::map<uint32_t, std::unique_ptr<ServerAddrInfo>>& sources, IGCMngrListener* listener)
    : mListener(listener), mEventBase(base), mDst(dst) {
    for (const auto& [uid, addr] : sources)
        if (addr != nullptr)
            mSrcAddrs[uid] = *addr;
}

GCMngr::~GCMngr() { stop(); }

// ---- Start and stop ----

void GCMngr::start() {
    mExited = false;
    mDstLatched = true;
    dropConnections();
    connectToDst();
    for (const auto& entry : mSrcAddrs)
        connectToSrc(entry.first);
    addTimerEvent();
}

void GCMngr::addTimerEvent() {
    if (mTimer != nullptr)
        return;
    BLOG_DEBUG("GCMngr adding timer event");
    mTimer = event_new(mEventBase, -1, EV_PERSIST, timerCallback, this);
    timeval tv = {1, 0};
    event_add(mTimer, &tv);
}

void GCMngr::connectToDst() {
    mDstWrapper = new AsyncDstRedisWrapper(this, DST_WRAPPER_ID, CLIENT_NAME, mDst, mEventBase);
    if (mDstWrapper->connect() != CONNECT_OK) {
        delete mDstWrapper;
        mDstWrapper = nullptr;
    }
}

void GCMngr::connectToSrc(uint32_t uid) {
    BLOG_INFO("connect to source id: %d", (int)uid);
    ServerAddrInfo& addr = mSrcAddrs[uid];
    SSL_CTX* ssl = nullptr;
    if (GlobalCTX::st_config != nullptr) {
        auto it = GlobalCTX::st_config->sslContexts.find(uid);
        if (it != GlobalCTX::st_config->sslContexts.end())
            ssl = it->second;
    }
    auto* w = new AsyncSrcRedisWrapper(this, uid, CLIENT_NAME, &addr, mEventBase, ssl);
    if (w->connect() != CONNECT_OK) {
        delete w;
        w = nullptr;
    }
    AsyncSrcRedisWrapper*& entry = mSrcWrappers[uid];
    delete entry;  // null unless a caller forgot to drop it first
    entry = w;
}

void GCMngr::dropConnections() {
    delete mDstWrapper;
    mDstWrapper = nullptr;
    for (auto& entry : mSrcWrappers) {
        delete entry.second;
        entry.second = nullptr;
    }
}

void GCMngr::stop() {
    dropConnections();
    if (mTimer != nullptr) {
        // Also from inside this timer's own callback: libevent has finished with the event by
        // then (a persistent timer is re-armed before its callback runs) and touches it no more.
        event_free(mTimer);
        mTimer = nullptr;
    }
}

// ---- The tick ----

void GCMngr::onTimer() {
    if (mExited)
        return;
    if (!mDstLatched) {
        BLOG_INFO("GCMngr: exit from GC mode");
        mExited = true;
        g_gcModeRequested = false;
        g_firstDstConnect = true;
        // Last: the listener stops and deletes this object.
        mListener->onGCModeFinished();
        return;
    }
    static RateLimitedLog s_stillLatched(STILL_LATCHED_LOG_SECS, mngr_now_secs);
    long total = 0;
    long delta = 0;
    if (s_stillLatched.hit(&total, &delta)) {
        BLOG_INFO("calls:%ld(%ld) GCMngr: target replica is still in OOM state", total, delta);
        s_stillLatched.done(delta);
    }
    tickDestination();
    tickSources();
}

void GCMngr::tickDestination() {
    if (mDstWrapper == nullptr) {
        connectToDst();
        return;
    }
    switch (mDstWrapper->getState()) {
    case AW_READY:
        sendCRDTMeminfoToDst();
        return;
    case AW_DISCONNECTED:
        delete mDstWrapper;
        mDstWrapper = nullptr;  // a new one on the next tick
        return;
    default:
        return;  // connecting, in its hand-shake, or refused: wait
    }
}

void GCMngr::tickSources() {
    for (auto& [uid, w] : mSrcWrappers) {
        if (w == nullptr) {
            connectToSrc(uid);
            continue;
        }
        switch (w->getState()) {
        case AW_READY:
            sendGETOVCToSrc(uid, w);
            break;
        case AW_DISCONNECTED:
            delete w;
            w = nullptr;  // reconnected on the next tick
            break;
        default:
            break;
        }
    }
}

void GCMngr::sendCRDTMeminfoToDst() {
    BLOG_DEBUG("GCMngr: send CRDT.MEMINFO to target replica");
    const char* argv[] = {kMeminfoCmd};
    const size_t lens[] = {sizeof(kMeminfoCmd) - 1};
    if (mDstWrapper->sendArgv(AsyncRedisWrapper::st_replyCallback, nullptr, 1, argv, lens) != REDIS_OK)
        BLOG_DEBUG("GCMngr: CRDT.MEMINFO could not be queued");
}

void GCMngr::sendGETOVCToSrc(uint32_t uid, AsyncSrcRedisWrapper* wrapper) {
    BLOG_DEBUG("GCMngr: sending CRDT.GETOVC to replica %d", (int)uid);
    if (wrapper->sendFormatted(kGetOvcReq, sizeof(kGetOvcReq) - 1, nullptr) != REDIS_OK)
        BLOG_DEBUG("GCMngr: crdt.getovc to replica %d could not be queued", (int)uid);
}

// ---- Callbacks ----

void GCMngr::on_ready(AsyncRedisWrapper* wrapper) {
    BLOG_INFO("GCMngr: on_ready from source wrapper: %d", (int)wrapper->getId());
}

void GCMngr::on_disconnect(AsyncRedisWrapper* wrapper, int status) {
    // The wrapper is now disconnected; the next tick deletes it.
    BLOG_INFO("GCMngr: on_disconnect from source wrapper : %d status = %d", (int)wrapper->getId(), status);
}

void GCMngr::on_error(AsyncRedisWrapper* wrapper, connect_status_t status) {
    BLOG_INFO("GCMngr: on_error from wrapper : %d status = %d", (int)wrapper->getId(), (int)status);
    if (status == CONNECT_FAILED)
        return;  // already marked disconnected: the tick handles it
    if (wrapper == mDstWrapper) {
        delete mDstWrapper;
        mDstWrapper = nullptr;
        return;
    }
    auto it = mSrcWrappers.find(wrapper->getId());
    if (it != mSrcWrappers.end() && it->second == wrapper) {
        delete it->second;
        it->second = nullptr;
        return;
    }
    BLOG_WARN("GCMngr: on_error from an unknown wrapper : %d, ignored", (int)wrapper->getId());
}

void GCMngr::on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void*) {
    if (reply == nullptr) {
        BLOG_DEBUG("GCMngr: on_reply from wrapper : %d, got NULL reply", (int)wrapper->getId());
        return;
    }
    BLOG_DEBUG("GCMngr: on_reply from wrapper : %d, reply type = %d", (int)wrapper->getId(), reply->type);
    if (wrapper == mDstWrapper) {
        handleReplyFromDestination(reply);
        return;
    }
    auto it = mSrcWrappers.find(wrapper->getId());
    if (it != mSrcWrappers.end() && it->second == wrapper)
        handleClockReply(reply);
}

// ---- Replies ----

void GCMngr::handleClockReply(const redisReply* reply) {
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 || reply->element[0] == nullptr)
        return;
    if (reply->element[0]->type != REDIS_REPLY_ARRAY) {
        OVCReply ovc(reply);
        if (ovc.valid())
            sendPROVOVCToDst(ovc);
        return;
    }
    for (size_t i = 0; i < reply->elements; ++i) {
        OVCReply ovc(reply->element[i]);  // a bad element is logged there and skipped here
        if (ovc.valid())
            sendPROVOVCToDst(ovc);
    }
}

void GCMngr::sendPROVOVCToDst(const OVCReply& ovc) {
    if (mDstWrapper == nullptr || mDstWrapper->getState() != AW_READY)
        return;  // dropped: the next tick asks the peer again
    BLOG_DEBUG("GCMngr: sending CRDT.PROVOVC from replica %d shard %d %s", ovc.replicaId(), ovc.shardId(),
               ovc.ovcText().c_str());
    std::string numbers[6];
    const char* argv[8];
    size_t lens[8];
    argv[0] = kProvovcCmd;
    lens[0] = sizeof(kProvovcCmd) - 1;
    for (unsigned i = 0; i < 6; ++i) {
        numbers[i] = std::to_string(ovc.value(i));
        argv[i + 1] = numbers[i].c_str();
        lens[i + 1] = numbers[i].size();
    }
    argv[7] = ovc.ovcText().data();
    lens[7] = ovc.ovcText().size();
    if (mDstWrapper->sendArgv(AsyncRedisWrapper::st_replyCallback, nullptr, 8, argv, lens) != REDIS_OK)
        BLOG_DEBUG("GCMngr: CRDT.PROVOVC could not be queued");
}

void GCMngr::handleReplyFromDestination(const redisReply* reply) {
    if (reply->type == REDIS_REPLY_STATUS)
        return;  // "CRDT.PROVOVC" accepted
    if (reply->type == REDIS_REPLY_ERROR) {
        BLOG_WARN("CRDT.PROVOVC command returned with an error: %.*s", (int)reply->len, reply->str);
        return;
    }
    if (readMemInfo(reply) != MemInfo::LeftLatch)
        return;  // still latched, or an answer of another shape: the next tick asks again
    BLOG_INFO("GCMngr: target replica is no more in peer OOM latch state");
    mDstLatched = false;
}
