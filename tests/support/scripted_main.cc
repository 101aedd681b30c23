/*
 * Plays the main process's side of the hub protocol over Redis publish/subscribe. Incoming texts
 * travel from readLoop() on its own thread to take(), which sequences, records and acknowledges
 * them; the waiting methods scan that record under mMutex and wake on mChanged. Outgoing objects
 * get their envelope in publish() under mPubMutex and leave through mHub, not through the
 * subscribed connection. restart() resets the numbering in both directions but keeps the record,
 * so positions in it stay valid.
 */
#include "tests/support/scripted_main.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <utility>

#include "remote/RemoteSyncerJson.h"
#include "remote/hub_text.h"
#include "runtime/SyncerConfig.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {

int32_t freshRunId() {
    std::random_device rd;
    // The mask keeps 31 bits, so a run id is never negative and cannot equal the -1 that
    // acknowledgements carry.
    return (int32_t)(rd() & 0x7fffffffu);
}

std::string channelName(const std::string& node, char mode, const std::string& db) {
    return node + ":" + std::string(1, mode) + ":" + db;
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ScriptedMain::ScriptedMain(RedisServer& hub, char mode, const std::string& dbUid, const std::string& node)
    : mHub(hub),
      mMainChannel(channelName("Main", mode, dbUid)),
      mNodeChannel(channelName(node, mode, dbUid)),
      mRunId(freshRunId()) {}

// Heartbeats end first, as their thread publishes through the members. Shutting down the duplicate
// acts on the socket both descriptors share, so the reader's blocked read fails and readLoop()
// returns. Both threads must be joined before their std::thread members are destroyed, or the
// process would terminate.
ScriptedMain::~ScriptedMain() {
    stopHeartbeats();
    // Through a descriptor of its own: the reader's may be closed by the reader meanwhile.
    if (mWakeFd >= 0)
        ::shutdown(mWakeFd, SHUT_RDWR);  // wakes the reader
    if (mReader.joinable())
        mReader.join();
    if (mWakeFd >= 0)
        ::close(mWakeFd);
}

bool ScriptedMain::start() {
    if (!mHub.connect(&mSub))
        return false;
    // The confirmation is read here, before the thread exists, so mSub has one user at a time and
    // messages published after start() returns are not missed.
    RespReply r = mSub.command({"SUBSCRIBE", mMainChannel});
    if (r.type != RespReply::Type::Array)
        return false;
    // The reader waits for messages as long as the hub is there; the destructor wakes it.
    mSub.setTimeout(std::chrono::hours(1));
    mWakeFd = ::dup(mSub.fd());
    mReader = std::thread([this] { readLoop(); });
    return true;
}

bool ScriptedMain::waitForNode(std::chrono::milliseconds deadline) {
    // The namespace is spelled out because the member waitFor() would otherwise hide the free
    // function.
    return testsupport::waitFor(
        [&] {
            RespReply r = mHub.command({"PUBSUB", "NUMSUB", mNodeChannel});
            // The reply is the channel name followed by its subscriber count. Exactly one is
            // required, which is also what publishText() needs for success.
            return r.type == RespReply::Type::Array && r.elements.size() == 2 && r.elements[1].integer == 1;
        },
        deadline, std::chrono::milliseconds(20));
}

void ScriptedMain::readLoop() {
    for (;;) {
        RespReply r = mSub.readReply();
        if (r.isIoError())
            return;
        // A published message arrives as "message", channel, payload; replies of another shape are
        // passed over.
        if (r.type == RespReply::Type::Array && r.elements.size() == 3 && r.elements[0].is("message"))
            take(r.elements[2].str);
    }
}

// Keeps the node's messages in sequence. With mLastReceived at 4, serial 5 is recorded and
// acknowledged, 3 is only acknowledged, and 7 is dropped without an answer, since 5 has to come
// first. Serial -1 is recorded but not acknowledged. Acknowledgements are skipped at the top, so
// they are never themselves acknowledged.
void ScriptedMain::take(const std::string& text) {
    Json::Value v;
    if (!hub_text_parse(text, &v))
        return;
    const Json::Value& type = v["Type"];
    const Json::Value& serial = v["Serial"];
    if (!type.isString() || type.asString() == "Acknowledge" || !serial.isInt64())
        return;
    const int64_t s = serial.asInt64();
    bool ack = false;
    {
        std::lock_guard<std::mutex> g(mMutex);
        if (s == -1) {
            mReceived.push_back(v);
        } else if (s == mLastReceived + 1) {
            mLastReceived = s;
            mReceived.push_back(v);
            ack = true;
        } else if (s >= 0 && s <= mLastReceived) {
            ack = true;  // a resend of what was taken: acknowledged again
        }
    }
    mChanged.notify_all();
    // Sent after mMutex is released, because publishing waits for the hub's reply and would hold
    // up the accessors. The message is already recorded by then, so a node that sees the
    // acknowledgement can count on it having been taken.
    if (ack)
        acknowledge(s);
}

// Bypasses publish(), so an acknowledgement uses up no serial and is not kept for resend().
// "Serial" names the message being acknowledged.
void ScriptedMain::acknowledge(int64_t serial) {
    Json::Value a(Json::objectValue);
    a["Channel"] = "Main";
    a["Serial"] = (Json::Int64)serial;
    a["RunID"] = -1;
    a["Type"] = "Acknowledge";
    publishText(hub_text_write(a));
}

bool ScriptedMain::publish(Json::Value v) {
    std::lock_guard<std::mutex> g(mPubMutex);
    v["Channel"] = "Main";
    v["Serial"] = (Json::Int64)mNextSerial++;
    v["RunID"] = mRunId;
    // One text is stored per serial, which keeps the index in mSent equal to the serial. It stays
    // there even if publishing fails, so resend() can deliver it later.
    mSent.push_back(hub_text_write(v));
    return publishText(mSent.back());
}

// Repeats the stored text with its original serial and run id. After three publishes, 0 to 2 are
// accepted. The text is copied under the lock because a concurrent publish() may move the vector's
// contents and restart() clears it.
bool ScriptedMain::resend(int64_t serial) {
    std::string text;
    {
        std::lock_guard<std::mutex> g(mPubMutex);
        if (serial < 0 || serial >= (int64_t)mSent.size())
            return false;
        text = mSent[(size_t)serial];
    }
    return publishText(text);
}

bool ScriptedMain::publishText(const std::string& text) {
    RespReply r = mHub.command({"PUBLISH", mNodeChannel, text});
    // PUBLISH answers with the number of receivers: 0 means that nobody listens, and more than 1
    // also counts as failure.
    return r.type == RespReply::Type::Integer && r.integer == 1;
}

void ScriptedMain::restart() {
    {
        std::lock_guard<std::mutex> g(mPubMutex);
        mNextSerial = 0;
        mRunId = freshRunId();
        mSent.clear();
    }
    std::lock_guard<std::mutex> g(mMutex);
    // Without this reset, serial 0 of the node's messages would pass for a repeat and be
    // acknowledged but not recorded.
    mLastReceived = -1;
}

void ScriptedMain::startHeartbeats() {
    // A second call while the thread runs changes nothing; assigning over a joinable std::thread
    // would terminate the process.
    if (mHeartbeatsOn.exchange(true))
        return;
    mHeartbeats = std::thread([this] {
        // The lock is held except while waiting. stopHeartbeats() clears the flag under the same
        // mutex, so its notification cannot fall between the check and the wait.
        std::unique_lock<std::mutex> l(mHbMutex);
        while (mHeartbeatsOn.load()) {
            publish(event("REMOTE_MAIN_HEARTBEAT_EVENT", -1, ""));
            // Set whatever publish() returned. Until the first heartbeat, lastHeartbeat() gives
            // the clock's epoch.
            mLastHeartbeatNs.store(steadyNs());
            mHbStop.wait_for(l, std::chrono::seconds(1), [&] { return !mHeartbeatsOn.load(); });
        }
    });
}

void ScriptedMain::stopHeartbeats() {
    {
        std::lock_guard<std::mutex> g(mHbMutex);
        mHeartbeatsOn.store(false);
    }
    mHbStop.notify_all();
    if (mHeartbeats.joinable())
        mHeartbeats.join();
}

std::chrono::steady_clock::time_point ScriptedMain::lastHeartbeat() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mLastHeartbeatNs.load()));
}

