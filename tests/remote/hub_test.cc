// Hub connections: the publisher and the subscriber against real redis-server hubs (TCP with and
// without requirepass, the store's unix socket with requirepass and "ccs-auth.conf"), wrong
// passwords, a hub that closes connections or restarts, a scripted hub that stalls or refuses
// CLIENT SETNAME, blocking publishes against a hub that is down, the subscriber's handling of
// every reply shape, and blocking publishes from a worker thread while the main thread reconnects
// (run under ThreadSanitizer with the `threads` label). The users run on the test's event loop.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalCTX.h"
#include "remote/RemotePublish.h"
#include "remote/RemoteSubscribe.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_resp_server.h"
#include "tests/support/hiredis_reply.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeRespServer;
using testsupport::RedisServer;

const char kNode[] = "n1";
const char kChannel[] = "n1:r:7";
const char kPeerChannel[] = "n2:r:7";
// A message text as the transport writes it: blanks, printf directives, both kinds of quotes and
// the final newline.
const std::string kText = "{\"Type\":\"LogMessage\",\"mMessage\":\"100% done %s %d 'x' \\\"y\\\"\"}\n";
const std::string kTextBlocking = kText.substr(0, kText.size() - 1);

// The subscriber with its receiving entry recorded.
class RecordingSubscribe : public RemoteSubscribe {
public:
    using RemoteSubscribe::RemoteSubscribe;
    std::vector<std::string> texts;

protected:
    void DeliverInstruction(const char* text) override { texts.emplace_back(text); }
};

bool ready(const RemoteAsyncUser& u) { return u.wrapper() != nullptr && u.wrapper()->getState() == AW_READY; }
bool failedOrNone(const RemoteAsyncUser& u) {
    return u.wrapper() == nullptr || u.wrapper()->getState() == AW_DISCONNECTED;
}
bool refused(const RemoteAsyncUser& u) {
    return u.wrapper() != nullptr && u.wrapper()->getState() == AW_AUTH_REFUSED;
}

// Subscribers the hub counts on `channel` (-1 when it cannot say).
long long subscribers(RedisServer& srv, const std::string& channel) {
    testsupport::RespReply r = srv.command({"PUBSUB", "NUMSUB", channel});
    return r.elements.size() == 2 ? r.elements[1].integer : -1;
}

// SUBSCRIBE commands the hub has run since it started.
long long subscribeCalls(RedisServer& srv) {
    std::string stats = srv.command({"INFO", "commandstats"}).str;
    size_t at = stats.find("cmdstat_subscribe:calls=");
    return at == std::string::npos ? 0 : atoll(stats.c_str() + at + strlen("cmdstat_subscribe:calls="));
}

std::string clientList(RedisServer& srv) { return srv.command({"CLIENT", "LIST"}).str; }

// "<id>=<name> " for every named connection of the hub: which connections exist, not what they did.
std::string namedConnections(RedisServer& srv) {
    std::string out;
    std::istringstream lines(clientList(srv));
    for (std::string line; std::getline(lines, line);) {
        std::string id, name;
        std::istringstream fields(line);
        for (std::string f; fields >> f;) {
            if (f.rfind("id=", 0) == 0) id = f.substr(3);
            if (f.rfind("name=", 0) == 0) name = f.substr(5);
        }
        if (!name.empty()) out += id + "=" + name + " ";
    }
    return out;
}

