// Hub transport against a real redis-server hub: the communicator under test runs on the test's
// event loop, and a scripted peer (a subscriber of the peer's hub channel plus PUBLISH commands of
// hand-made texts onto the communicator's channel) drives exact serial sequences. Covers the
// receiving sequence and its acknowledgements, held messages and acknowledgement processing, the
// resend selection, resets by a restarted peer (reset mode included), the serials' end, the bounded
// store, sender checks, two communicators across a hub restart, masking in log lines, "SIGTERM",
// and syncer_exit's exit event from a worker thread (death tests, also run under ThreadSanitizer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalCTX.h"
#include "hiredis-wrapper/hiredis-utils.h"
#include "remote/RemoteChannel.h"
#include "remote/RemoteCommunicator.h"
#include "remote/RemoteEventMessage.h"
#include "remote/RemoteLogMessage.h"
#include "remote/RemoteMessage.h"
#include "remote/RemotePublish.h"
#include "remote/RemoteSubscribe.h"
#include "remote/hub_text.h"
#include "runtime/syncer_exit.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_loop.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::RedisServer;

// Default component key of both text() and message(). A test that wants such a message received
// must subscribe a Component under this same key.
const char kComponentKey[] = "RemoteShardSyncer:1_0";

// The peer's side of the hub: what the communicator publishes on `channel`, recorded.
class RecordingSubscribe : public RemoteSubscribe {
public:
    using RemoteSubscribe::RemoteSubscribe;
    std::vector<Json::Value> texts;

protected:
    // A text that does not parse fails the test and is not recorded, since ASSERT_TRUE returns
    // from this method alone. The running test goes on and sees the missing entry in `texts`.
    void DeliverInstruction(const char* text) override {
        Json::Value v;
        ASSERT_TRUE(hub_text_parse(text, strlen(text), &v)) << text;
        texts.push_back(v);
    }
};

// Stands in for a receiving component and records what reaches it. Serials and senders are pushed
// in pairs, so entry i of one belongs to entry i of the other.
struct Component : IRemoteComponent {
    explicit Component(std::string k) : key(std::move(k)) {}
    std::string Key() const override { return key; }
    // The receiver owns the message: the fields are copied out before the delete, and nothing may
    // use `msg` afterwards.
    void Receive(IRemoteMessage* msg) override {
        serials.push_back(msg->Serial);
        senders.push_back(msg->Channel);
        delete msg;
    }
    // The result matters to the communicator. With true, the message that revealed the restart is
    // handled right after the reset; false from the main subscriber puts the communicator into
    // reset mode.
    bool HandleResetChannel(const std::string& node) override {
        resets.push_back(node);
        return resetResult;
    }
    std::string key;
    std::vector<int> serials;
    std::vector<std::string> senders;
    std::vector<std::string> resets;
    bool resetResult = true;
};

// Keeps just the key of each event. The event is passed by reference and is not deleted here,
// unlike the messages of Component.
struct Events : IRemoteEventHandler {
    void HandleRemoteEvent(RemoteEventMessage& ev) override { keys.push_back(ev.mEventKey); }
    std::vector<std::string> keys;
};

// Shared by all tests of the process, so a test that reads the count sets it to zero before it
// publishes "SIGTERM".
std::atomic<int> g_sigterms{0};
void countSigterm(int signo) {
    if (signo == SIGTERM) g_sigterms++;
}

// A hand-made text from `from`.
std::string text(const std::string& from, int64_t serial, int64_t runId, const std::string& type = "Message",
                 const std::string& key = kComponentKey) {
    Json::Value v(Json::objectValue);
    v["Channel"] = from;
    // The casts name the 64-bit type that Json::Value has a constructor for, so the call stays
    // unambiguous where int64_t is a different integer type.
    v["Serial"] = (Json::Int64)serial;
    v["RunID"] = (Json::Int64)runId;
    v["Type"] = type;
    // Acknowledgements, log messages and events are not addressed to a component, so the two keys
    // are left out for them.
    if (type == "Message") {
        v["ComponentKey"] = key;
        v["Key"] = "MSG_feeding";
    }
    return hub_text_write(v);
}
// The run id is -1, as in the communicator's own acknowledgements, so an acknowledgement says
// nothing about which run of the peer sent it.
std::string ack(const std::string& from, int serial) { return text(from, serial, -1, "Acknowledge"); }

// The tests hand the result to Send and do not delete it.
RemoteMessage* message(const std::string& key = kComponentKey, const std::string& name = "MSG_feeding") {
    return new RemoteMessage(key, name, nullptr, nullptr, Json::Value());
}