std::vector<Json::Value> ScriptedMain::received() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mReceived;
}

size_t ScriptedMain::count() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mReceived.size();
}

// `match` runs with mMutex held, so it must not call received(), count() or another method that
// locks it. To look for the next match, pass the position from *at plus one as `from`.
bool ScriptedMain::waitFor(const std::function<bool(const Json::Value&)>& match, std::chrono::milliseconds deadline,
                           Json::Value* out, size_t from, size_t* at) {
    std::unique_lock<std::mutex> l(mMutex);
    // Kept between wake-ups, so each message is tested once. With `from` 2 and five messages
    // recorded, positions 2 to 4 are tested and the next wake-up resumes at 5.
    size_t next = from;
    auto found = [&] {
        for (; next < mReceived.size(); ++next) {
            if (match(mReceived[next])) {
                if (out != nullptr)
                    *out = mReceived[next];
                if (at != nullptr)
                    *at = next;
                return true;
            }
        }
        return false;
    };
    // The predicate runs before any waiting, so a message that is already recorded is found at
    // once.
    return mChanged.wait_for(l, deadline, found);
}

bool ScriptedMain::waitForMessage(const std::string& key, const std::string& componentKey,
                                  std::chrono::milliseconds deadline, Json::Value* out, size_t from, size_t* at) {
    return waitFor(
        [&](const Json::Value& v) {
            return v["Type"] == "Message" && v["Key"] == key &&
                   (componentKey.empty() || v["ComponentKey"] == componentKey);
        },
        deadline, out, from, at);
}

