// The main manager: the root actor of a syncer process. It owns one source manager per configured
// source, connects to the destination and the configuration store, drives all sources together
// through connection, synchronisation and feeding, restarts the whole tree after a failure with a
// back-off, and writes the status of the tree. Abstract: the replica-of and the peer main managers
// supply the mode-specific steps.
//
// Flow: st_clean -> (all established) ACTION_connect -> (all connected, by the mode) st_connected
//   -> st_try_psync | st_try_full_sync -> ... -> st_in_sync; any failure -> ACTION_destruct ->
//   st_destructing -> (all children destroyed) st_timer_wait -> (back-off expired)
//   MSG_timer_notification -> st_clean and mainInit again. The source managers are never deleted:
//   each restart re-initialises them.
//
// Thread: the subclass constructor runs the calling thread's event loop; everything here, the
// source managers and the garbage-collection manager run on that one thread.
//
// Files: BaseMainMngr.cc (construction, mainInit, the restart cycle), BaseMainMngr_placement.cc (the
// placement connection and text of distributed mode), BaseMainMngr_msgs.cc (dispatch,
// the shared handlers, alerts), BaseMainMngr_dst.cc (destination connection and commands, the
// asynchronous store connection), BaseMainMngr_status.cc (the tick and the status of the tree),
// BaseMainMngr_store.cc (store transactions, the store reads at connect, the alert reset),
// BaseMainMngr_report.cc (the detailed report and its files),
// BaseMainMngr_signals.cc (signals, reconfiguration, the shutdown drain and the exits it decides).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "core/ServerAddrInfo.h"
#include "managers/IGCMngrListener.h"
#include "runtime/RecipientsMngr.h"

class AsyncCcsWrapper;
class GCMngr;
class ReplyHolder;
class SyncerAlert;
class SyncerThread;
struct event;
struct redisContext;
struct redisReply;
namespace Json {
class Value;
}

// Set by SIGUSR2: the process ends without draining.
extern bool g_exitNow;
// Set until the destination was connected once (peer destination preparation).
extern bool g_firstDstConnect;

class BaseMainMngr : public RecipientsMngr, public IGCMngrListener {
public:
    static constexpr const char* DST_CLIENT_NAME = "replica_destination_main";
    static constexpr const char* CCS_CLIENT_NAME = "syncer_main_mngr";
    static constexpr uint32_t CCS_WRAPPER_ID = 2;
    static constexpr uint32_t MAX_WAIT_SECS = 60;
    static constexpr int DST_COMMAND_TIMEOUT_SECS = 25;

    // Frees what the manager owns besides the tree (see the .cc); the source managers, the
    // connections, the timer and mMainThread stay: the process ends right after.
    ~BaseMainMngr() override;

    // The (re)initialisation of the tree: store connection (retried forever), destination address
    // (unresolvable: exit 1), source managers created once then re-initialised, the timer.
    void mainInit();
    void addTimerEvent();
    // Starts the wait of a restart: the back-off doubles up to 60 seconds.
    void setCleanTimer();

    // Blocking destination connection into `slot` (mDstCtx or the placement slot) with a command
    // time-out of `commandTimeoutSecs`; false with the slot null on failure, after one error entry
    // and one alert message to itself.
    bool connectToDst(const char* clientName, redisContext** slot, int commandTimeoutSecs = DST_COMMAND_TIMEOUT_SECS);
    // Sends `command` (split at blanks into arguments) on mDstCtx with up to 3 attempts and
    // reconnects; the reply (the caller frees it) or null.
    redisReply* sendCommandToDst(const char* command);
    void establishCcsAsyncConn();
    // Distributed mode: (re)opens mPlacementCtx at every (re)initialisation ("placement_port" -1:
    // like the destination; otherwise 127.0.0.1 on that port). Without one the empty placement
    // text is loaded: every shard goes to "Main".
    void connectToPlacementServer();
    // Distributed mode with mPlacementCtx open: loads the placement server's text, or the empty
    // text when the read failed (a time-out or a lost connection also closes mPlacementCtx).
    void refreshPlacement();
    // Peer destination preparation (BaseMainMngr_crdt.cc). "CRDT.CONTEXT SET <key> <value>" through
    // sendCommandToDst; non-zero when the destination (every shard behind the proxy) accepted it.
    int setCrdtContext(const char* key, const char* value);
    // "CLIENT KILL TYPE MASTER SKIPME YES": links of an earlier syncer process are cut. Each of the
    // three below fails with MSG_dst_disconnected (a general alert) to itself, an error entry and
    // mDstCtx dropped.
    bool dstReplicaKillSyncerClients();
    // Lifts the destination's out-of-memory latch ("peer-repl-oom-latch" "no").
    int dstReplicaUnlatchOOM();
    // Lifts the destination's stale-replica latch ("STALE-REPLICA" "no").
    int dstReplicaUnlatchStaleReplica();

