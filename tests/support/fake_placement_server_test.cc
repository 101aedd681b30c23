// The scripted placement server: its text from node lists and raw, each failure mode, the replies
// to CLIENT SETNAME and to other commands, and the poll count.
#include "tests/support/fake_placement_server.h"

#include <gtest/gtest.h>

#include "tests/support/resp_client.h"
#include "tests/support/wait.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;
using Mode = FakePlacementServer::Mode;
const std::vector<std::string> kNodes = {"proxy", "nodes"};

class FakePlacementServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.startTcp());
        ASSERT_TRUE(client.connectTcp(fake.host(), fake.port())) << client.lastError();
    }
    FakePlacementServer fake;
    RespClient client;
};

TEST_F(FakePlacementServerTest, AnswersWithItsCurrentText) {
    EXPECT_TRUE(client.command(kNodes).is(""));
    fake.setNodes({{"Main", {"0-8191"}}, {"node1", {"8192-16000", "16383"}}, {"empty", {}}});
    EXPECT_TRUE(client.command(kNodes).is("Main 0-8191\nnode1 8192-16000 16383\nempty\n"));
    fake.setText("a 0-1\r\n\r\n junk--\n");
    EXPECT_TRUE(client.command(kNodes).is("a 0-1\r\n\r\n junk--\n"));
    EXPECT_EQ(fake.text(), "a 0-1\r\n\r\n junk--\n");

    EXPECT_TRUE(client.command({"CLIENT", "SETNAME", "placement_client"}).isOk());
    EXPECT_TRUE(client.command({"PROXY", "NODES", "x"}).isError());
    EXPECT_TRUE(client.command({"GET", "k"}).isError());
    EXPECT_EQ(fake.polls(), 3u);
}

TEST_F(FakePlacementServerTest, FailureModes) {
    fake.setNodes({{"Main", {"0-16383"}}});
    fake.setMode(Mode::Error);
    RespReply r = client.command(kNodes);
    EXPECT_TRUE(r.isError()) << r.describe();
    fake.setMode(Mode::Integer);
    r = client.command(kNodes);
    EXPECT_EQ(r.type, RespReply::Type::Integer) << r.describe();

    // No answer: the request is taken and left unanswered; the client's read times out.
    fake.setMode(Mode::Stall);
    client.setTimeout(milliseconds(300));
    EXPECT_TRUE(client.command(kNodes).isIoError());
    EXPECT_TRUE(fake.waitForPolls(3, milliseconds(10000)));

    fake.setMode(Mode::Close);
    ASSERT_TRUE(client.connectTcp(fake.host(), fake.port()));
    client.setTimeout(milliseconds(10000));
    EXPECT_TRUE(client.command(kNodes).isIoError());
    int conn = fake.lastConnection();
    EXPECT_TRUE(fake.waitForPolls(4, milliseconds(10000)));
    EXPECT_TRUE(waitFor([&] { return !fake.isOpen(conn); }, milliseconds(10000)));

    // Back to answering on a new connection.
    fake.setMode(Mode::Text);
    ASSERT_TRUE(client.connectTcp(fake.host(), fake.port()));
    EXPECT_TRUE(client.command(kNodes).is("Main 0-16383\n"));
    EXPECT_EQ(fake.polls(), 5u);
}

}  // namespace
}  // namespace testsupport