// The component key must match exactly here: an empty one is compared like any other, whereas
// waitForMessage() takes it as no restriction.
size_t ScriptedMain::countMessages(const std::string& key, const std::string& componentKey, size_t from) const {
    std::lock_guard<std::mutex> g(mMutex);
    size_t n = 0;
    for (size_t i = from; i < mReceived.size(); ++i) {
        const Json::Value& v = mReceived[i];
        if (v["Type"] == "Message" && v["Key"] == key && v["ComponentKey"] == componentKey)
            ++n;
    }
    return n;
}

Json::Value ScriptedMain::created(const std::string& componentKey, const SyncerConfig& config, uint32_t shardIndex,
                                  bool useSslCtx, bool isPeerReplication, bool isOnlySource,
                                  bool fullSyncAllowedWhenPsync) {
    // Starts from the neutral notification and overwrites the fields that describe the component;
    // the psync run id and offset keep their empty and zero values.
    Json::Value v = notification(componentKey, "COMPONENT_CREATED");
    Json::Value cfg(Json::objectValue);
    RemoteSyncerJson::ToJson(&config, cfg);
    v["Config"] = cfg;
    v["Uid"] = shardIndex;
    v["IsOnlySource"] = isOnlySource;
    v["IsFullSyncAllowedWhenPsync"] = fullSyncAllowedWhenPsync;
    v["UseSSLCtx"] = useSslCtx;
    v["IsPeerReplication"] = isPeerReplication;
    return v;
}

Json::Value ScriptedMain::notification(const std::string& componentKey, const std::string& key) {
    Json::Value v(Json::objectValue);
    v["Type"] = "Notification";
    v["ComponentKey"] = componentKey;
    v["Key"] = key;
    v["Config"] = Json::Value();
    v["Uid"] = 0;
    v["IsOnlySource"] = false;
    v["IsFullSyncAllowedWhenPsync"] = false;
    v["UseSSLCtx"] = false;
    v["IsPeerReplication"] = false;
    v["mPsync_run_id"] = "";
    v["mDst_repl_offset"] = 0;
    return v;
}

Json::Value ScriptedMain::message(const std::string& componentKey, const std::string& key) {
    Json::Value v(Json::objectValue);
    v["Type"] = "Message";
    v["ComponentKey"] = componentKey;
    v["Key"] = key;
    v["mAdditional_info"] = Json::Value();
    v["mReflectedState"] = Json::Value();
    v["mDetailedReportJSON"] = Json::Value();
    return v;
}

Json::Value ScriptedMain::event(const std::string& eventKey, int code, const std::string& data) {
    Json::Value v(Json::objectValue);
    v["Type"] = "EventMessage";
    v["mEventKey"] = eventKey;
    v["mCode"] = code;
    v["mData"] = data;
    return v;
}

}  // namespace testsupport
