// Garbage-collection mode: the peer main manager's way out of the destination's out-of-memory
// latch without ending the process. While the mode runs, no source manager works; this object asks
// every peer replica for its operation vector clock ("crdt.getovc") once a second, hands each
// clock to the destination ("CRDT.PROVOVC"), and polls the destination ("CRDT.MEMINFO") until it
// reports that it left the latch. The next tick then ends the mode through the listener, which
// stops and deletes this object.
//
// Flow per tick: exited -> nothing; destination left the latch -> exit (flags, listener, nothing
// more); otherwise the rate-limited "still in OOM state" line, then the destination and each peer
// (ascending uid): no connection -> make one; ready -> send the request; disconnected -> delete
// it (a new one follows on the next tick); connecting or in its hand-shake -> wait.
//
// Thread: the main thread only (its event base runs the timer and every connection); no locks.
// Not an actor: it reports through IGCMngrListener and receives its connections' callbacks as an
// AsyncRedisUser. Peer and destination replies of any shape are checked before use: unknown ones
// are ignored, bad clock elements skipped; a failed or lost connection is remade on a later tick.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>

#include "core/ServerAddrInfo.h"
#include "servers/AsyncRedisUser.h"

class AsyncDstRedisWrapper;
class AsyncSrcRedisWrapper;
class IGCMngrListener;
class OVCReply;
struct event;
struct event_base;

class GCMngr : public AsyncRedisUser {
public:
    static constexpr const char* CLIENT_NAME = "replica_service_gc_mngr";
    // Wrapper id of the destination connection; a peer's connection carries its source uid.
    static constexpr uint32_t DST_WRAPPER_ID = 0;
    static constexpr uint32_t STILL_LATCHED_LOG_SECS = 10;

    // Copies the destination address and every source address; opens nothing. `base` (the main
    // thread's) and `listener` are not owned and must outlive this object.
    GCMngr(event_base* base, const ServerAddrInfo& dst,
           const std::map<uint32_t, std::unique_ptr<ServerAddrInfo>>& sources, IGCMngrListener* listener);
    GCMngr(const GCMngr&) = delete;
    GCMngr& operator=(const GCMngr&) = delete;
    // Runs stop() (a no-op after an earlier stop), so no timer or connection callback can reach the
    // freed object, then frees the copies.
    ~GCMngr() override;

    // (Re)enters the mode: latched, not exited; connects the destination and every peer (a
    // connection still held from an earlier start is dropped first) and adds the one-second timer
    // once.
    void start();
    // Deletes every connection (peer entries stay, null) and frees the timer. Safe to call from
    // inside the timer callback: the exit tick's listener does.
    void stop();
    // One tick (see the flow above). The exit tick calls the listener last: the listener may delete
    // this object, and nothing of it is touched after that call.
    void onTimer();

    // AsyncRedisUser; main thread.
    void on_error(AsyncRedisWrapper* wrapper, connect_status_t status) override;
    void on_ready(AsyncRedisWrapper* wrapper) override;
    void on_disconnect(AsyncRedisWrapper* wrapper, int status) override;
    void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) override;

    bool exited() const { return mExited; }
    bool dstLatched() const { return mDstLatched; }
    event* timer() const { return mTimer; }
    AsyncDstRedisWrapper* dstWrapper() const { return mDstWrapper; }
    const std::map<uint32_t, AsyncSrcRedisWrapper*>& srcWrappers() const { return mSrcWrappers; }

private:
    void addTimerEvent();
    // A new destination connection into mDstWrapper, or null when its connect cannot be started.
    void connectToDst();
    // A new connection to peer `uid` into its entry of mSrcWrappers, or null likewise.
    void connectToSrc(uint32_t uid);
    // Deletes every connection, leaving null entries.
    void dropConnections();
    void tickDestination();
    void tickSources();
    void sendCRDTMeminfoToDst();
    void sendGETOVCToSrc(uint32_t uid, AsyncSrcRedisWrapper* wrapper);
    // A peer's answer to "crdt.getovc": one element, or one per shard.
    void handleClockReply(const redisReply* reply);
    void sendPROVOVCToDst(const OVCReply& ovc);
    void handleReplyFromDestination(const redisReply* reply);

    bool mExited = false;
    bool mDstLatched = true;
    IGCMngrListener* mListener;
    event_base* mEventBase;
    event* mTimer = nullptr;  // owned; none until start
    ServerAddrInfo mDst;
    AsyncDstRedisWrapper* mDstWrapper = nullptr;                // owned or null
    std::map<uint32_t, AsyncSrcRedisWrapper*> mSrcWrappers;     // by source uid; owned or null
    std::map<uint32_t, ServerAddrInfo> mSrcAddrs;               // by source uid; the wrappers point here
};
