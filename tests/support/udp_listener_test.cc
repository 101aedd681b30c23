/*
 * Sends two datagrams over loopback to a UdpListener and checks the stored payloads, their split
 * into lines and the emptying by clear().
 */
#include "tests/support/udp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

bool sendTo(int port, const std::string& payload) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    close(fd);
    // A failed send returns -1 and so counts as false, like a short one.
    return n == static_cast<ssize_t>(payload.size());
}

TEST(UdpListener, CollectsDatagramsAndTheirLines) {
    UdpListener udp;
    ASSERT_TRUE(udp.start());
    ASSERT_GT(udp.port(), 0);
    // Nothing has been sent yet, so the wait must run out after 20 ms.
    EXPECT_FALSE(udp.waitForDatagrams(1, std::chrono::milliseconds(20)));
    ASSERT_TRUE(sendTo(udp.port(), "a.b:1|g"));
    ASSERT_TRUE(sendTo(udp.port(), "c:2|g\nd:3|g\n"));
    ASSERT_TRUE(udp.waitForDatagrams(2, std::chrono::seconds(10)));
    EXPECT_EQ(udp.datagrams(), (std::vector<std::string>{"a.b:1|g", "c:2|g\nd:3|g\n"}));
    // The newline that ends the second payload adds no fourth, empty line.
    EXPECT_EQ(udp.lines(), (std::vector<std::string>{"a.b:1|g", "c:2|g", "d:3|g"}));
    udp.clear();
    EXPECT_EQ(udp.count(), 0u);
    udp.stop();
}

}  // namespace
}  // namespace testsupport