class HubConnections : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        cfg = new GlobalConfig;
        cfg->config_path = dir.path();
        cfg->distribution = true;
        cfg->node = kNode;
        GlobalCTX::st_config = cfg;
    }
    void TearDown() override {
        dropUsers();  // before the loop's base goes
        GlobalCTX::st_config = nullptr;
        delete cfg;
    }

    void useTcpHub(int port) { cfg->syncer_hub_port = port; }
    void useStoreHub(const std::string& path) {
        cfg->syncer_hub_port = -1;
        cfg->ccsLog = true;
        cfg->ccs_unix_sock_path = path;
    }
    // Writes "ccs-auth.conf" with `content`, or removes it for an empty text.
    void storePasswordFile(const std::string& content) {
        unlink(dir.file("ccs-auth.conf").c_str());
        if (!content.empty()) {
            ASSERT_TRUE(dir.write("ccs-auth.conf", content));
        }
    }
    void makeUsers(const std::string& channel = kChannel) {
        pub = std::make_unique<RemotePublish>(loop.base());
        sub = std::make_unique<RecordingSubscribe>(nullptr, channel, loop.base());
    }
    void dropUsers() {
        sub.reset();
        pub.reset();
    }
    // What the communicator's timer does for both users.
    void tick() {
        pub->ConditionalConnect();
        sub->ConditionalConnect();
    }
    // Runs the loop until both users are ready and the hub counts the subscriber on its channel.
    bool waitConnected(RedisServer& srv, std::chrono::milliseconds deadline = 10s) {
        return loop.runUntil(
            [&] { return ready(*pub) && ready(*sub) && subscribers(srv, sub->channel()) == 1; }, deadline);
    }
    // Publishes kText both ways to the subscriber's channel: it arrives unchanged, and without its
    // newline from the blocking path.
    void expectDelivery() {
        sub->texts.clear();
        pub->Publish(kText, sub->channel(), false);
        ASSERT_TRUE(loop.runUntil([&] { return sub->texts.size() == 1; }));
        EXPECT_EQ(sub->texts[0], kText);
        pub->Publish(kText, sub->channel(), true);
        ASSERT_TRUE(loop.runUntil([&] { return sub->texts.size() == 2; }));
        EXPECT_EQ(sub->texts[1], kTextBlocking);
    }
    // A hub (TCP or the store's socket) whose password "ccs-auth.conf" does not hold: every
    // connection is refused and replaced at each tick, each failure site logged once in the
    // interval (the blocking one with `blockingLine`), nothing is ever named on the hub, and the
    // password never reaches the log.
    void expectRefusedEverywhere(bool storeSocket, const char* blockingLine) {
        RedisServer::Options o;
        o.tcp = !storeSocket;
        o.unixSocket = storeSocket;
        o.password = "right-pw";
        RedisServer srv(o);
        ASSERT_TRUE(srv.start());
        storePasswordFile("requirepass wrong-pw\n");
        if (storeSocket)
            useStoreHub(srv.unixPath());
        else
            useTcpHub(srv.port());

        makeUsers();
        EXPECT_FALSE(pub->hasSyncConnection());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(loop.runUntil([&] { return refused(*pub) && refused(*sub); })) << "tick " << i;
            tick();
            EXPECT_FALSE(pub->hasSyncConnection());
        }
        EXPECT_EQ(log.count("wrapper is disconnected or erroneous, resetting"), 1u);
        EXPECT_EQ(log.count(blockingLine), 1u);
        EXPECT_EQ(namedConnections(srv), "");
        pub->Publish(kText, kPeerChannel, false);
        EXPECT_EQ(log.count("Wrapper not ready skipping publish"), 1u);
        EXPECT_FALSE(log.contains("wrong-pw"));
        dropUsers();
    }

    CapturedLog log;
    testsupport::EventLoop loop;
    testsupport::TempDir dir{"fwhub"};
    GlobalConfig* cfg = nullptr;
    std::unique_ptr<RemotePublish> pub;
    std::unique_ptr<RecordingSubscribe> sub;
};

