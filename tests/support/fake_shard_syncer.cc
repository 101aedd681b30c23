/*
 * Connects a manager under test with the test that scripts it. Messages reach processMsg, which
 * records them, looks up the scripted reports and posts those to the parent. Values written by the
 * test's setters are handed back by the getters the manager calls, with mFakeMutex guarding both
 * sides. The error history has its own mutex, shared with the reflected state, and the status row
 * fields are written without a lock.
 */
#include "tests/support/fake_shard_syncer.h"

#include <event2/event.h>
#include <json/json.h>
#include <stdio.h>
#include <time.h>

#include "infra/dogstatsd.h"
#include "runtime/SyncerConfig.h"
#include "core/msg_addintional_info.h"

namespace testsupport {

// Name, row key and thread are all set before the scripted first report is posted, since the
// parent may react to that report as soon as it is queued.
FakeShardSyncer::FakeShardSyncer(SyncerConfig* config, uint32_t shardIndex_, SyncerThread* thread,
                                 MSGRecipient* parent, bool isOnlySource_, bool isFullSyncAllowedWhenPsync_,
                                 SSL_CTX* sslCtx_, Script script)
    : IShardSyncer(parent),
      shardIndex(shardIndex_),
      isOnlySource(isOnlySource_),
      isFullSyncAllowedWhenPsync(isFullSyncAllowedWhenPsync_),
      sslCtx(sslCtx_),
      srcAddr(config->mSrcAddrInfo),
      mScript(std::move(script)),
      mHslot(config->mSrcAddrInfo.hslot_str) {
    // Source uid 7 and shard 0 give "Syncer:7_0".
    snprintf(mName, sizeof(mName), "Syncer:%u_%u", srcAddr.uid, shardIndex);
    // The source uid is pushed onto a local copy, which leaves the configuration's own uid as it
    // was.
    ccs_uid_t uid = config->m.bdb_uid;
    ccs_uid_push(&uid, srcAddr.uid);
    char key[128];
    snprintf(key, sizeof(key), "%s:%s:%u", config->m.peerReplication ? "crdt_src" : "replica_src", uid.str_rep,
             shardIndex);
    mCcsTable.key = key;
    setThread(thread);
    if (mScript.onBuilt != MSG_NONE)
        postMsg(mReportTo, mScript.onBuilt, this, nullptr);
}

FakeShardSyncer::~FakeShardSyncer() = default;

// Returns a copy, so the caller can walk it while the syncer's thread goes on recording.
std::vector<FakeShardSyncer::Received> FakeShardSyncer::received() const {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mReceived;
}

size_t FakeShardSyncer::count(uint32_t msg) const {
    std::lock_guard<std::mutex> g(mFakeMutex);
    size_t n = 0;
    for (const Received& r : mReceived) n += r.msg == msg;
    return n;
}

void FakeShardSyncer::report(uint32_t msg, const MSG_addintionalInfo* info) { postMsg(mReportTo, msg, this, info); }

// Replaces an earlier answer for the same message; an empty list means nothing is posted for it.
void FakeShardSyncer::answer(uint32_t msg, std::vector<uint32_t> reports) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mScript.answers[msg] = std::move(reports);
}

// The reports are copied under the lock and posted after it is released, so no message is posted
// with mFakeMutex held. For ACTION_destruct the scripted reports go out before
// MSG_destruct_performed.
void FakeShardSyncer::processMsg(MSG_msg_t& msg) {
    std::vector<uint32_t> reports;
    {
        std::lock_guard<std::mutex> g(mFakeMutex);
        mReceived.push_back({msg.msg, msg.sender, msg.additionalInfo ? msg.additionalInfo->getType() : ~0u});
        auto it = mScript.answers.find(msg.msg);
        if (it != mScript.answers.end()) reports = it->second;
    }
    for (uint32_t r : reports) postMsg(mReportTo, r, this, nullptr);
    if (msg.msg == ACTION_destruct) {
        // Leave the loop once this handler returns; the parent joins the thread after the report.
        event_base_loopbreak(mEventBase);
        postMsg(mReportTo, MSG_destruct_performed, this, nullptr);
    }
}

void FakeShardSyncer::detailedReport(const char*, int) {}

void FakeShardSyncer::setPsyncText(const std::string& text) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mPsyncText = text;
}

std::string FakeShardSyncer::psyncText() const {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mPsyncText;
}