// Fixture with a real hub, one event loop and one thread for both sides. Nothing is received
// unless the loop runs, so every expectation about arrived texts comes after a runUntil. Tests
// speak for the peer through publish() and read the answers from the RecordingSubscribe that
// peer() returns.
class HubTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(hub.start());
        cfg = new GlobalConfig;
        cfg->config_path = dir.path();
        cfg->distribution = true;
        cfg->node = "Main";
        cfg->syncer_hub_port = hub.port();
        // The 7 becomes the last part of each channel name. peer() repeats it as "7", and the two
        // must agree or the scripted peer would listen on another channel.
        ccs_uid_init(&cfg->bdb_uid, 7);
        GlobalCTX::st_config = cfg;
    }
    // Peers and communicators go first, while the loop they run on and the configuration still
    // exist.
    void TearDown() override {
        peers.clear();
        comms.clear();
        GlobalCTX::st_config = nullptr;
        delete cfg;
    }

    // Makes a communicator for `node`, whatever cfg->node says, so that one process can hold
    // several. It returns once the hub counts its subscriber, because a PUBLISH before that would
    // reach nobody and be lost.
    RemoteCommunicator& communicator(const std::string& node, bool timer = false) {
        RemoteCommunicatorParams p = RemoteCommunicatorParams::FromConfig(cfg);
        p.node = node;
        // Without the timer nothing is resent behind the test's back; the test calls Tick itself
        // and can count the exact texts of each one.
        p.timer = timer;
        p.onSigterm = countSigterm;
        // Held by pointer, so the returned reference stays valid when a later call grows the
        // vector.
        comms.push_back(std::make_unique<RemoteCommunicator>(p));
        RemoteCommunicator& c = *comms.back();
        c.Initialize(loop.base(), &events);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(loop.runUntil([&] { return ready(*c.Publisher()) && ready(*c.SubscriberConnection()) &&
                                              subscribers(c.OwnChannel()) == 1; }));
        EXPECT_TRUE(c.Publisher()->hasSyncConnection());
        return c;
    }
    // The scripted peer `node`: records what is published to it.
    RecordingSubscribe& peer(const std::string& node) {
        // Built by the same function that names real channels: "node2" gives "node2:r:7", where
        // the communicator publishes for that node.
        std::string channel = remote_channel_name(node, 'r', "7");
        // Node and port are passed explicitly, since cfg->node is "Main" and not the name of the
        // peer.
        peers.push_back(std::make_unique<RecordingSubscribe>(nullptr, channel, loop.base(), node, hub.port()));
        EXPECT_TRUE(loop.runUntil([&] { return ready(*peers.back()) && subscribers(channel) == 1; }));
        return *peers.back();
    }
    void publish(const std::string& channel, const std::string& t) {
        // The reply to PUBLISH is the number of receivers. Exactly 1 shows that the text went to
        // the one subscriber; 0 would mean that it was lost. The call waits for the reply, so
        // successive calls reach the channel in the order written.
        ASSERT_EQ(hub.command({"PUBLISH", channel, t}).integer, 1) << t;
    }
    static bool ready(const RemoteAsyncUser& u) {
        return u.wrapper() != nullptr && u.wrapper()->getState() == AW_READY;
    }
    long long subscribers(const std::string& channel) {
        // NUMSUB answers with the channel name and its count. Any other shape gives -1, which no
        // wait for 1 takes for success.
        testsupport::RespReply r = hub.command({"PUBSUB", "NUMSUB", channel});
        return r.elements.size() == 2 ? r.elements[1].integer : -1;
    }
    // The serials of the texts of `type` that `p` received.
    static std::vector<int> serials(const RecordingSubscribe& p, const std::string& type) {
        std::vector<int> out;
        for (const Json::Value& v : p.texts)
            if (v["Type"].asString() == type) out.push_back(v["Serial"].asInt());
        return out;
    }
    static size_t count(const RecordingSubscribe& p, const std::string& type) { return serials(p, type).size(); }
    // Waits for at least `n`, counted from the start of the test because `texts` is not cleared
    // between steps. Tests that need the exact texts compare serials() afterwards.
    bool waitCount(const RecordingSubscribe& p, const std::string& type, size_t n) {
        return loop.runUntil([&] { return count(p, type) >= n; });
    }
    // Sends an unnumbered message for `c` through `channel` and waits until `c` has it: everything
    // published before it has been received.
    void barrier(const std::string& channel, const std::string& from, Component& c) {
        // Relies on the hub delivering one channel's messages in publish order. It proves what the
        // communicator has received, not that its answers have reached the peer, so tests wait for
        // acknowledgements separately.
        size_t n = c.serials.size();
        // Serial -1 stands outside the sequence: it is handed to the component without an
        // acknowledgement, and its run id 1 does not count as a restart even where the channel
        // knows the peer as run 77.
        publish(channel, text(from, -1, 1, "Message", c.key));
        ASSERT_TRUE(loop.runUntil([&] { return c.serials.size() > n; }));
        // Takes the marker out again, so that the component's lists hold just what the test itself
        // sent.
        c.serials.pop_back();
        c.senders.pop_back();
    }

    testsupport::TempDir dir;
    RedisServer hub;
    GlobalConfig* cfg = nullptr;
    // The loop and the event handler are declared before the peers and communicators that use
    // them. Members are destroyed in reverse order, so both outlive their users.
    testsupport::EventLoop loop;
    Events events;
    std::vector<std::unique_ptr<RecordingSubscribe>> peers;
    std::vector<std::unique_ptr<RemoteCommunicator>> comms;
};

