// The main manager of a replica-of process: the destination is a replica of all sources together.
// Once every source has connected it tries a partial synchronisation of the whole tree when psync
// positions were loaded (all or nothing), otherwise, or when any source cannot continue, every
// source makes a full synchronisation; the destination is flushed before the first snapshot
// transfer (unless configured not to). In gradual source mode the sources go through their full
// synchronisation one after the other.
//
// Flow: st_clean -> (all connected) st_connected -> st_try_psync -> (all feed ready) st_feed_ready
//   | st_try_full_sync -> (all RDB ready) st_rdb_ready -> ACTION_rdb_feed: st_in_rdb, flushall
//   [-> st_gradual_src: one source at a time] -> (all feeding) st_in_sync; SIGTERM in sync ->
//   st_shutdown -> (all drained) exit 0.
//
// Thread: the constructor runs the calling thread's event loop; every handler runs on it.
#pragma once

#include <string>
#include <vector>

#include "managers/BaseMainMngr.h"

class ReplicaMainMngr : public BaseMainMngr {
public:
    static constexpr int FLUSHALL_STEPS = 10;

    // The base construction, then the main loop until it ends.
    ReplicaMainMngr();
    ~ReplicaMainMngr() override;

    void detailedReport(const char* reason, int level) override;
    bool ccsGetInitialData(redisContext* ccs) override;
    void processMsgConnected(MSG_msg_t& msg) override;
    void processMsgPartialSyncFailed(MSG_msg_t& msg) override;
    void processMsgRdbReady(MSG_msg_t& msg) override;
    void processMsgSyncFailed(MSG_msg_t& msg) override;
    void processActionRdbFeed(MSG_msg_t& msg) override;
    void processMsgRdbFeeding(MSG_msg_t& msg) override;
    void processMsgFeeding(MSG_msg_t& msg) override;
    void processMsgFeedReady(MSG_msg_t& msg) override;
    void processActionTryFullSync(MSG_msg_t& msg) override;
    void processMsgTimerNotification(MSG_msg_t& msg) override;

    // Removes the stored psync positions once: the first connect of the process consumes them;
    // a removal that failed is retried at every later connect (nothing is read meanwhile).
    bool dropCcsPsyncInfo(std::vector<std::string>& keys) override;
    // "flushall" on the destination in at most FLUSHALL_STEPS steps (a command or a reconnect);
    // false after MSG_dst_disconnected was posted to the manager itself.
    bool dstFlushall();

    bool mGradualSrc = false;
    bool mPsyncInfoRemoved = false;  // the stored positions are gone from the store

protected:
    // For subclasses that run the loop themselves (tests): construction without running it.
    struct NoLoop {};
    explicit ReplicaMainMngr(NoLoop);

private:
    bool gradual();
    // The members of the feed-ready and RDB-ready sets back into mConnectedSet, psync positions
    // forgotten, ACTION_try_full_sync to the manager itself: the fallback from a partial
    // synchronisation.
    void fallBackToFullSync();
};