TEST_F(HubConnections, EndpointsAnnounceTheirNamesSubscribeOncePerReadyAndCarryTexts) {
    struct Case {
        const char* name;
        bool storeSocket;
        std::string requirepass;
        std::string authFile;  // ccs-auth.conf; empty: no file
    };
    const Case cases[] = {
        {"tcp hub", false, "", ""},
        {"tcp hub with requirepass", false, "hub-pw", "requirepass hub-pw\n"},
        {"store socket with requirepass", true, "store-pw", "# store\nrequirepass store-pw\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer::Options o;
        o.tcp = !c.storeSocket;
        o.unixSocket = c.storeSocket;
        o.password = c.requirepass;
        RedisServer srv(o);
        ASSERT_TRUE(srv.start());
        storePasswordFile(c.authFile);
        if (c.storeSocket)
            useStoreHub(srv.unixPath());
        else
            useTcpHub(srv.port());

        makeUsers();
        EXPECT_TRUE(pub->hasSyncConnection());
        ASSERT_TRUE(waitConnected(srv));
        std::string clients = namedConnections(srv);
        for (const char* name : {"=n1_syncer_publish ", "=n1_syncer_subscribe ", "=n1_syncer_sync_publish "})
            EXPECT_NE(clients.find(name), std::string::npos) << name << " in " << clients;
        EXPECT_EQ(subscribeCalls(srv), 1);
        expectDelivery();

        // Ticks keep usable connections: no new subscription, no new connection.
        for (int i = 0; i < 3; ++i) tick();
        ASSERT_TRUE(waitConnected(srv));
        EXPECT_EQ(subscribeCalls(srv), 1);
        EXPECT_EQ(namedConnections(srv), clients);
        dropUsers();
    }
}

TEST_F(HubConnections, ChannelNamesOfAnyLength) {
    RedisServer srv;
    ASSERT_TRUE(srv.start());
    useTcpHub(srv.port());
    for (size_t len : {40u, 700u}) {
        SCOPED_TRACE(len);
        std::string channel = "n1:r:";
        channel += std::string(len - channel.size(), '7');
        makeUsers(channel);
        ASSERT_TRUE(waitConnected(srv));
        expectDelivery();
        dropUsers();
    }
}

TEST_F(HubConnections, HubRestartReconnectsAndSubscribesAgain) {
    RedisServer srv;
    ASSERT_TRUE(srv.start());
    useTcpHub(srv.port());
    makeUsers();
    ASSERT_TRUE(waitConnected(srv));

    // The hub closes the subscriber's connection: the next tick subscribes once more.
    srv.command({"CLIENT", "KILL", "TYPE", "pubsub"});
    ASSERT_TRUE(loop.runUntil([&] { return sub->wrapper() == nullptr; }));
    EXPECT_TRUE(log.contains("Disconnect n1_syncer_subscribe"));
    sub->ConditionalConnect();
    ASSERT_TRUE(waitConnected(srv));
    EXPECT_EQ(subscribeCalls(srv), 2);

    // Stopped and started on the same port.
    srv.stop();
    ASSERT_TRUE(loop.runUntil([&] { return pub->wrapper() == nullptr && sub->wrapper() == nullptr; }));
    EXPECT_TRUE(log.contains("Disconnect n1_syncer_publish"));
    ASSERT_TRUE(srv.start());
    bool back = false;
    for (int i = 0; i < 2 && !back; ++i) {
        tick();
        back = waitConnected(srv, 3s);
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(subscribeCalls(srv), 1);
    EXPECT_NE(namedConnections(srv).find("=n1_syncer_sync_publish "), std::string::npos);
    expectDelivery();
}

TEST_F(HubConnections, FailedHandshakeIsReplacedAtTheNextTick) {
    struct Case {
        const char* name;
        std::string setnameReply;  // to the asynchronous connection's CLIENT SETNAME
        std::string authFile;
    };
    const Case cases[] = {
        {"CLIENT SETNAME refused", "-ERR no names here\r\n", ""},
        {"ccs-auth.conf unreadable", "+OK\r\n", "requirepass pw-without-newline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRespServer fake;
        ASSERT_TRUE(fake.startTcp());
        fake.onPrefix({"CLIENT", "SETNAME"}, c.setnameReply);
        storePasswordFile(c.authFile);
        useTcpHub(fake.port());
        sub = std::make_unique<RecordingSubscribe>(nullptr, kChannel, loop.base());
        for (size_t connections = 1; connections <= 3; ++connections) {
            ASSERT_TRUE(fake.waitForAccepted(connections, 5s));
            ASSERT_TRUE(loop.runUntil([&] { return failedOrNone(*sub); }));
            sub->ConditionalConnect();
        }
        EXPECT_TRUE(fake.requestsMatching({"subscribe"}).empty());
        dropUsers();
    }
}

TEST_F(HubConnections, WrongPasswordOnTcpHub) {
    expectRefusedEverywhere(false, "fail to authenticate synchronous redis connection for hub");
}

TEST_F(HubConnections, WrongPasswordOnStoreSocket) {
    expectRefusedEverywhere(true, "fail to create synchronous redis connection for ccs");
}

TEST_F(HubConnections, StalledSetnameSkipsAsynchronousPublishes) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    fake.onPrefix({"CLIENT", "SETNAME"}, "");  // the asynchronous connection's name is never answered
    fake.onExact({"client", "setname", "n1_syncer_sync_publish"}, "+OK\r\n");
    useTcpHub(fake.port());
    pub = std::make_unique<RemotePublish>(loop.base());
    EXPECT_TRUE(pub->hasSyncConnection());
    ASSERT_TRUE(loop.runUntil(
        [&] { return !fake.requestsMatching({"CLIENT", "SETNAME", "n1_syncer_publish"}).empty(); }));
    ASSERT_TRUE(pub->wrapper());
    EXPECT_EQ(pub->wrapper()->getState(), (uint32_t)AW_SETNAME);

    for (int i = 0; i < 1000; ++i) pub->Publish(kText, kPeerChannel, false);
    loop.runFor(100ms);
    EXPECT_TRUE(fake.requestsMatching({"publish"}).empty());
    size_t lines = log.count("Wrapper not ready skipping publish");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);
}

TEST_F(HubConnections, BlockingPublishMakesOneConnectionAttempt) {
    FakeRespServer fake;
    ASSERT_TRUE(fake.startTcp());
    fake.onPrefix({"CLIENT", "SETNAME"}, "+OK\r\n");
    fake.onExact({"client", "setname", "n1_syncer_sync_publish"}, "-ERR not now\r\n");
    useTcpHub(fake.port());
    pub = std::make_unique<RemotePublish>(loop.base());
    EXPECT_FALSE(pub->hasSyncConnection());
    EXPECT_TRUE(log.contains("fail to set name"));
    ASSERT_TRUE(loop.runUntil([&] { return ready(*pub); }));

    size_t before = fake.acceptedCount();
    pub->Publish(kText, kPeerChannel, true);
    EXPECT_EQ(fake.acceptedCount(), before + 1);
    EXPECT_FALSE(pub->hasSyncConnection());
    EXPECT_TRUE(fake.requestsMatching({"publish"}).empty());
    EXPECT_EQ(log.count("Connection not ready skipping publish"), 1u);
}

TEST_F(HubConnections, BlockingPublishToAStoppedHub) {
    RedisServer srv;
    ASSERT_TRUE(srv.start());
    useTcpHub(srv.port());
    pub = std::make_unique<RemotePublish>(loop.base());
    ASSERT_TRUE(pub->hasSyncConnection());
    srv.stop();

    for (int i = 0; i < 1000; ++i) pub->Publish(kText, kPeerChannel, true);
    EXPECT_FALSE(pub->hasSyncConnection());
    EXPECT_EQ(log.count("publish n2:r:7 redis ctx error"), 1u);
    size_t lines = log.count("Connection not ready skipping publish");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);
    EXPECT_FALSE(log.contains("LogMessage"));  // message texts stay out of the log
}

