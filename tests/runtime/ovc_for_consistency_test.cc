// RecipientsMngr::getOVCForConsistency against the scripted CRDT peer: the per-shard maximum, and
// the failure line naming the manager.
#include <gtest/gtest.h>
#include <stdio.h>

#include "runtime/RecipientsMngr.h"
#include "servers/crdt_queries.h"
#include "tests/runtime/test_actor.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_crdt_peer.h"
#include "tests/support/hiredis_reply.h"

namespace {

// A manager bound to no thread: the clock read is a plain blocking call on the caller's thread.
class ClockMngr : public NullMngrOps {
public:
    ClockMngr() : NullMngrOps(nullptr) { snprintf(mName, sizeof(mName), "SrcMngr"); }
};

TEST(OvcForConsistency, MaximumOfTheShardsOrNull) {
    testsupport::FakeCrdtPeer peer;
    ASSERT_TRUE(peer.startTcp());
    testsupport::HiredisContext ctx(peer.port());
    ASSERT_TRUE(ctx.ok());
    // The minimum would give 1000,5: only the maximum gives 1000,8.
    peer.ovcPerShard({{1, 0, "2:800,a;1000,5"}, {1, 1, "2:801,9;1000,8"}});
    ClockMngr mngr;

    int replica = 1;
    vc_t* ovc = mngr.getOVCForConsistency(ctx.c, &replica, OVC_CMD_GETOVC, 1, 1, 0, "0-16383");
    ASSERT_NE(ovc, nullptr);
    char text[128];
    ASSERT_GT(ovc_str(ovc, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "3:800,a;801,9;1000,8");
    ovc_release(ovc);
    EXPECT_EQ(peer.requestBytes().at(0), "*3\r\n$11\r\ncrdt.getovc\r\n$1\r\n0\r\n$5\r\n16383\r\n");

    testsupport::CapturedLog log;
    replica = 2;  // the peer names replica 1
    EXPECT_EQ(mngr.getOVCForConsistency(ctx.c, &replica, OVC_CMD_GETOVC, 0, 0, 1, nullptr), nullptr);
    EXPECT_TRUE(log.contains("SrcMngr getOVCForConsistency : get_peer_ovc failed, ret=18")) << log.contents();
}

}  // namespace