TEST(HubTransportNames, ChannelNamesAndRunIds) {
    GlobalConfig cfg;
    cfg.node = "node2";
    ccs_uid_init(&cfg.bdb_uid, 7);
    RemoteCommunicatorParams p = RemoteCommunicatorParams::FromConfig(&cfg);
    EXPECT_EQ(remote_channel_name(p.node, p.mode, p.dbUid), "node2:r:7");
    // Peer replication changes the middle part of the name from 'r' to 'p'. The node name of 300
    // characters checks that long names are not cut.
    cfg.peerReplication = true;
    cfg.node = std::string(300, 'n');
    p = RemoteCommunicatorParams::FromConfig(&cfg);
    EXPECT_EQ(remote_channel_name(p.node, p.mode, p.dbUid), std::string(300, 'n') + ":p:7");
    // Two runs in one second are told apart.
    RemoteCommunicator a(p), b(p);
    // A run id must not be negative, because -1 is what acknowledgements carry in that field.
    EXPECT_GE(a.RunID(), 0);
    EXPECT_GE(b.RunID(), 0);
    EXPECT_NE(a.RunID(), b.RunID());
}

TEST_F(HubTransport, ReceivedSerialsAreHandledInSequenceAndRepeatsAcknowledgedAgain) {
    CapturedLog log;
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");
    // 0 and 1 in sequence, 1 again, 3 beyond it, 0 again of the same run (its ack was lost), 2.
    for (int s : {0, 1, 1, 3, 0, 2}) publish(c.OwnChannel(), text("node2", s, 77));
    // Six texts bring five acknowledgements: serial 3 came while 2 was expected, so it is neither
    // acknowledged nor handled and the peer has to send it again.
    ASSERT_TRUE(loop.runUntil([&] { return comp.serials.size() == 3 && count(p, "Acknowledge") == 5; }));
    // Shows that the arrival of 2 does not bring the earlier 3 back: a text beyond the sequence is
    // dropped, not kept for later.
    barrier(c.OwnChannel(), "node2", comp);
    EXPECT_EQ(comp.serials, (std::vector<int>{0, 1, 2}));
    // The repeats of 1 and 0 are acknowledged again although they are not handled again. Without
    // that, a peer whose acknowledgement was lost would resend them forever.
    EXPECT_EQ(serials(p, "Acknowledge"), (std::vector<int>{0, 1, 1, 0, 2}));
    for (const Json::Value& a : p.texts) {
        EXPECT_EQ(a["Channel"].asString(), "Main");
        EXPECT_EQ(a["RunID"].asInt(), -1);
    }
    EXPECT_EQ(log.count("channel node2:r:7 message 3 not acknowledged"), 1u);
    EXPECT_EQ(log.count("channel node2:r:7 message 3 not handled"), 1u);
    EXPECT_EQ(log.count("channel node2:r:7 message 1 not handled"), 1u);
    EXPECT_EQ(log.count("channel node2:r:7 message 0 not handled"), 1u);
    // The barrier's run id 1 has not replaced the 77 of the numbered texts.
    EXPECT_EQ(c.FindChannel("node2")->PeerRunID(), 77);
    EXPECT_TRUE(comp.resets.empty());
}

TEST_F(HubTransport, HeldMessagesAndAcknowledgements) {
    CapturedLog log;
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");

    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));
    EXPECT_EQ(p.texts[0]["Serial"].asInt(), 0);
    EXPECT_EQ(p.texts[0]["RunID"].asInt(), c.RunID());
    EXPECT_EQ(p.texts[0]["Channel"].asString(), "Main");
    // Before the first acknowledgement serial 1 waits for the tick.
    c.Send(message(), "node2");
    EXPECT_TRUE(log.contains("RemoteChannel::Publish - Waiting for initial acknowledge. Message 1 not sent"));
    RemoteChannel* ch = c.FindChannel("node2");
    // Two messages are pending, so the tick sends both: 0 for the second time and 1 for the first,
    // which gives the peer 0, 0, 1.
    c.Tick();
    ASSERT_TRUE(waitCount(p, "Message", 3));
    EXPECT_EQ(serials(p, "Message"), (std::vector<int>{0, 0, 1}));
    EXPECT_TRUE(log.contains("RemoteCommunicator resend - 2 msgs (0-1) for channel node2:r:7 "));

    // An acknowledgement other than of 0 before any is ignored; that of 0 is processed.
    publish(c.OwnChannel(), ack("node2", 3));
    // An ignored acknowledgement leaves nothing to wait for, so the barrier is what shows that it
    // was already processed when the store is checked.
    barrier(c.OwnChannel(), "node2", comp);
    EXPECT_EQ(ch->StoredSerials(), (std::vector<int64_t>{0, 1}));
    EXPECT_FALSE(ch->Acknowledged());
    publish(c.OwnChannel(), ack("node2", 0));
    barrier(c.OwnChannel(), "node2", comp);
    EXPECT_EQ(ch->StoredSerials(), (std::vector<int64_t>{1}));
    EXPECT_TRUE(ch->Acknowledged());
    // Now everything goes out at once; an acknowledgement of 5 removes up to 5.
    for (int i = 2; i <= 7; ++i) c.Send(message(), "node2");
    // Three texts were there before; serials 2 to 7 add six without any tick.
    ASSERT_TRUE(waitCount(p, "Message", 9));
    publish(c.OwnChannel(), ack("node2", 5));
    barrier(c.OwnChannel(), "node2", comp);
    // Acknowledgements are cumulative: 5 clears 1 to 5 in one step and leaves 6 and 7.
    EXPECT_EQ(ch->StoredSerials(), (std::vector<int64_t>{6, 7}));
    // Acknowledgements are neither logged nor stored as received messages.
    EXPECT_FALSE(log.contains("\"Type\":\"Acknowledge\""));
    // Neither the acknowledgements nor the unnumbered barrier texts move the receiving sequence,
    // which still waits for serial 0.
    EXPECT_EQ(ch->LastReceived(), -1);
}