TEST_F(HubConnections, StoreHubWithoutUseCcsFailsEveryAttempt) {
    cfg->syncer_hub_port = -1;
    cfg->ccsLog = false;
    makeUsers();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pub->wrapper(), nullptr);
        EXPECT_EQ(sub->wrapper(), nullptr);
        EXPECT_FALSE(pub->hasSyncConnection());
        tick();
    }
    EXPECT_TRUE(log.contains("n1_syncer_publish Flow should not get to ccsConnect hence ccs flag is off"));
    EXPECT_EQ(log.count("cannot connect to syncer hub"), 1u);
    EXPECT_EQ(log.count("fail to create synchronous redis connection for ccs"), 1u);
    pub->Publish(kText, kPeerChannel, false);
    pub->Publish(kText, kPeerChannel, true);
    EXPECT_EQ(log.count("Wrapper not ready skipping publish"), 1u);
    EXPECT_EQ(log.count("Connection not ready skipping publish"), 1u);
}

class HubSubscriberReplies : public HubConnections {};

TEST_F(HubSubscriberReplies, MessagesAreDeliveredOtherArraysPrintedTheRestIgnored) {
    cfg->syncer_hub_port = -1;  // no store: the subscriber has no connection, replies come from here
    RecordingSubscribe s(nullptr, kChannel, loop.base());
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> delivered;
        std::string printed;
    };
    const Case cases[] = {
        {"message", "*3\r\n$7\r\nmessage\r\n$6\r\nn1:r:7\r\n$5\r\nhello\r\n", {"hello"}, ""},
        {"message text up to its first zero byte",
         std::string("*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$5\r\nab\0cd\r\n", 35), {"ab"}, ""},
        {"message without a text", "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$-1\r\n", {}, ""},
        {"subscription confirmation", "*3\r\n$9\r\nsubscribe\r\n$6\r\nn1:r:7\r\n:1\r\n", {},
         "p 0) subscribe\np 1) n1:r:7\np 2) 1\n"},
        {"message of two elements", "*2\r\n$7\r\nmessage\r\n$1\r\nc\r\n", {}, "p 0) message\np 1) c\n"},
        {"elements without text", "*3\r\n$4\r\npong\r\n$-1\r\n*1\r\n:5\r\n", {}, "p 0) pong\np 1) (nil)\np 2) (nil)\n"},
        {"empty array", "*0\r\n", {}, ""},
        {"status", "+message\r\n", {}, ""},
        {"bulk", "$7\r\nmessage\r\n", {}, ""},
        {"integer", ":3\r\n", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HiredisReplyPtr r = testsupport::hiredisReply(c.bytes);
        ASSERT_TRUE(r);
        s.texts.clear();
        testing::internal::CaptureStdout();
        s.on_reply(nullptr, r.get(), nullptr);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(s.texts, c.delivered);
    }
    s.on_reply(nullptr, nullptr, nullptr);
    EXPECT_TRUE(s.texts.empty());
}