void FakeShardSyncer::setStats(const SyncerStat& stat) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mStat = stat;
}

// Nothing clears the flag again: once set, an error can be replaced but not withdrawn.
void FakeShardSyncer::setTopError(const SyncerErrors::Entry& entry) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mError = entry;
    mHasError = true;
}

void FakeShardSyncer::setHeartbeat(bool ok) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mHeartbeat = ok;
}

void FakeShardSyncer::setHslotRange(const std::string& text) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mHslot = text;
}

void FakeShardSyncer::setNodeName(const std::string& node) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mNode = node;
}

size_t FakeShardSyncer::resetPsyncCalls() const {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mResetPsyncCalls;
}

void FakeShardSyncer::getSyncerStat(SyncerStat& out) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    out = mStat;
}

// Leaves out untouched when no error was set.
bool FakeShardSyncer::getTopError(SyncerErrors::Entry& out) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    if (mHasError) out = mError;
    return mHasError;
}

// The initial "? 0" and an empty text count as no psync info; "abc 12" counts as some.
bool FakeShardSyncer::hasPsyncInfo() {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return !mPsyncText.empty() && mPsyncText[0] != '?';
}

// Locks mReflMutex rather than mFakeMutex, because readers reach mErrors through the reflected
// state, which was given that mutex.
void FakeShardSyncer::addHistoryError(const SyncerErrors::Entry& entry) {
    MutexGuard g(&mReflMutex);
    mErrors.add(entry);
}

void FakeShardSyncer::setScriptArgs(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mScriptArgs = args;
}

size_t FakeShardSyncer::metricsCalls() const {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mMetricsCalls;
}

void FakeShardSyncer::refreshReflectedState(const char* now) {
    mCcsTable.fields["last_update"] = now != nullptr ? now : "";
    mCcsTable.fields["status"] = "out-of-sync";
}

// psyncText() takes mFakeMutex itself. The mutex is not recursive, so this method must not hold it
// around the call.
void FakeShardSyncer::updateCCSTable(const char* now, bool writePsyncInfo) {
    mCcsTable.fields["last_update"] = now != nullptr ? now : "";
    if (writePsyncInfo)
        mCcsTable.fields["psync_info"] = psyncText();
}

// Every call is counted, even without a batch. The result depends only on the script arguments:
// when they are empty, args is left alone and the answer is false.
bool FakeShardSyncer::reportMetrics(std::vector<std::string>& args, DogstatsdContext* metrics, int64_t) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    ++mMetricsCalls;
    if (metrics != nullptr) {
        char tags[64];
        snprintf(tags, sizeof(tags), "shard_index:%u", shardIndex);
        dogstatsd_report_metric(metrics, GAUGE, (int64_t)mStat.srcStats.ingress_bytes, tags);
    }
    if (mScriptArgs.empty())
        return false;
    args = mScriptArgs;
    return true;
}

bool FakeShardSyncer::checkShardHeartbeatStatus() {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mHeartbeat;
}

// The text is copied by length first, because sscanf needs a terminating NUL. Both a run id and an
// offset must parse: "abc 15" is stored, while "abc" returns false and keeps the old text. The
// width of 40 leaves room for the NUL in runId.
bool FakeShardSyncer::setPsyncInfo(const char* text, size_t len) {
    std::string t(text, len);
    char runId[41];
    unsigned long offset = 0;
    if (sscanf(t.c_str(), "%40[^ ] %lu", runId, &offset) != 2) return false;
    std::lock_guard<std::mutex> g(mFakeMutex);
    mPsyncText = t;
    return true;
}

bool FakeShardSyncer::resetPsyncInfo() {
    std::lock_guard<std::mutex> g(mFakeMutex);
    mPsyncText = "? 0";
    ++mResetPsyncCalls;
    return true;
}

void FakeShardSyncer::fillDetailedReport(Json::Value& report) {
    std::lock_guard<std::mutex> g(mFakeMutex);
    report["name"] = mName;
    report["psync_info"] = mPsyncText;
}

// Reports the current second whatever setHeartbeat was given; that flag only affects
// checkShardHeartbeatStatus.
int64_t FakeShardSyncer::lastHeartbeatTime() { return (int64_t)time(nullptr); }

std::string FakeShardSyncer::getNodeName() {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mNode;
}

std::string FakeShardSyncer::getHslotRange() {
    std::lock_guard<std::mutex> g(mFakeMutex);
    return mHslot;
}

}  // namespace testsupport