TEST_F(HubTransport, ResendSelection) {
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");
    // Calls TakeResend directly, each call counting as one tick, so the selection is seen without
    // publishing anything. A tick that selects nothing is written as {0, -1}.
    auto ticks = [](RemoteChannel& ch, int n) {
        std::vector<std::pair<size_t, int64_t>> out;  // count and first serial of each tick
        for (int i = 0; i < n; ++i) {
            std::vector<RemoteChannel::Stored> s = ch.TakeResend();
            out.emplace_back(s.size(), s.empty() ? -1 : s.front().serial);
        }
        return out;
    };
    using Ticks = std::vector<std::pair<size_t, int64_t>>;

    // An acknowledged channel.
    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));
    publish(c.OwnChannel(), ack("node2", 0));
    barrier(c.OwnChannel(), "node2", comp);
    RemoteChannel& ch = *c.FindChannel("node2");
    ASSERT_TRUE(ch.Acknowledged());
    // Five pending: all of them every tick.
    for (int i = 0; i < 5; ++i) c.Send(message(), "node2");
    // Twelve ticks include a tenth one, and it makes no difference here: serials 1 to 5 are
    // selected each time.
    EXPECT_EQ(ticks(ch, 12), Ticks(12, {5, 1}));
    publish(c.OwnChannel(), ack("node2", 5));
    barrier(c.OwnChannel(), "node2", comp);
    ASSERT_TRUE(ch.StoredSerials().empty());
    ticks(ch, 1);  // the window follows the empty store

    // Fifteen pending: what was pending at the previous tick, every tick; all on the tenth.
    for (int i = 0; i < 15; ++i) c.Send(message(), "node2");  // 6..20
    // The first of these ticks selects nothing although fifteen are pending, because the previous
    // tick saw an empty store. The second selects all fifteen, 6 to 20.
    Ticks got = ticks(ch, 2);
    for (int i = 0; i < 3; ++i) c.Send(message(), "node2");  // 21..23
    // Serials 21 to 23 are left out of the first of these six ticks, which still takes 15, and
    // join from the next one on as 18.
    Ticks more = ticks(ch, 6);
    got.insert(got.end(), more.begin(), more.end());
    for (int i = 0; i < 2; ++i) c.Send(message(), "node2");  // 24, 25
    // The ninth tick still takes the 18 pending at the eighth; 24 and 25 come in at the tenth,
    // which takes all 20.
    more = ticks(ch, 2);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, (Ticks{{0, -1}, {15, 6}, {15, 6}, {18, 6}, {18, 6}, {18, 6}, {18, 6}, {18, 6}, {18, 6}, {20, 6}}));
    // An acknowledgement lowers the window by what it removed.
    publish(c.OwnChannel(), ack("node2", 10));
    barrier(c.OwnChannel(), "node2", comp);
    c.Send(message(), "node2");  // 26
    // The acknowledgement removed five, 6 to 10, so the window falls from 20 to 15 and covers 11
    // to 25. Serial 26 waits one tick, then sixteen go.
    EXPECT_EQ(ticks(ch, 2), (Ticks{{15, 11}, {16, 11}}));

    // Before the first acknowledgement only the oldest, all on the tenth tick; with nine or fewer
    // pending all of them.
    for (int i = 0; i < 15; ++i) c.Send(message(), "node3");
    RemoteChannel& fresh = *c.FindChannel("node3");
    // Nine ticks with serial 0 alone, the tenth with all fifteen, then serial 0 alone again.
    Ticks expect(9, {1, 0});
    expect.push_back({15, 0});
    expect.push_back({1, 0});
    EXPECT_EQ(ticks(fresh, 11), expect);
    for (int i = 0; i < 4; ++i) c.Send(message(), "node4");
    EXPECT_EQ(ticks(*c.FindChannel("node4"), 3), Ticks(3, {4, 0}));
}

