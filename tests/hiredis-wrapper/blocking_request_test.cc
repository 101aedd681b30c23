// send_req, send_req_and_get_reply and redis_authenticate on blocking contexts against a real
// redis-server, and the write time-out against a peer that never reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "hiredis-wrapper/hiredis-utils.h"
#include "tests/support/captured_log.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"

namespace {

using testsupport::CapturedLog;
using testsupport::RedisServer;

// Runs the blocking request helpers over real hiredis connections and checks their return values
// together with the text they log. A test opens a context, sends hand-written RESP through it,
// then reads the reply or the expected failure. Peers that stall or close are plain listening
// sockets, because a real server would answer. A log capture has to exist before the call whose
// messages it checks, and the test that opened a context or listening descriptor also releases it.
redisContext* connectTo(int port) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (c && c->err) {
        redisFree(c);
        return nullptr;
    }
    return c;
}

// Reads how often the server has run AUTH from its command statistics. The line is absent until
// the first AUTH, which counts as 0. atoll stops at the first non-digit, so "calls=3,usec=40"
// gives 3. Callers compare two readings, so the count need not start at zero.
long long authCalls(RedisServer& srv) {
    testsupport::RespReply r = srv.command({"INFO", "commandstats"});
    size_t p = r.str.find("cmdstat_auth:calls=");
    if (p == std::string::npos) return 0;
    return atoll(r.str.c_str() + p + strlen("cmdstat_auth:calls="));
}

TEST(BlockingRequest, SendsWholeRequestAndReadsReply) {
    RedisServer srv;
    ASSERT_TRUE(srv.start());
    redisContext* c = connectTo(srv.port());
    ASSERT_NE(c, nullptr);
    const char set[] = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nvalue\r\n";
    // sizeof counts the terminating NUL, which is not part of the request, hence the -1. send_req
    // only writes, so the reply has to be taken with redisGetReply before the next request, or
    // that request would be handed this one's status.
    ASSERT_EQ(send_req(c, set, sizeof(set) - 1, 0), 1);
    void* r = nullptr;
    ASSERT_EQ(redisGetReply(c, &r), REDIS_OK);
    EXPECT_EQ(static_cast<redisReply*>(r)->type, REDIS_REPLY_STATUS);
    freeReplyObject(r);

    // A value larger than any socket buffer is written whole, with and without a time-out.
    std::string big(8 << 20, 'x');
    // The announced bulk length comes from the value itself, 8388608 bytes here; a mismatch would
    // put the server's parser out of step with the stream.
    std::string req = "*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n";
    redisReply* reply = send_req_and_get_reply(c, req.data(), req.size(), 30);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, REDIS_REPLY_STATUS);
    freeReplyObject(reply);
    const char get[] = "*2\r\n$6\r\nSTRLEN\r\n$3\r\nbig\r\n";
    reply = send_req_and_get_reply(c, get, sizeof(get) - 1, 0);
    ASSERT_NE(reply, nullptr);
    // The stored length shows that the whole value arrived, which a status reply alone does not
    // tell.
    EXPECT_EQ(reply->integer, (long long)big.size());
    freeReplyObject(reply);
    redisFree(c);
}

TEST(BlockingRequest, WriteTimeoutAgainstPeerThatNeverReads) {
    int port = 0;
    int lfd = testsupport::listenTcp(0, &port, false);
    ASSERT_GE(lfd, 0);
    // The connection completes in the kernel's backlog although nobody accepts it. Non-blocking
    // mode makes a write that finds the buffers full return at once instead of hanging.
    redisContext* c = redisConnectNonBlock("127.0.0.1", port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0);
    // A non-blocking connect may still be in progress here; writability marks its end, so the
    // time-out below measures the write and not the connect.
    pollfd pfd{c->fd, POLLOUT, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    CapturedLog log;
    // 64 MiB is meant to exceed what both socket buffers can take, so the write must stall.
    std::string req(64 << 20, 'x');
    EXPECT_EQ(send_req(c, req.data(), req.size(), 1), 0);
    EXPECT_TRUE(log.contains("timeout!")) << log.contents();
    redisFree(c);
    close(lfd);
}

TEST(BlockingRequest, PeerClosingFailsWriteAndRead) {
    int port = 0;
    int lfd = testsupport::listenTcp(0, &port, false);
    ASSERT_GE(lfd, 0);
    // The peer takes at most 64 bytes and closes with data still unread, which makes later writes
    // on the client side fail. It needs its own thread because the sender blocks meanwhile.
    std::thread closer([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd >= 0) {
            char buf[64];
            (void)!read(fd, buf, sizeof(buf));
            close(fd);
        }
    });
    redisContext* c = connectTo(port);
    ASSERT_NE(c, nullptr);
    CapturedLog log;
    // A short request could fit into the kernel's buffers and fail only at the read; 32 MiB keeps
    // the write going when the peer closes.
    std::string req(32 << 20, 'x');
    EXPECT_EQ(send_req_and_get_reply(c, req.data(), req.size(), 0), nullptr);
    EXPECT_TRUE(log.contains("Error in send_req (")) << log.contents();
    // The join comes before close(lfd), since the thread uses that descriptor in accept.
    closer.join();
    redisFree(c);
    close(lfd);
}

