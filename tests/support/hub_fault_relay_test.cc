// The hub relay with faults against a real redis-server hub with a password, driven by plain hub
// clients (one subscriber, one publisher, both through the relay): relayed AUTH and SUBSCRIBE, the
// refusals of the hub, each fault chosen by a rule, seeded rates and their replay, closeAll.
#include "tests/support/hub_fault_relay.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/resp_client.h"

namespace testsupport {
namespace {

using Fault = HubFaultRelay::Fault;
const char kPassword[] = "hub-secret";
const char kChannel[] = "node1:r:7";

// A hub message text as the processes write it.
std::string hubText(const std::string& type, int serial, const std::string& from = "Main") {
    Json::Value v(Json::objectValue);
    v["Channel"] = from;
    v["Serial"] = serial;
    v["RunID"] = serial < 0 ? -1 : 1000;
    v["Type"] = type;
    Json::FastWriter w;
    return w.write(v);
}

class HubFaultRelayTest : public ::testing::Test {
protected:
    static RedisServer::Options hubOptions() {
        RedisServer::Options o;
        o.password = kPassword;
        o.name = "hub";
        return o;
    }

    void SetUp() override {
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(relay.start(hub.port(), kPassword));
        ASSERT_TRUE(login(&sub));
        RespReply r = sub.command({"SUBSCRIBE", kChannel});
        ASSERT_EQ(r.type, RespReply::Type::Array) << r.describe();
        ASSERT_TRUE(login(&pub));
    }

    bool login(RespClient* c) {
        return c->connectTcp(relay.host(), relay.port()) && c->command({"AUTH", kPassword}).isOk();
    }
    RespReply publish(const std::string& text, const std::string& channel = kChannel) {
        return pub.command({"PUBLISH", channel, text});
    }
    // The text of the next message the subscriber gets; empty on anything else.
    std::string nextMessage() {
        RespReply r = sub.readReply();
        if (r.type != RespReply::Type::Array || r.elements.size() != 3 || !r.elements[0].is("message")) return "";
        return r.elements[2].str;
    }
    // The faults logged so far, in order.
    std::vector<Fault> faults() const {
        std::vector<Fault> out;
        for (const HubFaultRelay::Decision& d : relay.decisions()) out.push_back(d.fault);
        return out;
    }