TEST_F(HubTransport, RestartedPeerResetsTheChannel) {
    CapturedLog log;
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");
    publish(c.OwnChannel(), text("node2", 0, 77));
    publish(c.OwnChannel(), text("node2", 1, 77));
    c.Send(message(), "node2");
    c.Send(message(), "node2");
    c.Send(message(), "node2");
    RemoteChannel* ch = c.FindChannel("node2");
    ASSERT_TRUE(loop.runUntil([&] { return comp.serials.size() == 2; }));
    // All three are held, though just serial 0 went out: 1 and 2 wait for the first
    // acknowledgement.
    EXPECT_EQ(ch->StoredSerials(), (std::vector<int64_t>{0, 1, 2}));

    // The peer restarted: its serial 0 comes under a new run id.
    publish(c.OwnChannel(), text("node2", 0, 88));
    // The third entry is the new run's serial 0, handled after the reset. Under run 77 the same
    // serial would have been a repeat.
    ASSERT_TRUE(loop.runUntil([&] { return comp.serials.size() == 3; }));
    EXPECT_EQ(comp.resets, (std::vector<std::string>{"node2"}));
    EXPECT_TRUE(log.contains("*** Resetting channel 'node2'"));
    // The held messages were numbered for the peer's previous run, so the reset discards them
    // instead of sending them to the new one.
    EXPECT_TRUE(ch->StoredSerials().empty());
    EXPECT_EQ(ch->PeerRunID(), 88);
    EXPECT_EQ(ch->LastReceived(), 0);
    size_t before = count(p, "Message");
    // The channel's own numbering has started again too. As the first message after the reset,
    // this one goes out at once as serial 0.
    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", before + 1));
    EXPECT_EQ(serials(p, "Message").back(), 0);
}

TEST_F(HubTransport, MainSubscriberStartsResetModeUntilItEnds) {
    RemoteCommunicator& c = communicator("node2");
    Component main(REMOTE_MAIN_SUBSCRIBER_KEY), comp(kComponentKey);
    // This result is what starts reset mode. The other component is still told of the reset and
    // its true does not prevent the mode.
    main.resetResult = false;
    c.Subscribe(main);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("Main");
    publish(c.OwnChannel(), text("Main", 0, 77));
    publish(c.OwnChannel(), text("Main", 0, 88));  // restarted: teardown begins, this one dropped
    ASSERT_TRUE(loop.runUntil([&] { return c.ResetMode(); }));
    EXPECT_EQ(main.resets, (std::vector<std::string>{"Main"}));
    EXPECT_EQ(comp.resets, (std::vector<std::string>{"Main"}));
    publish(c.OwnChannel(), text("Main", 1, 88));
    // Unnumbered texts are dropped in reset mode as well, so barrier() would wait in vain here.
    publish(c.OwnChannel(), text("Main", -1, 88));
    // "SIGTERM" is taken even in reset mode: once it is, the two before it were dropped.
    g_sigterms = 0;
    publish(c.OwnChannel(), "SIGTERM");
    ASSERT_TRUE(loop.runUntil([&] { return g_sigterms.load() == 1; }));
    // The one entry is serial 0 of run 77; nothing of run 88 got through.
    EXPECT_EQ(comp.serials.size(), 1u);
    c.EndResetMode();
    publish(c.OwnChannel(), text("Main", 0, 88));
    // Two acknowledgements in all, one for run 77 and one for the repeated 0 of run 88. The text
    // that started the teardown got none, so a real peer would keep it and send it again, as done
    // here by hand.
    ASSERT_TRUE(loop.runUntil([&] { return comp.serials.size() == 2 && count(p, "Acknowledge") == 2; }));
    barrier(c.OwnChannel(), "Main", comp);
    EXPECT_EQ(comp.serials, (std::vector<int>{0, 0}));
    EXPECT_EQ(serials(p, "Acknowledge"), (std::vector<int>{0, 0}));
    // The texts carry the other component's key, so the main subscriber gets none of them.
    EXPECT_TRUE(main.serials.empty());
}

TEST_F(HubTransport, LostFirstAcknowledgementIsRepairedAtTheNextTick) {
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");
    c.Send(message(), "node2");
    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));  // its acknowledgement is lost
    c.Tick();
    // One text from the first Send and two from the tick.
    ASSERT_TRUE(waitCount(p, "Message", 3));
    // The peer acknowledges serial 0 again (a repeat of its run) and then 1.
    publish(c.OwnChannel(), ack("node2", 0));
    publish(c.OwnChannel(), ack("node2", 1));
    barrier(c.OwnChannel(), "node2", comp);
    EXPECT_TRUE(c.FindChannel("node2")->StoredSerials().empty());

    // The other way: the peer lost this side's acknowledgement of its 0 and ignored that of 1
    // (none of 0 before it); its tick sends both again and both are acknowledged again, but
    // handled once.
    publish(c.OwnChannel(), text("node2", 0, 5));
    publish(c.OwnChannel(), text("node2", 1, 5));
    publish(c.OwnChannel(), text("node2", 0, 5));
    publish(c.OwnChannel(), text("node2", 1, 5));
    // Four texts give four acknowledgements; the repeats differ from the first pair just in not
    // being handled.
    ASSERT_TRUE(loop.runUntil([&] { return count(p, "Acknowledge") == 4; }));
    barrier(c.OwnChannel(), "node2", comp);
    EXPECT_EQ(serials(p, "Acknowledge"), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(comp.serials, (std::vector<int>{0, 1}));
}

