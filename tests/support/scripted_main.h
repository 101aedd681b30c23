// A scripted main process for tests of a remote node: a client of a real hub that listens on the
// main process's hub channel and publishes as "Main" on the node's channel, speaking the hub
// transport's numbered delivery. What the node publishes is taken in sequence (serial 0, 1, 2 ...
// of the node's run; unnumbered ones at once), acknowledged and recorded; repeats are acknowledged
// again and dropped, so the node's resends never show twice. What the test publishes is numbered
// from 0 under this run's run id; restart() starts a new run, as a restarted main process would.
// Heartbeat events can be published once a second from a thread of its own.
//
// Threads: a reader thread receives; the test thread and the heartbeat thread publish (serialised
// on one mutex, so serials reach the hub in order). Accessors are thread-safe.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "tests/support/redis_server.h"
#include "tests/support/resp_client.h"

class SyncerConfig;

namespace testsupport {

class ScriptedMain {
public:
    // `mode` 'r' or 'p' and the database uid text name the channels, as the node's configuration
    // does: "Main:<mode>:<db>" here and "<node>:<mode>:<db>" there.
    ScriptedMain(RedisServer& hub, char mode, const std::string& dbUid, const std::string& node = "node1");
    ~ScriptedMain();
    ScriptedMain(const ScriptedMain&) = delete;
    ScriptedMain& operator=(const ScriptedMain&) = delete;

    // Subscribes to the main channel and starts the reader. False when the hub does not answer.
    bool start();
    // Waits until the node listens on its channel.
    bool waitForNode(std::chrono::milliseconds deadline);

    // Publishes `v` with the envelope of this run ("Channel" "Main", the next serial, the run id);
    // false unless one subscriber (the node) got it.
    bool publish(Json::Value v);
    // Publishes the text of serial `serial` of this run again, as an unacknowledged message is.
    bool resend(int64_t serial);
    // Publishes a text as it stands (unnumbered texts, "SIGTERM").
    bool publishText(const std::string& text);
    // A new run: a new run id, serials from 0, and the node's messages taken from serial 0 again.
    void restart();

    // "REMOTE_MAIN_HEARTBEAT_EVENT" once a second until stopHeartbeats(); lastHeartbeat() is the
    // time the last one was published.
    void startHeartbeats();
    void stopHeartbeats();
    std::chrono::steady_clock::time_point lastHeartbeat() const;

    // The node's messages taken so far (acknowledgements excluded), in order.
    std::vector<Json::Value> received() const;
    size_t count() const;
    // Waits for a message at position `from` or later that `match` accepts; its position in *at.
    bool waitFor(const std::function<bool(const Json::Value&)>& match, std::chrono::milliseconds deadline,
                 Json::Value* out = nullptr, size_t from = 0, size_t* at = nullptr);
    // ... a "Message" with this "Key" (and "ComponentKey" when not empty).
    bool waitForMessage(const std::string& key, const std::string& componentKey, std::chrono::milliseconds deadline,
                        Json::Value* out = nullptr, size_t from = 0, size_t* at = nullptr);
    // The "Message" objects with this "Key" and "ComponentKey" at position `from` or later.
    size_t countMessages(const std::string& key, const std::string& componentKey, size_t from = 0) const;

    // Objects to publish (the envelope is added by publish).
    static Json::Value created(const std::string& componentKey, const SyncerConfig& config, uint32_t shardIndex,
                               bool useSslCtx = false, bool isPeerReplication = false, bool isOnlySource = true,
                               bool fullSyncAllowedWhenPsync = true);
    static Json::Value notification(const std::string& componentKey, const std::string& key);
    static Json::Value message(const std::string& componentKey, const std::string& key);
    static Json::Value event(const std::string& eventKey, int code, const std::string& data);

    const std::string& mainChannel() const { return mMainChannel; }
    const std::string& nodeChannel() const { return mNodeChannel; }
private:
    void readLoop();
    void take(const std::string& text);
    void acknowledge(int64_t serial);

    RedisServer& mHub;
    const std::string mMainChannel;
    const std::string mNodeChannel;
    RespClient mSub;   // the reader's
    int mWakeFd = -1;  // the same socket, for the destructor to shut down
    std::thread mReader;

    std::mutex mPubMutex;  // serials and publishing
    int64_t mNextSerial = 0;
    int32_t mRunId;
    std::vector<std::string> mSent;  // this run's texts by serial

    mutable std::mutex mMutex;  // what follows
    std::condition_variable mChanged;
    std::vector<Json::Value> mReceived;
    int64_t mLastReceived = -1;

    std::thread mHeartbeats;
    std::atomic<bool> mHeartbeatsOn{false};
    std::atomic<int64_t> mLastHeartbeatNs{0};
    std::mutex mHbMutex;
    std::condition_variable mHbStop;
};

}  // namespace testsupport
