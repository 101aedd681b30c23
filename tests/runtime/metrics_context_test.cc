// The process metrics context behind GlobalCTX::getDogstatsdContext, made on first use for the
// configured port and read back through the harness's UDP listener standing in for the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "infra/dogstatsd.h"
#include "core/GlobalCTX.h"
#include "tests/support/captured_log.h"
#include "tests/support/udp_listener.h"

namespace {

using namespace std::chrono_literals;

// Gives the test a configuration of its own and no metrics context; the context the test made is
// dropped afterwards (the program itself never destroys it).
class MetricsContext : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedConfig = GlobalCTX::st_config;
        mSavedContext = GlobalCTX::st_dogstatsd;
        GlobalCTX::st_config = &mCfg;
        GlobalCTX::st_dogstatsd = nullptr;
        ASSERT_TRUE(mAgent.start());
    }
    void TearDown() override {
        dogstatsd_destroy(GlobalCTX::st_dogstatsd);
        GlobalCTX::st_dogstatsd = mSavedContext;
        GlobalCTX::st_config = mSavedConfig;
        mAgent.stop();
    }
    // The next datagram, which must be the only one so far.
    std::string onlyDatagram() {
        EXPECT_TRUE(mAgent.waitForDatagrams(1, 10s));
        std::vector<std::string> got = mAgent.datagrams();
        mAgent.clear();
        EXPECT_EQ(1u, got.size());
        return got.empty() ? std::string() : got[0];
    }

    GlobalConfig mCfg;
    testsupport::UdpListener mAgent;
    testsupport::CapturedLog mLog{LVL_INFO};

private:
    GlobalConfig* mSavedConfig = nullptr;
    DogstatsdContext* mSavedContext = nullptr;
};

TEST_F(MetricsContext, NoPortMeansNoMetrics) {
    EXPECT_EQ(nullptr, GlobalCTX::getDogstatsdContext());
    EXPECT_EQ(nullptr, GlobalCTX::st_dogstatsd);
    GlobalCTX::st_config = nullptr;
    EXPECT_EQ(nullptr, GlobalCTX::getDogstatsdContext());
    // Every metrics call accepts the missing context.
    dogstatsd_ctx none = GlobalCTX::getDogstatsdContext();
    dogstatsd_begin(none);
    EXPECT_TRUE(dogstatsd_flush(none));
    EXPECT_EQ(0, dogstatsd_get_port(none));
}

TEST_F(MetricsContext, MadeOnceForTheConfiguredPort) {
    mCfg.dogstatsd_port = (uint16_t)mAgent.port();
    dogstatsd_ctx ctx = GlobalCTX::getDogstatsdContext();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(ctx, GlobalCTX::st_dogstatsd);
    EXPECT_EQ(ctx, GlobalCTX::getDogstatsdContext());
    EXPECT_EQ(mAgent.port(), dogstatsd_get_port(ctx));

    // Outside a batch each gauge is a datagram of its own, without a trailing newline.
    EXPECT_TRUE(dogstatsd_report_metric(GlobalCTX::getDogstatsdContext(), "dst_lag", 12, nullptr));
    EXPECT_EQ("dst_lag:12|g", onlyDatagram());
    EXPECT_TRUE(dogstatsd_report_metric(ctx, "ingress", -3, "target_bdb_id:3,source_id:1,shard_index:0"));
    EXPECT_EQ("ingress:-3|g|#target_bdb_id:3,source_id:1,shard_index:0", onlyDatagram());

    // Inside a batch, nested once, the three gauges leave together when the outermost one closes.
    dogstatsd_begin(ctx);
    EXPECT_FALSE(dogstatsd_report_metric(ctx, "a", 1, nullptr));
    dogstatsd_begin(ctx);
    EXPECT_FALSE(dogstatsd_report_metric(ctx, "b", 2, "t:with spaces|and#marks"));
    EXPECT_FALSE(dogstatsd_flush(ctx));
    EXPECT_FALSE(dogstatsd_report_metric(ctx, "c", INT64_MIN, nullptr));
    EXPECT_EQ(0u, mAgent.count());
    EXPECT_TRUE(dogstatsd_flush(ctx));
    EXPECT_EQ("a:1|g\nb:2|g|#t:with spaces|and#marks\nc:-9223372036854775808|g", onlyDatagram());
}

TEST_F(MetricsContext, ABatchIsCutAtTheGaugeThatReaches4097Bytes) {
    mCfg.dogstatsd_port = (uint16_t)mAgent.port();
    dogstatsd_ctx ctx = GlobalCTX::getDogstatsdContext();
    ASSERT_NE(nullptr, ctx);
    const std::string name(95, 'm');  // 95 + ":1000|g" = 102 bytes a line, 103 with its separator
    dogstatsd_begin(ctx);
    int sentAt = -1;
    for (int i = 0; i < 45 && sentAt < 0; i++) {
        if (dogstatsd_report_metric(ctx, name.c_str(), 1000, nullptr))
            sentAt = i;
    }
    // 39 lines hold 39 * 102 + 38 = 4016 bytes; the 40th makes 4119.
    EXPECT_EQ(39, sentAt);
    EXPECT_EQ(4119u, onlyDatagram().size());
    EXPECT_FALSE(dogstatsd_report_metric(ctx, "rest", 1, nullptr));
    EXPECT_TRUE(dogstatsd_flush(ctx));
    EXPECT_EQ("rest:1|g", onlyDatagram());
}

TEST_F(MetricsContext, APortThatChangesUnderTheContextEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mCfg.dogstatsd_port = (uint16_t)mAgent.port();
    ASSERT_NE(nullptr, GlobalCTX::getDogstatsdContext());
    mCfg.dogstatsd_port = (uint16_t)(mAgent.port() == 65535 ? 1 : mAgent.port() + 1);
    EXPECT_DEATH(GlobalCTX::getDogstatsdContext(), "st_dogstatsd->port\\(\\) == st_config->dogstatsd_port");
}

}  // namespace