TEST_F(HubTransport, SilentPeerKeepsOneHeartbeatAndOneReportPerComponent) {
    RemoteCommunicator& c = communicator("Main");
    RecordingSubscribe& p = peer("node2");
    // The peer acknowledges nothing, so without replacement 1800 messages would be held after 600
    // rounds.
    for (int i = 0; i < 600; ++i) {
        auto* a = message("RemoteShardSyncer:1_0", "MSG_NONE");
        // The changing number tells later which of the 600 reports was kept.
        a->mDetailedReportJSON["tick"] = i;
        c.Send(a, "node2");
        auto* b = message("RemoteShardSyncer:1_1", "MSG_NONE");
        b->mDetailedReportJSON["tick"] = i;
        c.Send(b, "node2");
        c.PublishEvent(REMOTE_MAIN_HEARTBEAT_EVENT, -1, "", false);
        c.Tick();
    }
    std::vector<RemoteChannel::Stored> stored = c.FindChannel("node2")->StoredMessages();
    ASSERT_EQ(stored.size(), 3u);
    // A newer report takes the place and the serial of the held one. The serials stay 0, 1, 2
    // without gaps, which the receiver needs, since it drops everything beyond the next expected
    // serial.
    EXPECT_EQ(stored[0].serial, 0);
    EXPECT_EQ(stored[1].serial, 1);
    EXPECT_EQ(stored[2].serial, 2);
    EXPECT_TRUE(stored[2].heartbeat);
    for (int i = 0; i < 2; ++i) {
        Json::Value v;
        // The stored text itself was rewritten: it has the last round's report under the serial of
        // the first.
        ASSERT_TRUE(hub_text_parse(stored[i].text, &v));
        EXPECT_EQ(v["mDetailedReportJSON"]["tick"].asInt(), 599);
        EXPECT_EQ(v["Serial"].asInt(), i);
    }
    EXPECT_TRUE(waitCount(p, "EventMessage", 1));
}

TEST_F(HubTransport, SerialsStartAgainUnderAFreshRunIdBeforeTheyPassTheWire) {
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");
    // Moves the receiving side to serial 0, so that the final check of LastReceived can tell
    // whether the reset covered it.
    publish(c.OwnChannel(), text("node2", 0, 77));
    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));
    RemoteChannel& ch = *c.FindChannel("node2");
    // Skips about two billion sends: the next serial is INT32_MAX, the largest that fits the
    // 32-bit field.
    ch.ForceLastSent(INT32_MAX - 1);
    // Clears the pending serial 0 and makes the channel acknowledged, so the next two messages go
    // out at once without a tick.
    publish(c.OwnChannel(), ack("node2", 0));
    barrier(c.OwnChannel(), "node2", comp);
    c.Send(message(), "node2");  // INT32_MAX, the last serial of the wire
    ASSERT_TRUE(waitCount(p, "Message", 2));
    EXPECT_EQ(p.texts.back()["Serial"].asInt(), INT32_MAX);
    EXPECT_TRUE(comp.resets.empty());
    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 3));
    const Json::Value& last = p.texts.back();
    EXPECT_EQ(last["Serial"].asInt(), 0);
    // The restarted numbering comes under a run id of its own. With the old one, the peer would
    // take this serial 0 for a repeat and not handle it.
    EXPECT_EQ(last["RunID"].asInt(), ch.OwnRunID());
    EXPECT_NE(ch.OwnRunID(), c.RunID());
    EXPECT_GE(ch.OwnRunID(), 0);
    EXPECT_EQ(comp.resets, (std::vector<std::string>{"node2"}));
    // The message with INT32_MAX was still unacknowledged and is discarded by the reset; just the
    // new serial 0 is held.
    EXPECT_EQ(ch.StoredSerials(), (std::vector<int64_t>{0}));
    EXPECT_EQ(ch.LastReceived(), -1);
}

TEST_F(HubTransport, SendersThatMayNotTalkAreDropped) {
    CapturedLog log;
    RemoteCommunicator& c = communicator("node2");
    // No component here is called "x", so the main subscriber receives these messages. Where
    // another component has the key, that one gets them instead.
    Component main(REMOTE_MAIN_SUBSCRIBER_KEY);
    c.Subscribe(main);
    RecordingSubscribe& p = peer("Main");
    publish(c.OwnChannel(), text("Main", 0, 77, "Message", "x"));
    // Another node, no sender, the own name, an acknowledgement from a node without a channel.
    publish(c.OwnChannel(), text("node7", 0, 99, "Message", "x"));
    publish(c.OwnChannel(), text("", 0, 99, "Message", "x"));
    publish(c.OwnChannel(), text("node2", 0, 99, "Message", "x"));
    publish(c.OwnChannel(), ack("node9", 0));
    // Comes last on purpose: texts arrive in order, so its arrival shows that the four before it
    // have been looked at and dropped.
    publish(c.OwnChannel(), text("Main", 1, 77, "Message", "x"));
    ASSERT_TRUE(loop.runUntil([&] { return main.serials.size() == 2 && count(p, "Acknowledge") == 2; }));
    EXPECT_EQ(main.serials, (std::vector<int>{0, 1}));
    EXPECT_EQ(main.senders, (std::vector<std::string>{"Main", "Main"}));
    EXPECT_TRUE(main.resets.empty());
    // The sender is checked before a channel is made, so dropped texts leave no channel behind.
    EXPECT_EQ(c.FindChannel("node7"), nullptr);
    EXPECT_EQ(c.FindChannel("node9"), nullptr);
    EXPECT_EQ(c.FindChannel(""), nullptr);
    EXPECT_EQ(c.FindChannel("Main")->PeerRunID(), 77);
    EXPECT_TRUE(log.contains("dropped a Message from node7: this node takes only Main"));
    EXPECT_TRUE(log.contains("dropped a Message with sender '' on node2:r:7"));
    EXPECT_EQ(serials(p, "Acknowledge"), (std::vector<int>{0, 1}));
}

