// A shard syncer for manager tests: an IShardSyncer on its own SyncerThread that records every
// message it gets and answers by a script instead of replicating anything. Built like a real one
// (the manager's factory arguments, the thread started by the manager after construction), it
// posts MSG_established to its parent when built unless its script says otherwise; on
// ACTION_destruct it posts MSG_destruct_performed and leaves its loop, so the manager's join
// returns. What the parent reads through the thread-safe operations (psync text, statistics,
// current error, error history, heartbeat result, hash-slot text, node, the statistics-script
// list) is settable by the test. Its status row has the key of a real shard syncer's row; the
// status operations fill "last_update" (and "psync_info" when asked) so a test sees the rows go
// out, and reportMetrics reports one gauge per call into the given batch.
//
// Threads: processMsg runs on the syncer's own thread; every other method may be called from any
// thread (the recorded messages and the settable values are under one mutex).
#pragma once

#include <openssl/ossl_typ.h>
#include <pthread.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ServerAddrInfo.h"
#include "syncers/IShardSyncer.h"
#include "syncers/ReflectedState.h"

class SyncerConfig;

namespace testsupport {

class FakeShardSyncer : public IShardSyncer {
public:
    struct Script {
        // What the syncer posts to its parent when built: MSG_established, MSG_establish_failed,
        // or MSG_NONE for nothing.
        uint32_t onBuilt = MSG_established;
        // Message id received -> reports posted to the parent, in order, as this syncer.
        std::map<uint32_t, std::vector<uint32_t>> answers;
    };
    struct Received {
        uint32_t msg;
        MSGRecipient* sender;
        uint32_t attachmentType;  // ~0u without attachment
    };

    FakeShardSyncer(SyncerConfig* config, uint32_t shardIndex, SyncerThread* thread, MSGRecipient* parent,
                    bool isOnlySource, bool isFullSyncAllowedWhenPsync, SSL_CTX* sslCtx, Script script);
    ~FakeShardSyncer() override;

    // The construction arguments, as given.
    const uint32_t shardIndex;
    const bool isOnlySource;
    const bool isFullSyncAllowedWhenPsync;
    SSL_CTX* const sslCtx;
    const ServerAddrInfo srcAddr;  // the configuration's source address

    // Recorded messages, in arrival order.
    std::vector<Received> received() const;
    size_t count(uint32_t msg) const;
    // Posts `msg` to the parent as this syncer (a clone of `info`), as if the syncer reported it.
    void report(uint32_t msg, const MSG_addintionalInfo* info = nullptr);
    // Adds an answer to the script: the reports posted when `msg` arrives.
    void answer(uint32_t msg, std::vector<uint32_t> reports);

    void setPsyncText(const std::string& text);
    std::string psyncText() const;
    void setStats(const SyncerStat& stat);
    void setTopError(const SyncerErrors::Entry& entry);
    void setHeartbeat(bool ok);
    void setHslotRange(const std::string& text);
    void setNodeName(const std::string& node);
    size_t resetPsyncCalls() const;
    // Appends `entry` to the error history the reports read (through the reflected state).
    void addHistoryError(const SyncerErrors::Entry& entry);
    // reportMetrics fills its list with `args` and answers true (an empty list: false).
    void setScriptArgs(const std::vector<std::string>& args);
    size_t metricsCalls() const;
    // The name of the gauge each reportMetrics with a batch reports.
    static constexpr const char* GAUGE = "fake_ingress_bytes";

    // MSGRecipient.
    void on_error(AsyncRedisWrapper*, connect_status_t) override {}
    void on_ready(AsyncRedisWrapper*) override {}
    void on_disconnect(AsyncRedisWrapper*, int) override {}
    void on_reply(AsyncRedisWrapper*, redisReply*, void*) override {}
    // Main thread (the manager's), like a real syncer's row.
    void refreshReflectedState(const char* now) override;
    void updateCCSTable(const char* now, bool writePsyncInfo) override;
    void getSyncerStat(SyncerStat& out) override;
    bool getTopError(SyncerErrors::Entry& out) override;
    void processMsg(MSG_msg_t& msg) override;
    void detailedReport(const char* reason, int level) override;

    // IShardSyncer.
    bool hasPsyncInfo() override;
    bool reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t now) override;
    bool checkShardHeartbeatStatus() override;
    bool setPsyncInfo(const char* text, size_t len) override;
    bool resetPsyncInfo() override;
    bool isNotSyncing() override { return true; }
    ReflectedState* getReflectedState() override { return &mRefl; }
    void fillDetailedReport(Json::Value& report) override;
    int64_t lastHeartbeatTime() override;
    std::string getNodeName() override;
    std::string getHslotRange() override;

private:
    mutable std::mutex mFakeMutex;
    Script mScript;
    std::vector<Received> mReceived;
    std::string mPsyncText = "? 0";
    SyncerStat mStat;
    bool mHasError = false;
    SyncerErrors::Entry mError;
    bool mHeartbeat = true;
    std::string mHslot;
    std::string mNode = "Main";
    size_t mResetPsyncCalls = 0;
    std::vector<std::string> mScriptArgs;
    size_t mMetricsCalls = 0;
    // The reflected state guards the error history (mErrors) with its own mutex.
    pthread_mutex_t mReflMutex = PTHREAD_MUTEX_INITIALIZER;
    SyncerStat mReflStat;
    ReflectedState mRefl{&mReflStat, &mState, &mErrors, &mReflMutex, &mCcsTable};
};

}  // namespace testsupport
