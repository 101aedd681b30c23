// RDB loading thread: the hand-off buffer's bounds and low-watermark messages driven through the
// reader table, cancellation and error reports while a read waits, progress lines, and one full
// conversion of a real snapshot into a real destination on two sockets, reported to an owner
// actor on its own SyncerThread.
#include "syncers/RDBThread.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock/time.h"
#include "runtime/SyncerConfig.h"
#include "runtime/msg_types.h"
#include "runtime/syncer_thread.h"
#include "tests/dumpkit/rdb_convert_support.h"
#include "tests/runtime/test_actor.h"
#include "tests/support/captured_log.h"
#include "tests/support/redis_server.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

constexpr uint64_t MiB = 1024 * 1024;
// Test-only ids: the sentinel that proves every earlier post was delivered, and the loop stop.
constexpr uint32_t kSentinel = ACTION_detail_report;
constexpr uint32_t kStop = ACTION_destruct;

// The RDB thread's owner: records the ids it receives, and the thread they ran on, on its own
// running SyncerThread.
class RecordingOwner : public TestActor {
public:
    explicit RecordingOwner(SyncerThread* thread) {
        snprintf(mName, sizeof(mName), "Syncer_3_1");
        setThread(thread);
    }
    void processMsg(MSG_msg_t& msg) override {
        if (msg.msg == kStop) {
            event_base_loopbreak(mEventBase);
            return;
        }
        std::lock_guard<std::mutex> g(mMu);
        mIds.push_back(msg.msg);
        mSenders.push_back(msg.sender);
        mThreads.push_back(pthread_self());
        mCv.notify_all();
    }
    // Waits (bounded) until `id` has arrived.
    bool waitFor(uint32_t id, std::chrono::milliseconds deadline = 60s) {
        std::unique_lock<std::mutex> l(mMu);
        return mCv.wait_for(l, deadline, [&] { return std::find(mIds.begin(), mIds.end(), id) != mIds.end(); });
    }
    // Every id posted before this call (the sentinel excluded), forgetting them.
    std::vector<uint32_t> settle() {
        postMsg(this, kSentinel, nullptr, nullptr);
        EXPECT_TRUE(waitFor(kSentinel));
        std::lock_guard<std::mutex> g(mMu);
        std::vector<uint32_t> out(mIds.begin(), std::find(mIds.begin(), mIds.end(), kSentinel));
        mIds.clear();
        return out;
    }
    std::vector<MSGRecipient*> senders() {
        std::lock_guard<std::mutex> g(mMu);
        return mSenders;
    }
    std::vector<pthread_t> threads() {
        std::lock_guard<std::mutex> g(mMu);
        return mThreads;
    }

private:
    std::mutex mMu;
    std::condition_variable mCv;
    std::vector<uint32_t> mIds;
    std::vector<MSGRecipient*> mSenders;
    std::vector<pthread_t> mThreads;
};

// An owner on a started worker thread, stopped and freed at the end.
struct OwnerFixture : public ::testing::Test {
    SyncerThread thread;
    RecordingOwner owner{&thread};
    SyncerConfig config;

    OwnerFixture() {
        thread.run_thread();
        config.m.dstAddrInfo.setVersion("7.0.15");  // as processRDB stores it
    }
    ~OwnerFixture() override {
        MSGRecipient::postMsg(&owner, kStop, nullptr, nullptr);
        thread.join();
    }
    // A thread with no destination socket (a parse-only conversion when run).
    std::unique_ptr<RDBThread> make(int64_t expected = 0) {
        return std::make_unique<RDBThread>(&owner, config, nullptr, 0, expected);
    }
};

// Deterministic bytes, shared by the cases (the largest buffer any case fills).
const std::string& bytes() {
    static const std::string b = rdbtest::noise(64 * MiB, 7);
    return b;
}

// Fills the buffer with `n` bytes of bytes() from its start.
void fill(RDBThread& t, uint64_t n) { ASSERT_EQ(t.write(bytes().data(), n), n); }

int readTable(RDBThread& t, void* buf, size_t count) { return RDBThread::kReaderTable.read(&t, buf, count); }

// Ends a thread that waits on `t` when a case leaves early: cancels `t`, then joins.
struct CancelAndJoin {
    RDBThread& t;
    std::function<void()> join;
    bool done = false;
    void operator()() {
        if (!done) join();
        done = true;
    }
    ~CancelAndJoin() {
        if (!done) {
            t.cancel();
            t.write(bytes().data(), 64 * MiB);  // wakes a read even if cancel failed to
            join();
        }
    }
};