    RedisServer hub{hubOptions()};
    HubFaultRelay relay;
    RespClient sub, pub;
};

TEST_F(HubFaultRelayTest, RelaysAndRefusesAsTheHub) {
    const std::string t = hubText("Message", 0);
    RespReply r = publish(t);
    EXPECT_EQ(r.type, RespReply::Type::Integer);
    EXPECT_EQ(r.integer, 1);
    EXPECT_EQ(nextMessage(), t);
    EXPECT_TRUE(pub.command({"CLIENT", "SETNAME", "Main_syncer_publish"}).isOk());
    ASSERT_EQ(relay.forwarded().size(), 1u);
    EXPECT_EQ(relay.forwarded()[0].first, kChannel);

    // Without the password: the relay refuses PUBLISH, the hub refuses SUBSCRIBE.
    RespClient stranger;
    ASSERT_TRUE(stranger.connectTcp(relay.host(), relay.port()));
    r = stranger.command({"PUBLISH", kChannel, t});
    EXPECT_TRUE(r.isError() && r.str.rfind("NOAUTH", 0) == 0) << r.describe();
    r = stranger.command({"SUBSCRIBE", kChannel});
    EXPECT_TRUE(r.isError() && r.str.rfind("NOAUTH", 0) == 0) << r.describe();
    EXPECT_TRUE(stranger.command({"AUTH", "wrong"}).isError());
    EXPECT_TRUE(stranger.command({"PUBLISH", kChannel, t}).isError());
    EXPECT_EQ(relay.counts().refused, 2u);
    EXPECT_EQ(relay.forwarded().size(), 1u);
}

TEST_F(HubFaultRelayTest, RulesByTypeSerialAndChannel) {
    // The first acknowledgement of serial 0 on each channel is dropped, later ones pass.
    relay.addRule({"", "Acknowledge", 0, Fault::Drop, 1});
    const std::string ack0 = hubText("Acknowledge", 0, "node1");
    RespReply r = publish(ack0);
    EXPECT_EQ(r.integer, 0) << r.describe();
    EXPECT_EQ(publish(ack0).integer, 1);
    EXPECT_EQ(nextMessage(), ack0);
    EXPECT_EQ(publish(ack0, "node2:r:7").integer, 0);  // a channel of its own
    const std::string ack0From2 = hubText("Acknowledge", 0, "node2");
    EXPECT_EQ(publish(ack0From2).integer, 0);  // another sender on the same channel
    EXPECT_EQ(publish(ack0From2).integer, 1);
    EXPECT_EQ(nextMessage(), ack0From2);

    // Double: the subscriber gets it twice.
    relay.addRule({kChannel, "EventMessage", HubFaultRelay::kAnySerial, Fault::Double, -1});
    const std::string ev = hubText("EventMessage", 3);
    EXPECT_EQ(publish(ev).integer, 1);
    EXPECT_EQ(nextMessage(), ev);
    EXPECT_EQ(nextMessage(), ev);

    // Reorder: serial 4 is held until serial 5 has gone.
    relay.addRule({kChannel, "Message", 4, Fault::Reorder, -1});
    const std::string m4 = hubText("Message", 4), m5 = hubText("Message", 5);
    publish(m4);
    publish(m5);
    EXPECT_EQ(nextMessage(), m5);
    EXPECT_EQ(nextMessage(), m4);

    // Texts that are no hub messages match rules without a type or serial only.
    relay.addRule({kChannel, "", HubFaultRelay::kAnySerial, Fault::Drop, 1});
    EXPECT_EQ(publish("SIGTERM").integer, 0);
    EXPECT_EQ(publish("SIGTERM").integer, 1);
    EXPECT_EQ(nextMessage(), "SIGTERM");

    std::vector<Fault> expected = {Fault::Drop,   Fault::Forward, Fault::Drop,    Fault::Drop,
                                   Fault::Forward, Fault::Double, Fault::Reorder, Fault::Forward,
                                   Fault::Drop,    Fault::Forward};
    EXPECT_EQ(faults(), expected);
    const std::vector<HubFaultRelay::Decision> d = relay.decisions();
    ASSERT_EQ(d.size(), expected.size());
    EXPECT_EQ(d[0].sender, "node1");
    EXPECT_EQ(d[1].occurrence, 1);  // the same text seen again on the channel
    EXPECT_EQ(d[8].serial, HubFaultRelay::kAnySerial);
    EXPECT_NE(relay.decisionLog().find("node1:r:7 node1 Acknowledge 0 #0 drop\n"), std::string::npos)
        << relay.decisionLog();
}

TEST_F(HubFaultRelayTest, SeededRatesRepeatAndReplay) {
    // Everything at once: a third each of drops, doubles and reorders, the rest forwarded.
    relay.setRates(42, {0.3, 0.3, 0.3});
    for (int i = 0; i < 60; ++i) publish(hubText("Message", i));
    const std::vector<HubFaultRelay::Decision> first = relay.decisions();
    HubFaultRelay::Counts c = relay.counts();
    EXPECT_GT(c.dropped, 5u);
    EXPECT_GT(c.doubled, 5u);
    EXPECT_GT(c.reordered, 5u);
    EXPECT_GT(c.forwarded, 0u);
    EXPECT_EQ(c.dropped + c.doubled + c.reordered + c.forwarded, 60u);

    // What the subscriber got: each forwarded text once, each doubled one twice, no dropped one.
    const size_t expected = c.forwarded + 2 * c.doubled + c.reordered;
    const std::string marker = hubText("LogMessage", -1);
    relay.setRates(1, {0, 0, 0});
    publish(marker);  // also lets the last held text go
    size_t got = 0;
    for (std::string t; (t = nextMessage()) != marker; ++got) ASSERT_FALSE(t.empty());
    // The last reordered text before the marker comes after it.
    const bool heldAtEnd = first.back().fault == Fault::Reorder;
    EXPECT_EQ(got + (heldAtEnd ? 1 : 0), expected);

    // A bound per text: the same text is hit at most twice, its third copy goes through.
    HubFaultRelay bounded;
    ASSERT_TRUE(bounded.start(hub.port(), kPassword));
    bounded.setRates(5, {1.0, 0, 0, 2});
    RespClient b;
    ASSERT_TRUE(b.connectTcp(bounded.host(), bounded.port()) && b.command({"AUTH", kPassword}).isOk());
    for (int i = 0; i < 4; ++i) b.command({"PUBLISH", "node2:r:7", hubText("Message", 7)});
    b.command({"PUBLISH", "node2:r:7", hubText("Message", 8)});
    const std::vector<Fault> hits = {Fault::Drop, Fault::Drop, Fault::Forward, Fault::Forward, Fault::Drop};
    std::vector<Fault> got2;
    for (const HubFaultRelay::Decision& d : bounded.decisions()) got2.push_back(d.fault);
    EXPECT_EQ(got2, hits);

    // The same seed gives the same choices; a replay of the log gives them without rates. (The
    // subscriber gets these texts too; it is read no more.)
    for (bool replaying : {false, true}) {
        HubFaultRelay again;
        ASSERT_TRUE(again.start(hub.port(), kPassword));
        if (replaying) again.replay(first);
        else again.setRates(42, {0.3, 0.3, 0.3});
        RespClient p;
        ASSERT_TRUE(p.connectTcp(again.host(), again.port()) && p.command({"AUTH", kPassword}).isOk());
        for (int i = 0; i < 60; ++i) p.command({"PUBLISH", kChannel, hubText("Message", i)});
        std::vector<HubFaultRelay::Decision> second = again.decisions();
        ASSERT_EQ(second.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].fault, first[i].fault) << i;
    }

}

TEST_F(HubFaultRelayTest, CloseAllCutsEveryConnection) {
    relay.addRule({kChannel, "Message", 1, Fault::Reorder, -1});
    publish(hubText("Message", 1));
    relay.closeAll();
    EXPECT_TRUE(sub.readReply().isIoError());
    EXPECT_TRUE(pub.command({"PING"}).isIoError());
    // Clients come back; the held text went with the connections.
    ASSERT_TRUE(login(&sub));
    ASSERT_EQ(sub.command({"SUBSCRIBE", kChannel}).type, RespReply::Type::Array);
    ASSERT_TRUE(login(&pub));
    const std::string m2 = hubText("Message", 2);
    EXPECT_EQ(publish(m2).integer, 1);
    EXPECT_EQ(nextMessage(), m2);
    EXPECT_EQ(publish(hubText("Message", 3)).integer, 1);
    EXPECT_EQ(nextMessage(), hubText("Message", 3));
}

}  // namespace
}  // namespace testsupport
