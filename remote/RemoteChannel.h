// One peer node as the process's RemoteCommunicator sees it: the numbering of what this process
// publishes to the peer, the store of those messages until the peer acknowledges them, the resend
// selection, and the sequence check of what the peer sends here (with the acknowledgements it
// earns).
//
// Numbered delivery: every message published to the peer gets the next serial (0, 1, 2 ... per run)
// and this run's run id, and stays stored until an acknowledgement covers it. Until the peer's
// first acknowledgement (always that of serial 0) only serial 0 goes out at once; the others wait
// for the resend tick. A received numbered message is handled only in sequence; a repeat is
// acknowledged again and dropped, one beyond the sequence is dropped unanswered (the peer resends).
//
// The store is bounded for the two periodic senders: at most one heartbeat event, and one state
// report ("Message" with Key "MSG_NONE") per component key, whose text a newer report replaces
// under the stored serial. Serials are kept 64-bit; before the numbering would pass the signed
// 32-bit range of the wire the channel starts again from 0 under a fresh run id, which the peer
// sees as a restart.
//
// Threads: the communicator's thread (the main thread) does everything; the exit event may come
// from any thread (PublishUnnumbered). All run state is guarded by mMutex; publishing and log
// lines happen outside it. Names and the publisher are fixed at construction.
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class IRemoteMessage;
class RemoteCommunicator;
class RemotePublish;

class RemoteChannel {
public:
    // `node` is the peer's node name, `name` its hub channel; `runId` numbers this run's messages.
    RemoteChannel(RemoteCommunicator& owner, std::string node, std::string name, RemotePublish* publisher,
                  int32_t runId);
    RemoteChannel(const RemoteChannel&) = delete;
    RemoteChannel& operator=(const RemoteChannel&) = delete;

    // Numbers, stores and (unless it waits for the first acknowledgement) publishes `msg`; takes
    // ownership.
    void Publish(IRemoteMessage* msg, bool blocking);
    // Publishes `msg` unnumbered (serial -1, handled at once by the peer) and does not store it,
    // whatever the acknowledgement state; takes ownership. Thread-safe.
    void PublishUnnumbered(IRemoteMessage* msg, bool blocking);

    // Run-id check of a received message: serial 0 of a run id other than the known one resets the
    // channel and returns true (the caller tells the components). The first run id heard is taken.
    bool CheckRunID(const IRemoteMessage& msg);
    // Whether a received message is to be handled. Processes acknowledgements, acknowledges what
    // it accepts or has seen before. A message not to be handled is destroyed here.
    bool ShouldHandle(IRemoteMessage* msg);

    struct Stored {
        int64_t serial;
        std::string text;
        bool heartbeat;         // a "REMOTE_MAIN_HEARTBEAT_EVENT"
        std::string reportKey;  // component key of a "MSG_NONE" report, else empty
    };
    // The resend tick's selection: the stored messages to publish again now (copies).
    std::vector<Stored> TakeResend();
    // Back to the start values; the store is dropped. The resend tick count is kept.
    void Reset();

    const std::string& Node() const { return mNode; }
    const std::string& Name() const { return mName; }

    // Views of the run state (thread-safe), for the communicator and for tests.
    std::vector<int64_t> StoredSerials() const;
    std::vector<Stored> StoredMessages() const;
    bool Acknowledged() const;
    int64_t LastReceived() const;
    int32_t PeerRunID() const;
    int32_t OwnRunID() const;
    // Sets the serial of the last numbered message (tests of the numbering's end).
    void ForceLastSent(int64_t serial);

private:
    void resetLocked();
    void sendAcknowledge(int32_t serial);

    RemoteCommunicator& mOwner;
    const std::string mNode;
    const std::string mName;
    RemotePublish* const mPublisher;

    mutable std::mutex mMutex;
    std::deque<Stored> mStore;  // ascending serials
    int64_t mWindow = 0;
    int64_t mLastSent = -1;
    int64_t mLastReceived = -1;
    bool mAcknowledged = false;
    int32_t mPeerRunID = -1;
    uint32_t mTicks = 0;
    int32_t mRunID;  // this run's id on this channel; fresh after the numbering restarts
};