TEST_F(HubTransport, MainTakesAnyNodeButAcknowledgementsMakeNoChannel) {
    CapturedLog log;
    RemoteCommunicator& m = communicator("Main");
    publish(m.OwnChannel(), ack("node5", 0));
    publish(m.OwnChannel(), text("node6", 0, 5, "LogMessage"));
    // The channel of node6 is made by the later text, so once it exists the acknowledgement from
    // node5 has been processed too.
    ASSERT_TRUE(loop.runUntil([&] { return m.FindChannel("node6") != nullptr; }));
    EXPECT_EQ(m.FindChannel("node5"), nullptr);
    EXPECT_TRUE(log.contains("dropped an acknowledgement from node5, which has no channel"));
}

TEST_F(HubTransport, DispatchEventsLogsMaskingAndSigterm) {
    CapturedLog log;
    RemoteCommunicator& c = communicator("Main");
    Component comp(kComponentKey);
    c.Subscribe(comp);
    RecordingSubscribe& p = peer("node2");
    g_sigterms = 0;
    publish(c.OwnChannel(), "SIGTERM");
    Json::Value ev(Json::objectValue);
    ev["Channel"] = "node2";
    // Serials 0, 1 and 2 under run id 4 keep this event, the log message and the unclaimed message
    // in sequence; a gap would have them dropped before they are dispatched.
    ev["Serial"] = 0;
    ev["RunID"] = 4;
    ev["Type"] = "EventMessage";
    ev["mEventKey"] = REMOTE_SIGNAL_EVENT;
    ev["mCode"] = 1;
    ev["mData"] = "node2 Shell delegating SIGHUP";
    // Added to check that a password in a received text is masked in the log line.
    ev["psw"] = "s3cret-in";
    publish(c.OwnChannel(), hub_text_write(ev));
    Json::Value lg(Json::objectValue);
    lg["Channel"] = "node2";
    lg["Serial"] = 1;
    lg["RunID"] = 4;
    lg["Type"] = "LogMessage";
    // Printf directives in a remote text must reach the log as they are, not be taken as a format.
    lg["mMessage"] = "remote says %s %n";
    publish(c.OwnChannel(), hub_text_write(lg));
    publish(c.OwnChannel(), text("node2", 2, 4, "Message", "RemoteShardSyncer:9_9"));  // nobody's
    publish(c.OwnChannel(), "{not json");
    barrier(c.OwnChannel(), "node2", comp);
    EXPECT_EQ(g_sigterms.load(), 1);
    EXPECT_EQ(events.keys, (std::vector<std::string>{REMOTE_SIGNAL_EVENT}));
    EXPECT_TRUE(log.contains("Received Event - node2 REMOTE_SIGNAL_EVENT 1 'node2 Shell delegating SIGHUP'"));
    EXPECT_TRUE(log.contains("remote says %s %n"));
    EXPECT_TRUE(log.contains("No component named RemoteShardSyncer:9_9"));
    EXPECT_TRUE(log.contains("Error - received unknown  instruction type"));
    EXPECT_TRUE(log.contains("RemoteCommunicator::Receive - "));
    EXPECT_FALSE(log.contains("s3cret-in"));

    auto* m = message();
    m->mDetailedReportJSON["psw"] = "s3cret-out";
    c.Send(m, "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));
    // Masking changes the log line, not the text that is sent: the peer needs the real value.
    EXPECT_EQ(p.texts.back()["mDetailedReportJSON"]["psw"].asString(), "s3cret-out");  // the hub gets it
    EXPECT_TRUE(log.contains("RemoteChannel::Publish - PUBLISH  node2:r:7 '"));
    EXPECT_FALSE(log.contains("s3cret-out"));
    EXPECT_TRUE(log.contains("\"psw\":\"" SECRET_MASK "\""));

    // Reports go without the PUBLISH line, events with it.
    publish(c.OwnChannel(), ack("node2", 0));
    barrier(c.OwnChannel(), "node2", comp);
    c.Send(message(kComponentKey, "MSG_NONE"), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 2));
    // Still the one line of the first message, although the report has reached the peer.
    EXPECT_EQ(log.count("PUBLISH  node2:r:7"), 1u);
    c.PublishEvent(REMOTE_MAIN_HEARTBEAT_EVENT, -1, "", false);
    ASSERT_TRUE(waitCount(p, "EventMessage", 1));
    EXPECT_EQ(log.count("PUBLISH  node2:r:7"), 2u);
}