// A worker thread that publishes blocking in a loop until stopped; joined when it goes.
class BlockingPublisher {
public:
    BlockingPublisher(RemotePublish& pub, const std::string& channel)
        : mThread([this, &pub, channel] {
              while (!mStop.load()) {
                  pub.Publish(kText, channel, true);
                  mCount.fetch_add(1);
              }
          }) {}
    ~BlockingPublisher() {
        mStop.store(true);
        mThread.join();
    }
    long count() const { return mCount.load(); }

private:
    std::atomic<bool> mStop{false};
    std::atomic<long> mCount{0};
    std::thread mThread;
};

class HubConnectionsThreads : public HubConnections {};

TEST_F(HubConnectionsThreads, BlockingPublishFromAWorkerWhileTheMainThreadReconnects) {
    RedisServer srv;
    ASSERT_TRUE(srv.start());
    useTcpHub(srv.port());
    makeUsers();
    ASSERT_TRUE(waitConnected(srv));
    {
        BlockingPublisher worker(*pub, sub->channel());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            srv.stop();
            ASSERT_TRUE(loop.runUntil([&] { return pub->wrapper() == nullptr && sub->wrapper() == nullptr; }));
            tick();  // the hub is down: nothing connects
            ASSERT_TRUE(loop.runUntil([&] { return failedOrNone(*pub) && failedOrNone(*sub); }));
            ASSERT_TRUE(srv.start());
            bool back = false;
            for (int i = 0; i < 3 && !back; ++i) {
                tick();
                back = waitConnected(srv, 3s);
            }
            ASSERT_TRUE(back);
        }
        // The worker's texts reach the subscriber over the last connections.
        sub->texts.clear();
        ASSERT_TRUE(loop.runUntil([&] { return !sub->texts.empty(); }));
        EXPECT_EQ(sub->texts.front(), kTextBlocking);
        EXPECT_GT(worker.count(), 0);
    }
}

}  // namespace
