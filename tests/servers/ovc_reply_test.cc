// OVCReply: one clock element of a peer's answer, kept as six 32-bit integers and the clock text.
#include "servers/OVCReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/hiredis_reply.h"
#include "tests/support/resp.h"

namespace {

using testsupport::respArray;
using testsupport::respBulk;
using testsupport::respInteger;

// Joins integers and a last element into one RESP array. The last element must already be encoded,
// which lets a case end the array with a bulk string, an integer or a status line.
std::string element(const std::vector<long long>& ints, const std::string& last) {
    std::vector<std::string> e;
    for (long long v : ints) e.push_back(respInteger(v));
    e.push_back(last);
    return respArray(e);
}

TEST(OvcReply, ReadsValidElements) {
    struct Case {
        const char* what;
        std::string bytes;
        int32_t values[6];
        std::string text;
    } cases[] = {
        {"plain", element({1, 0, 5, 0, 3, 4}, respBulk("2:800,5;1003,1a")), {1, 0, 5, 0, 3, 4}, "2:800,5;1003,1a"},
        {"low 32 bits", element({4294967303LL, -1, 2147483648LL, 0, 0, 0}, respBulk("0:")), {7, -1, INT32_MIN, 0, 0, 0},
         "0:"},
        {"eighth element ignored", respArray({respInteger(2), respInteger(1), respInteger(0), respInteger(0),
                                              respInteger(0), respInteger(9), respBulk("1:1001,3"), respBulk("x")}),
         {2, 1, 0, 0, 0, 9}, "1:1001,3"},
        // The text is passed on as it came; it is not read as a clock here.
        {"text kept as is", element({1, 0, 0, 0, 0, 0}, respBulk(std::string("a\0b", 3))), {1, 0, 0, 0, 0, 0},
         std::string("a\0b", 3)},
    };
    for (const Case& k : cases) {
        testsupport::HiredisReplyPtr r = testsupport::hiredisReply(k.bytes);
        ASSERT_TRUE(r) << k.what;
        OVCReply o(r.get());
        r.reset();  // the record keeps nothing of the reply
        ASSERT_TRUE(o.valid()) << k.what;
        // Each value is the low 32 bits of the reply's integer, read as signed: 4294967303 is 2^32
        // + 7 and gives 7, and 2147483648 is 2^31 and gives INT32_MIN.
        for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(o.value(i), k.values[i]) << k.what << " value " << i;
        EXPECT_EQ(o.replicaId(), k.values[0]);
        EXPECT_EQ(o.shardId(), k.values[1]);
        EXPECT_EQ(o.ovcText(), k.text) << k.what;
    }
}

// A refused reply must leave a record that can still be read: valid() is false, the numbers are 0
// and the text is empty. The seventh element has to be a bulk string and the first six integers,
// so a bulk "1" in first place is refused too.
TEST(OvcReply, RefusesOtherShapesOnce) {
    const std::string bad[] = {
        element({1, 0, 5, 0, 3, 4}, respInteger(7)),      // seventh is an integer
        element({1, 0, 5, 0, 3}, respBulk("0:")),         // six elements
        element({1, 0, 5, 0, 3, 4}, "+0:\r\n"),           // a status is no bulk string
        respArray({respBulk("1"), respInteger(0), respInteger(0), respInteger(0), respInteger(0), respInteger(0),
                   respBulk("0:")}),
        respBulk("2:800,5"),
        "*0\r\n",
    };
    for (const std::string& bytes : bad) {
        testsupport::HiredisReplyPtr r = testsupport::hiredisReply(bytes);
        ASSERT_TRUE(r) << bytes;
        // The capture begins after the bytes are parsed and just before the constructor, so the
        // count below covers one construction.
        testsupport::CapturedLog log;
        OVCReply o(r.get());
        EXPECT_FALSE(o.valid()) << bytes;
        EXPECT_EQ(o.replicaId(), 0);
        EXPECT_EQ(o.value(5), 0);
        EXPECT_EQ(o.ovcText(), "");
        // The line names the type of the whole reply, not of the element at fault: the array cases
        // log 2 (REDIS_REPLY_ARRAY), and the lone bulk string logs 1 (REDIS_REPLY_STRING).
        EXPECT_EQ(log.count("get_peer_ovc: unexpected reply type " + std::to_string(r->type)), 1u) << log.contents();
    }
    // A null reply, which hiredis returns when a connection fails, has to be accepted and give an
    // invalid record.
    OVCReply none(nullptr);
    EXPECT_FALSE(none.valid());
}

}  // namespace