TEST(RedisAuthenticate, PasswordLengthLimitAndMask) {
    const std::string psw480(480, 'p');
    RedisServer::Options o;
    o.password = psw480;
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    redisContext* c = connectTo(srv.port());
    ASSERT_NE(c, nullptr);
    CapturedLog log(LVL_DEBUG);

    long long before = authCalls(srv);
    // 481 bytes are refused with 1, while an empty or null password counts as nothing to do and
    // gives 0. The unchanged AUTH count shows that none of the three reached the server.
    EXPECT_EQ(redis_authenticate(c, (psw480 + "q").c_str(), 0), 1);
    EXPECT_TRUE(log.contains("psw_length exceed 480 bytes"));
    EXPECT_EQ(redis_authenticate(c, "", 0), 0);
    EXPECT_EQ(redis_authenticate(c, nullptr, 0), 0);
    EXPECT_EQ(authCalls(srv), before) << "nothing may be sent for an empty or overlong password";

    EXPECT_EQ(redis_authenticate(c, psw480.c_str(), 5), 0);
    EXPECT_EQ(authCalls(srv), before + 1);
    const char ping[] = "*1\r\n$4\r\nPING\r\n";
    // PONG shows that the AUTH reply was consumed; had it been left unread, this call would return
    // it instead.
    redisReply* r = send_req_and_get_reply(c, ping, sizeof(ping) - 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->str, r->len), "PONG");
    freeReplyObject(r);

    // The logged bulk length is 4 and not 480, so the log gives away neither the password nor its
    // length.
    EXPECT_TRUE(log.contains("sending request:'*2\r\n$4\r\nAUTH\r\n$4\r\n" SECRET_MASK "\r\n'")) << log.contents();
    EXPECT_EQ(log.contents().find("ppppp"), std::string::npos) << "password written to the log";
    redisFree(c);
}

TEST(RedisAuthenticate, RefusedAndUnanswered) {
    RedisServer::Options o;
    o.password = "right-one";
    RedisServer srv(o);
    ASSERT_TRUE(srv.start());
    redisContext* c = connectTo(srv.port());
    ASSERT_NE(c, nullptr);
    CapturedLog log(LVL_DEBUG);
    EXPECT_EQ(redis_authenticate(c, "wrong-one", 0), 2);
    EXPECT_TRUE(log.contains("redis_authenticate failed reply = WRONGPASS")) << log.contents();
    EXPECT_FALSE(log.contains("wrong-one"));
    // A refusal (2) leaves the context usable: the same connection then authenticates with the
    // right password.
    EXPECT_EQ(redis_authenticate(c, "right-one", 0), 0);
    redisFree(c);

    // A peer that closes after reading the request: no reply.
    int port = 0;
    int lfd = testsupport::listenTcp(0, &port, false);
    ASSERT_GE(lfd, 0);
    std::thread closer([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd >= 0) {
            char buf[256];
            (void)!read(fd, buf, sizeof(buf));
            close(fd);
        }
    });
    c = connectTo(port);
    ASSERT_NE(c, nullptr);
    // Drops the messages of the first half, so the check below can only match what this peer
    // caused.
    log.clear();
    EXPECT_EQ(redis_authenticate(c, "any", 0), 1);
    EXPECT_TRUE(log.contains("redis_authenticate: read response failed\n")) << log.contents();
    closer.join();
    redisFree(c);
    close(lfd);
}

}  // namespace
