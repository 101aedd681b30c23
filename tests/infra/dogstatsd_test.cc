// Gauge datagrams of the metrics context, read from a UDP socket standing in for the agent.
#include "infra/dogstatsd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Receives gauge datagrams on a loopback UDP socket and compares them byte for byte with what the
// metrics context should have sent. A test creates the socket first, because the context needs its
// port. A report call returns true when it caused a send and false when the gauge was only
// buffered in an open batch. The tests follow that result, the buffer size and the received
// datagrams together.
class Agent {
public:
    Agent() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero from the initialiser, so the kernel picks a free one, and
        // getsockname reads it back. Parallel runs therefore do not collide.
        bind(fd_, (sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
    }
    ~Agent() { close(fd_); }
    uint16_t port() const { return port_; }
    // Datagrams that arrive within the wait; stops early once `expected` have arrived.
    std::vector<std::string> receive(size_t expected, int wait_ms = 2000) {
        std::vector<std::string> out;
        while (out.size() < expected) {
            pollfd p{fd_, POLLIN, 0};
            // The wait starts anew for each datagram, so the total can reach expected times
            // wait_ms.
            if (poll(&p, 1, wait_ms) <= 0) break;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n < 0) break;
            // One recv returns one datagram, so the vector's size is the number of sends.
            out.emplace_back(buf, (size_t)n);
        }
        return out;
    }
    // True when nothing more arrives within a short grace period.
    bool quiet() { return receive(1, 100).empty(); }

private:
    int fd_;
    uint16_t port_;
};

TEST(Metrics, OutsideABatchEachGaugeIsItsOwnDatagram) {
    Agent agent;
    DogstatsdContext ctx(agent.port());
    EXPECT_TRUE(dogstatsd_report_metric(&ctx, "a_dst_lag", 5, nullptr));
    EXPECT_TRUE(dogstatsd_report_metric(&ctx, "b_ingress_bytes", -7, "target_bdb_id:3,source_id:1,shard_index:0"));
    auto got = agent.receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "a_dst_lag:5|g");
    EXPECT_EQ(got[1], "b_ingress_bytes:-7|g|#target_bdb_id:3,source_id:1,shard_index:0");
    EXPECT_EQ(ctx.get_buffer_size(), 0u);
    EXPECT_EQ(dogstatsd_get_port(&ctx), agent.port());
}

TEST(Metrics, BatchesSendOnceWhenTheOutermostCloses) {
    Agent agent;
    DogstatsdContext ctx(agent.port());
    ctx.begin();
    ctx.begin();
    EXPECT_FALSE(dogstatsd_report_metric(&ctx, "g1", 1, nullptr));
    EXPECT_FALSE(dogstatsd_report_metric(&ctx, "g2", 2, nullptr));
    // This closes the inner batch only; the outer one stays open, so nothing is sent and g3 still
    // joins the buffer.
    EXPECT_FALSE(ctx.flush());
    EXPECT_FALSE(dogstatsd_report_metric(&ctx, "g3", 3, "t:x"));
    EXPECT_TRUE(agent.quiet());
    EXPECT_TRUE(ctx.flush());
    auto got = agent.receive(1);
    ASSERT_EQ(got.size(), 1u);
    // Gauges are joined by newlines, with none after the last.
    EXPECT_EQ(got[0], "g1:1|g\ng2:2|g\ng3:3|g|#t:x");
    EXPECT_EQ(ctx.batches(), 2u);
}

TEST(Metrics, ABatchPassing4096BytesSendsAtTheCrossingGauge) {
    Agent agent;
    DogstatsdContext ctx(agent.port());
    ctx.begin();
    const std::string name(95, 'n');  // each line: 95 + ":1234|g" = 102 bytes, plus "\n"
    int sent_at = -1;
    for (int i = 0; i < 60; ++i) {
        if (dogstatsd_report_metric(&ctx, name.c_str(), 1234, nullptr)) {
            sent_at = i;
            break;
        }
    }
    // 40 lines = 40*102 + 39 = 4119 >= 4097; 39 lines = 39*102 + 38 = 4016.
    EXPECT_EQ(sent_at, 39);
    EXPECT_EQ(ctx.get_buffer_size(), 0u);
    // The early send emptied the buffer but did not end the batch, so this gauge waits for the
    // flush and travels in a second datagram.
    EXPECT_FALSE(dogstatsd_report_metric(&ctx, "after", 1, nullptr));
    EXPECT_TRUE(ctx.flush());
    auto got = agent.receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 4119u);
    EXPECT_EQ(got[1], "after:1|g");
}

TEST(Metrics, NullContextMeansMetricsOff) {
    dogstatsd_begin(nullptr);
    // With metrics off a flush counts as successful, so callers need no null check.
    EXPECT_TRUE(dogstatsd_flush(nullptr));
    EXPECT_EQ(dogstatsd_get_port(nullptr), 0);
}

TEST(MetricsDeathTest, MoreFlushesThanBeginsEndsTheProcess) {
    // This style runs the test binary afresh for the child instead of only forking, which suits a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DogstatsdContext ctx(9);
            ctx.flush();
        },
        "there was one more flushes than begin");
}

}  // namespace