TEST_F(HubTransport, TwoCommunicatorsAcrossAHubRestart) {
    // Both run with their timers, since reconnecting and resending after the restart have to
    // happen without help from the test.
    RemoteCommunicator& a = communicator("Main", true);
    RemoteCommunicator& b = communicator("node2", true);
    Component onA(kComponentKey), onB(kComponentKey);
    a.Subscribe(onA);
    b.Subscribe(onB);
    for (int i = 0; i < 10; ++i) {
        a.Send(message(), "node2");
        b.Send(message(), "Main");
    }
    ASSERT_TRUE(loop.runUntil([&] { return onA.serials.size() == 10 && onB.serials.size() == 10; }, 30s));
    hub.stop();
    // Sent while no hub is there: these ten stay in each store as serials 10 to 19 until the
    // connections are back.
    for (int i = 0; i < 10; ++i) {
        a.Send(message(), "node2");
        b.Send(message(), "Main");
    }
    ASSERT_TRUE(hub.start());
    ASSERT_TRUE(loop.runUntil([&] { return onA.serials.size() >= 20 && onB.serials.size() >= 20; }, 60s));
    // Handling and acknowledging are separate steps: the stores empty when the acknowledgements
    // have come back as well.
    ASSERT_TRUE(loop.runUntil([&] {
        return a.FindChannel("node2")->StoredSerials().empty() && b.FindChannel("Main")->StoredSerials().empty();
    }, 30s));
    std::vector<int> expect;
    for (int i = 0; i < 20; ++i) expect.push_back(i);
    // Exact equality shows that nothing was lost, reordered or handled twice, however often the
    // ticks resent it.
    EXPECT_EQ(onA.serials, expect);
    EXPECT_EQ(onB.serials, expect);
    // Both run ids survive a hub restart, so neither side takes it for a restarted peer.
    EXPECT_TRUE(onA.resets.empty());
    EXPECT_TRUE(onB.resets.empty());
}

// syncer_exit in a forked child of the test (its hub connections are the parent's copies; the
// parent's loop does not run meanwhile), from a worker thread while the main thread adds channels.
class HubTransportExit : public HubTransport {
protected:
    // Whatever the child published reached the peer before this text does.
    void probe(RecordingSubscribe& p) {
        // The test calls this after the child has ended, so the hub already has the child's texts
        // and this one comes behind them.
        publish(p.channel(), text("probe", -1, 1, "LogMessage"));
        ASSERT_TRUE(waitCount(p, "LogMessage", 1));
    }
};

TEST_F(HubTransportExit, ExitEventReachesEveryPeerUnnumbered) {
    RemoteCommunicator& c = communicator("Main");
    RecordingSubscribe& p = peer("node2");
    for (int i = 0; i < 20; ++i) c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));
    // Nineteen of the twenty wait for the first acknowledgement. The exit event must not queue
    // behind them.
    ASSERT_EQ(c.FindChannel("node2")->StoredSerials().size(), 20u);
    // The "fast" style forks without starting the program again, so the child keeps the
    // communicator and channels set up above.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The loop has no end of its own: the worker's exit ends the process while the main thread is
    // adding channels node100 to node149. The second matcher reads the child's error output, so a
    // reported data race fails the test even if the exit code is 3.
    EXPECT_EXIT(
        {
            std::thread worker([] { syncer_exit(3, "x"); });
            for (int i = 0;; ++i) c.Send(new RemoteLogMessage("m"), "node" + std::to_string(100 + i % 50));
        },
        ::testing::ExitedWithCode(3), ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
    ASSERT_TRUE(waitCount(p, "EventMessage", 1));
    // Without this wait, a second exit event could still be on its way when the events are
    // counted.
    probe(p);
    std::vector<Json::Value> exits;
    for (const Json::Value& v : p.texts)
        if (v["Type"].asString() == "EventMessage") exits.push_back(v);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["mEventKey"].asString(), REMOTE_EXIT_EVENT);
    EXPECT_EQ(exits[0]["mCode"].asInt(), 3);
    EXPECT_EQ(exits[0]["mData"].asString(), "x");
    // Unnumbered, so the event is taken whatever serial the peer expects next and needs no
    // acknowledgement, which the ended process could not receive.
    EXPECT_EQ(exits[0]["Serial"].asInt(), -1);
    EXPECT_EQ(exits[0]["Channel"].asString(), "Main");
}

TEST_F(HubTransportExit, WithoutDistributionOnlyLogsAndExits) {
    RemoteCommunicator& c = communicator("Main");
    RecordingSubscribe& p = peer("node2");
    c.Send(message(), "node2");
    ASSERT_TRUE(waitCount(p, "Message", 1));
    // Switched off after the connections are up, so it is the flag that keeps the event back and
    // not a missing hub.
    cfg->distribution = false;
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(syncer_exit(3, "x"), ::testing::ExitedWithCode(3),
                ::testing::HasSubstr("Sending EXIT event status = 3 data = 'x'"));
    // An absence cannot be waited for; once the probe has arrived, an event sent before it would
    // be in `texts`.
    probe(p);
    EXPECT_EQ(count(p, "EventMessage"), 0u);
}

}  // namespace