using RDBThreadBuffer = OwnerFixture;

TEST_F(RDBThreadBuffer, WriteAcceptsWhatFitsUnder64MiB) {
    struct Case {
        const char* name;
        uint64_t buffered;
        uint64_t offered;
        uint64_t accepted;
    };
    const Case cases[] = {
        {"empty buffer takes all of 10 MiB", 0, 10 * MiB, 10 * MiB},
        {"60 MiB buffered takes 4 of 10 MiB", 60 * MiB, 10 * MiB, 4 * MiB},
        {"64 MiB buffered takes nothing", 64 * MiB, 10 * MiB, 0},
        {"a count of 0 takes nothing", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make();
        fill(*t, c.buffered);
        EXPECT_EQ(t->write(bytes().data(), c.offered), c.accepted);
        EXPECT_EQ(t->evbufLen(), c.buffered + c.accepted);
        EXPECT_EQ(t->evbufTotalRead(), 0u);
    }
    EXPECT_TRUE(owner.settle().empty()) << "write posts nothing";
}

TEST_F(RDBThreadBuffer, ReadPostsTheLowWatermarkOnlyWhenCrossing16MiB) {
    struct Case {
        const char* name;
        uint64_t buffered;
        uint64_t read;
        size_t messages;
    };
    const Case cases[] = {
        {"20 -> 15 MiB crosses", 20 * MiB, 5 * MiB, 1},
        {"15 -> 10 MiB stays below", 15 * MiB, 5 * MiB, 0},
        {"17 -> 16 MiB lands on the mark", 17 * MiB, 1 * MiB, 1},
        {"16 -> 15 MiB starts on the mark", 16 * MiB, 1 * MiB, 0},
        {"30 -> 25 MiB stays above", 30 * MiB, 5 * MiB, 0},
    };
    std::string out(30 * MiB, '\0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make();
        fill(*t, c.buffered);
        ASSERT_EQ(readTable(*t, &out[0], c.read), 1);
        EXPECT_EQ(memcmp(out.data(), bytes().data(), c.read), 0) << "bytes come out in the order written";
        EXPECT_EQ(t->evbufLen(), c.buffered - c.read);
        EXPECT_EQ(t->evbufTotalRead(), c.read);
        EXPECT_EQ(RDBThread::kReaderTable.total_read(t.get()), c.read);
        EXPECT_EQ(owner.settle(), std::vector<uint32_t>(c.messages, MSG_rdb_low_watermark));
    }
}

TEST_F(RDBThreadBuffer, ReadOf100MiBRaisesTheCapacityUntilItCompletes) {
    auto t = make();
    fill(*t, 64 * MiB);
    ASSERT_EQ(t->write(bytes().data(), 1), 0u) << "full before the large read";

    std::string out(100 * MiB, '\0');
    int result = -1;
    std::thread reader([&] { result = readTable(*t, &out[0], out.size()); });
    CancelAndJoin stop{*t, [&] { reader.join(); }};
    // More than 16 MiB wait for a read that wants more: the owner is told to resume its source.
    ASSERT_TRUE(owner.waitFor(MSG_rdb_low_watermark));
    EXPECT_TRUE(t->readWaiting());
    uint64_t more = 0;
    for (int i = 0; i < 4; ++i) more += t->write(bytes().data(), 10 * MiB);
    EXPECT_EQ(more, 36 * MiB) << "accepted until 100 MiB are buffered";
    ASSERT_TRUE(testsupport::waitFor([&] { return !t->readWaiting(); }, 10s)) << "the filled read woke";
    stop();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(t->evbufTotalRead(), 100 * MiB);
    EXPECT_EQ(t->evbufLen(), 0u);
    EXPECT_EQ(memcmp(out.data(), bytes().data(), 64 * MiB), 0);
    EXPECT_EQ(memcmp(out.data() + 64 * MiB, bytes().data(), 10 * MiB), 0);
    EXPECT_FALSE(t->readWaiting());
    for (uint32_t id : owner.settle()) EXPECT_EQ(id, MSG_rdb_low_watermark);
    EXPECT_EQ(t->write(bytes().data(), 64 * MiB + 1), 64 * MiB) << "back to 64 MiB once the read is done";
}

TEST_F(RDBThreadBuffer, DiscardEmptiesTheBuffer) {
    auto t = make();
    fill(*t, 3 * MiB);
    EXPECT_EQ(RDBThread::kReaderTable.discard(t.get()), 1);
    EXPECT_EQ(t->evbufLen(), 0u);
    EXPECT_EQ(t->evbufTotalRead(), 0u);
    EXPECT_EQ(RDBThread::kReaderTable.unused1, nullptr);
    EXPECT_EQ(RDBThread::kReaderTable.unused4, nullptr);
}

using RDBThreadStop = OwnerFixture;

// A read waiting on an empty buffer is woken by each way of stopping and gives up; afterwards every
// read and the cancelled callback say stop, and bytes already buffered are not handed out.
TEST_F(RDBThreadStop, CancelOrErrorReportWakesAWaitingReadWhichReturns0) {
    struct Case {
        const char* name;
        bool cancel;  // else the converter's error report
    };
    for (const Case& c : {Case{"cancel", true}, Case{"error report", false}}) {
        SCOPED_TRACE(c.name);
        auto t = make();
        EXPECT_EQ(RDBThread::cancelledCb(t.get()), 0);
        char buf[64];
        int result = -1;
        std::thread reader([&] { result = readTable(*t, buf, sizeof(buf)); });
        CancelAndJoin stop{*t, [&] { reader.join(); }};
        ASSERT_TRUE(testsupport::waitFor([&] { return t->readWaiting(); }, 10s));
        if (c.cancel)
            t->cancel();
        else
            EXPECT_EQ(RDBThread::errorCb(t.get(), "ERR first"), -1);
        ASSERT_TRUE(testsupport::waitFor([&] { return !t->readWaiting(); }, 10s)) << "the read woke";
        stop();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(t->failed());
        EXPECT_FALSE(t->readWaiting());
        EXPECT_EQ(RDBThread::cancelledCb(t.get()), 1);
        fill(*t, sizeof(buf));
        EXPECT_EQ(readTable(*t, buf, sizeof(buf)), 0);
        EXPECT_EQ(readTable(*t, buf, 0), 0);
        EXPECT_EQ(t->evbufTotalRead(), 0u);
        EXPECT_STREQ(t->errorText(), c.cancel ? "" : "ERR first");
    }
    EXPECT_TRUE(owner.settle().empty());
}

TEST_F(RDBThreadStop, TheFirstErrorTextIsKeptAndCutTo511Characters) {
    auto t = make();
    std::string longText(600, 'e');
    EXPECT_EQ(RDBThread::errorCb(t.get(), longText.c_str()), -1);
    EXPECT_EQ(RDBThread::errorCb(t.get(), "ERR second"), -1);
    EXPECT_EQ(std::string(t->errorText()), longText.substr(0, 511));
    EXPECT_TRUE(t->failed());
}

// The thread body: what run posts for each way a conversion ends.
TEST_F(RDBThreadStop, RunPostsNothingWhenCancelledWhileTheReadWaits) {
    testsupport::CapturedLog log(LVL_INFO);
    config.m.try_rdb_restore = true;
    auto t = make(1000);
    t->run_thread();
    EXPECT_TRUE(testsupport::waitFor([&] { return t->readWaiting(); }, 10s));
    t->cancel();
    t->join();
    EXPECT_TRUE(owner.settle().empty());
    EXPECT_TRUE(log.contains("RDBThread: sock2sock_rdb_to_cmds would try restore = 1\n"));
    EXPECT_EQ(log.count("RDBThread: sock2sock_rdb_to_cmds returned with ret = -2, redis_error_msg = "), 1u);
}

TEST_F(RDBThreadStop, RunPostsTheSyncErrorWithTheConvertersText) {
    testsupport::CapturedLog log(LVL_INFO);
    auto t = make();
    t->run_thread();
    const std::string notASnapshot = "NOTASNAPSHOT";
    EXPECT_EQ(t->write(notASnapshot.data(), notASnapshot.size()), notASnapshot.size());
    if (!owner.waitFor(MSG_rdb_sync_error)) {
        ADD_FAILURE() << "no MSG_rdb_sync_error";
        t->cancel();
    }
    t->join();
    EXPECT_EQ(owner.settle(), std::vector<uint32_t>{MSG_rdb_sync_error});
    ASSERT_FALSE(owner.senders().empty());
    EXPECT_EQ(owner.senders()[0], nullptr) << "posted with no sender";
    EXPECT_STRNE(t->errorText(), "");
    EXPECT_TRUE(t->failed());
    EXPECT_TRUE(log.contains(std::string("RDBThread: sock2sock_rdb_to_cmds returned with ret = -1, redis_error_msg = ") +
                             t->errorText()));
}

using RDBThreadProgress = OwnerFixture;

// Progress lines: at most one per second and per whole percent, the 100 per cent line always.
// Each case runs within one second of the coarse clock; a run that straddles a second is repeated.
TEST_F(RDBThreadProgress, OneLinePerSecondAndPercentAndAlwaysAt100) {
    struct Case {
        const char* name;
        int64_t expected;
        std::vector<int64_t> steps;
        std::vector<std::string> lines;
    };
    std::vector<int64_t> onePercentSteps;
    for (int64_t v = 10; v <= 1000; v += 10) onePercentSteps.push_back(v);
    const std::vector<Case> cases = {
        {"1 to 100 per cent within a second",
         1000,
         onePercentSteps,
         {"Syncer_3_1 RDB 1.00% done: 10 out of 1000 \n", "Syncer_3_1 RDB 100.00% done: 1000 out of 1000 \n"}},
        {"the same whole percent twice", 1000, {15, 19}, {"Syncer_3_1 RDB 1.50% done: 15 out of 1000 \n"}},
        {"beyond the expected total raises it",
         1000,
         {500, 1500},
         {"Syncer_3_1 RDB 50.00% done: 500 out of 1000 \n", "Syncer_3_1 RDB 100.00% done: 1500 out of 1500 \n"}},
        {"nothing expected yet", 0, {0, 40}, {"Syncer_3_1 RDB 100.00% done: 40 out of 40 \n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 5; ++attempt) {
            testsupport::CapturedLog log(LVL_INFO);
            auto t = make(c.expected);
            int64_t before = infra::clock::now_realtime_coarse().secs();
            for (int64_t v : c.steps) RDBThread::progressCb(t.get(), v);
            if (infra::clock::now_realtime_coarse().secs() != before) continue;
            std::vector<std::string> lines;
            for (const std::string& l : log.lines())
                if (l.find(" done: ") != std::string::npos) lines.push_back(l.substr(l.find("Syncer_3_1")) + "\n");
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(t->expectedTotal(), std::max(c.expected, c.steps.back()));
            break;
        }
    }
}

TEST_F(RDBThreadProgress, NothingOnceFailed) {
    testsupport::CapturedLog log(LVL_INFO);
    auto t = make(1000);
    t->cancel();
    RDBThread::progressCb(t.get(), 2000);
    EXPECT_EQ(log.count(" done: "), 0u);
    EXPECT_EQ(t->expectedTotal(), 1000);
}

// A mixed data set: every basic type, expiries, values over 64 KiB and enough keys for a snapshot
// of a megabyte.
void populateSource(RedisServer& s) {
    auto must = [&](const std::vector<std::string>& args) {
        testsupport::RespReply r = s.command(args);
        ASSERT_FALSE(r.isError() || r.isIoError()) << args[0] << ": " << r.describe();
    };
    must({"DEBUG", "POPULATE", "5000", "pop", "64"});
    must({"SET", "s:int", "12345"});
    must({"SET", "s:big", rdbtest::noise(500000, 11)});
    must({"SET", "s:exp", "expiring", "PXAT", "4102444800000"});
    std::vector<std::string> cmd = {"RPUSH", "l:long"};
    for (int i = 0; i < 3000; ++i) cmd.push_back("element-" + std::to_string(i));
    must(cmd);
    must({"RPUSH", "l:big", rdbtest::noise(100000, 12), "x"});
    must({"HSET", "h:small", "f", "v", "n", "7"});
    cmd = {"HSET", "h:long"};
    for (int i = 0; i < 1000; ++i) {
        cmd.push_back("field-" + std::to_string(i));
        cmd.push_back(rdbtest::noise(100, static_cast<uint32_t>(i)));
    }
    must(cmd);
    must({"SADD", "set:ints", "1", "-3", "70000", "5000000000"});
    must({"SADD", "set:strs", "a", "b", rdbtest::noise(70000, 13)});
    must({"ZADD", "z:small", "1.5", "a", "-2", "b", "inf", "c"});
    must({"XADD", "st", "1-1", "f", "v"});
    must({"XADD", "st", "2-1", "g", "w"});
    must({"PEXPIREAT", "h:small", "4102444800000"});
}

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// n blocking connections to the destination with 2-second time-outs, as the syncer opens them.
std::vector<ContextPtr> connectDst(RedisServer& dst, int n) {
    std::vector<ContextPtr> ctxs;
    for (int i = 0; i < n; ++i) {
        redisContext* c = redisConnect(dst.host().c_str(), dst.port());
        if (c == nullptr || c->err != 0) {
            ADD_FAILURE() << "connect to the destination failed";
            if (c) redisFree(c);
            break;
        }
        struct timeval tv = {2, 0};
        redisSetTimeout(c, tv);
        ctxs.emplace_back(c);
    }
    return ctxs;
}

using RDBThreadEndToEnd = OwnerFixture;

// A real snapshot written in chunks by the owner's side, converted by the RDB thread over two
// sockets into a real destination, which then holds the source's data; the owner hears of it on
// its own thread. A snapshot key replaces the destination's, but a counter adds to it: a key of the
// wrong type under a counter's name turns the same run into a sync error carrying the
// destination's reply; the numeric-as-counter setting reaches the converter.
TEST_F(RDBThreadEndToEnd, SnapshotFedInChunksRebuildsTheSourceOnTheDestination) {
    RedisServer src(rdbtest::serverOptions()), dst(rdbtest::serverOptions());
    ASSERT_TRUE(src.start());
    ASSERT_TRUE(dst.start());
    populateSource(src);
    const std::string snapshot = rdbtest::captureSnapshot(src);
    ASSERT_GT(snapshot.size(), 8u * 64 * 1024) << "fed in many chunks";

    enum class Dst { Clean, WrongType, Counters };
    struct Case {
        const char* name;
        Dst dst;
    };
    const Case cases[] = {{"clean destination", Dst::Clean},
                          {"a counter's key holds a list", Dst::WrongType},
                          {"numbers added to what the destination holds", Dst::Counters}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dst.command({"FLUSHALL"}).isOk());
        if (c.dst == Dst::WrongType) {
            ASSERT_EQ(dst.command({"RPUSH", "s:int", "not a counter"}).integer, 1);
        }
        if (c.dst == Dst::Counters) {
            ASSERT_TRUE(dst.command({"SET", "s:int", "5"}).isOk());
        }
        config.m.numeric_as_counter = c.dst != Dst::Clean;
        std::vector<ContextPtr> conns = connectDst(dst, 2);
        ASSERT_EQ(conns.size(), 2u);
        redisContext* ctxs[] = {conns[0].get(), conns[1].get()};
        // The version as the syncer stores it from the destination's INFO line.
        std::string info = dst.command({"INFO", "server"}).str;
        size_t p = info.find("redis_version:");
        ASSERT_NE(p, std::string::npos);
        ASSERT_EQ(config.m.dstAddrInfo.setVersion(info.c_str() + p, info.find('\r', p) - p), 1);

        testsupport::CapturedLog log(LVL_INFO);
        RDBThread t(&owner, config, ctxs, 2, static_cast<int64_t>(snapshot.size()));
        t.run_thread();
        CancelAndJoin stop{t, [&] { t.join(); }};
        const uint32_t done = c.dst == Dst::WrongType ? MSG_rdb_sync_error : MSG_rdb_sync_performed;
        size_t pos = 0;
        while (pos < snapshot.size() && !t.failed()) {
            uint64_t offered = std::min<size_t>(64 * 1024, snapshot.size() - pos);
            uint64_t took = t.write(snapshot.data() + pos, offered);
            pos += took;
            if (took < offered) {
                ASSERT_TRUE(testsupport::waitFor([&] { return t.evbufLen() <= RDBThread::EVBUF_LOW_WATERMARK; }, 60s));
            }
        }
        ASSERT_TRUE(owner.waitFor(done));
        stop();
        EXPECT_EQ(owner.settle(), std::vector<uint32_t>{done});
        for (pthread_t tid : owner.threads()) EXPECT_TRUE(pthread_equal(tid, thread.getThreadId()));
        if (c.dst == Dst::WrongType) {
            EXPECT_STREQ(t.errorText(), "WRONGTYPE Operation against a key holding the wrong kind of value");
            continue;
        }
        if (c.dst == Dst::Counters) {
            EXPECT_EQ(dst.command({"GET", "s:int"}).str, "12350");
            EXPECT_EQ(dst.command({"HGET", "h:small", "n"}).str, "7");
            continue;
        }
        EXPECT_STREQ(t.errorText(), "");
        EXPECT_EQ(t.evbufTotalRead(), snapshot.size());
        EXPECT_EQ(t.evbufLen(), 0u);
        EXPECT_EQ(dst.command({"DEBUG", "DIGEST"}).describe(), src.command({"DEBUG", "DIGEST"}).describe());
        rdbtest::expectSameData(src, dst);
        EXPECT_EQ(log.count("Syncer_3_1 RDB 100.00% done: "), 1u);
    }
}

}  // namespace