    // Refreshes and writes the status of the whole tree (without a store: to the log). A current
    // error above priority 50 ends the process with status 4 after the write.
    void updateStatus(bool writePsyncInfo, bool async);

    // AsyncRedisUser: the asynchronous store connection.
    void on_error(AsyncRedisWrapper* wrapper, connect_status_t status) override;
    void on_ready(AsyncRedisWrapper* wrapper) override;
    void on_disconnect(AsyncRedisWrapper* wrapper, int status) override;
    void on_reply(AsyncRedisWrapper* wrapper, redisReply* reply, void* privdata) override;

    void refreshReflectedState(const char* now) override;
    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    void processMsg(MSG_msg_t& msg) override;

    void clearErrorsWhenSynced() override;
    uint32_t noOfSubs() override;
    void resetConnections() override;
    void onTimer() override;
    void logCCSlikeUpdate() override;
    void collectCCSUpdates(std::vector<std::vector<std::string>>& lists, DogstatsdContext* metrics) override;
    bool resetPsyncInfo() override;

    // Handlers, in slot order; "= 0" are the mode's. The signal, reconfiguration and shutdown
    // handlers are in BaseMainMngr_signals.cc.
    virtual void processMsgEstablished(MSG_msg_t& msg);
    virtual void processMsgEstablishFailed(MSG_msg_t& msg);
    virtual void processActionConnect(MSG_msg_t& msg);
    virtual void connectChildren();
    virtual void processMsgConnected(MSG_msg_t& msg) = 0;
    virtual void processMsgConsistentAnswer(MSG_msg_t& msg);
    virtual void processMsgPartialSyncFailed(MSG_msg_t& msg) = 0;
    virtual void processMsgRdbReady(MSG_msg_t& msg) = 0;
    virtual void processMsgSyncFailed(MSG_msg_t& msg) = 0;
    virtual void processActionRdbFeed(MSG_msg_t& msg) = 0;
    virtual void processMsgRdbFeeding(MSG_msg_t& msg) = 0;
    virtual void processMsgFeeding(MSG_msg_t& msg) = 0;
    virtual void processMsgFeedReady(MSG_msg_t& msg) = 0;
    virtual void processActionFeed(MSG_msg_t& msg);
    virtual void processActionTryFullSync(MSG_msg_t& msg) = 0;
    virtual void processActionTryPsync(MSG_msg_t& msg);
    virtual void processMsgShardInfoChanged(MSG_msg_t& msg);
    virtual void processMsgDrainDstTimeout(MSG_msg_t& msg);
    virtual void processMsgDrainDstCompleted(MSG_msg_t& msg);
    virtual void processActionShutdown(MSG_msg_t& msg);
    virtual void processMsgDisconnected(MSG_msg_t& msg);
    virtual void processActionDestruct(MSG_msg_t& msg);
    virtual void processMsgDestructPerformed(MSG_msg_t& msg);
    virtual void processMsgTimerNotification(MSG_msg_t& msg);
    virtual void processActionDetailReport(MSG_msg_t& msg);
    virtual void processActionReconfigure(MSG_msg_t& msg);
    virtual void processActionHandleSignal(MSG_msg_t& msg);
    virtual void handleAdditionalInfo(MSG_msg_t& msg);
    virtual bool canRecoverByGCMode(const SyncerAlert* alert);
    // The mode's destination preparation after connectToDst; on false `alert` (owned by the
    // caller, may stay null) and `errorText` say why.
    virtual bool postConnectToDest(SyncerAlert** alert, std::string* errorText);
    // The store reads of processActionConnect: the stored positions when the stored rows match the
    // configuration, then their removal. False when they could not be removed.
    virtual bool loadStoredState();

    // One transaction ("multi", `commands`, "exec") on the blocking store connection, with one more
    // attempt on a new connection; `holder` keeps the last reply (the one to "exec").
    bool ccsWriteRedis(ReplyHolder& holder, const std::vector<std::vector<std::string>>& commands);
    // The same transaction queued on mCcsAsyncConn without waiting; false (the write is lost) when
    // the connection is missing, lost or not ready yet. The reply to "exec" reaches on_reply.
    bool ccsAsyncWriteRedis(const std::vector<std::vector<std::string>>& commands);
    // Appends the store's keys matching `pattern` to `keys`; false when they could not be listed.
    bool get_syncers_keys_from_ccs(std::vector<std::string>& keys, const char* pattern);
    // Removes the field "psync_info" of every listed row in one transaction.
    bool dropPsyncInfoKeys(const std::vector<std::string>& keys);
    // Removes the stored psync positions of every shard row of the database (`keys` is refilled
    // with those rows). On failure the positions in memory are forgotten too, and false.
    virtual bool dropCcsPsyncInfo(std::vector<std::string>& keys);
    // True when the store holds the main row and exactly the rows of the configured sources and
    // their shards (`keys` is refilled with the stored rows).
    bool ccsValidate(std::vector<std::string>& keys);
    // Sets back to "off" the database's general alert and the sources' connection alerts that the
    // store still shows on (an earlier run left them).
    void ccsSetOffAlerts();

    // The detailed report of the tree into `report`.
    virtual void fillDetailedReport(Json::Value& report);
    // Stores the detailed report in the store (the peer mode does); here nothing.
    virtual void WriteDetailedReportToCCS(const Json::Value& report);
    void onGCModeFinished() override;

    // The SIGHUP comparison of the configuration file with the running record; logs only.
    void reconfigure();
    // A failure report during the shutdown drain: the drain cannot finish, and a restart would
    // lose the stop request, so the process ends (0, positions not written).
    [[noreturn]] void exitOnFailureInShutdown(const MSG_msg_t& msg);
    // Where SIGUSR1 writes the allocator's statistics.
    static const char* s_mallocReportPath;

    // Sets the state, logging "*** name: old=>new" when it changes.
    void setState(uint32_t state);
    // "crdt_src" in peer mode, else "replica_src".
    static const char* objPrefix();

    SyncerThread* mMainThread = nullptr;  // owned; wraps the constructing thread
    ServerAddrInfo mDst;
    redisContext* mDstCtx = nullptr;
    redisContext* mPlacementCtx = nullptr;
    redisContext* mCcsCtx = nullptr;
    AsyncCcsWrapper* mCcsAsyncConn = nullptr;
    event* mTimer = nullptr;
    uint32_t mWaitSec = 1;
    bool mPsyncInfoConsumed = false;
    // Owned; exists from the first entry into garbage-collection mode (peer mode) until the mode
    // ends.
    GCMngr* mGCMngr = nullptr;

protected:
    // Construction: the tree's first initialisation (in distributed mode after the hub joined,
    // mngr_hub_join), then the signal handlers; the subclass then sets its name and runs
    // mMainThread's loop.
    BaseMainMngr();
    // A new blocking store connection into mCcsCtx, published; false without one.
    bool reconnectCcs();

private:
    // The status rule over the group sets; `countRdbReady` is false for refreshReflectedState.
    const char* statusText(bool countRdbReady);
    void closePlacementConnection();
    // The failure of connectToDst with text `text`.
    bool dstConnectFailed(const char* text, redisContext** slot, bool postAlert = true);
    void connectCcsForever();
    // One attempt of ccsWriteRedis over the whole transaction `all`.
    bool ccsWriteAttempt(ReplyHolder& holder, const std::vector<std::vector<std::string>>& all);
    // One read on mCcsCtx (which must be open) whose reply must be an array; false after the log
    // line of a connection error or of another reply.
    bool ccsReadArray(ReplyHolder& reply, const std::vector<std::string>& args);
    // The failure of a destination-preparation step with text `text`.
    void dstStepFailed(const char* text);
    // "/tmp/VantrelSyncerDetailReport_<database uid>.<extension>".
    std::string detailReportPath(const char* extension) const;
    // The report files of the tick: XML in distributed mode, text and JSON with
    // "generate_text_monitor".
    void writeDetailedReports();
    // The rate-limited warning of a report file that was not written (errno says why).
    void reportFileNotWritten(const std::string& path);
};
