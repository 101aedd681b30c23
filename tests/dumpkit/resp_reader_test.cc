// The incremental RESP reader: callback sequences for every value shape, the same sequence under
// every split point and random piece sizes, stops and refusals, bad input, large bulks streamed
// in pieces, the diagnostic fields, and a real server's replication stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dumpkit/resp_reader.h"
#include "tests/dumpkit/resp_reader_driver.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp.h"
#include "tests/support/wait.h"

namespace {

using respdrv::Options;
using respdrv::Outcome;
using respdrv::Table;
using testsupport::encodeCommand;

// Builds one request in wire form, an array of bulks: {"SET", "k", "v"} becomes
// "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n".
std::string cmd(const std::vector<std::string>& args) { return encodeCommand(args); }

// A stream of requests as a source sends them, the special commands of the syncer included.
std::string requestStream() {
    std::string s;
    s += cmd({"SELECT", "5"});
    s += cmd({"SET", "key:000000000001", "value-0123456789abcdef"});
    s += cmd({"HSET", "h", "f1", "v1", "f2", "v2"});
    s += cmd({"INCR", "counter"});
    s += cmd({"ZADD", "z", "1.5", "member"});
    s += cmd({"MULTI"}) + cmd({"SET", "a", "1"}) + cmd({"EXEC"}) + cmd({"discard"});
    s += cmd({"crdt.multi"}) + cmd({"crdt.exec"});
    s += cmd({"FLUSHdb"}) + cmd({"flushall"});
    s += cmd({"S_PROG", "40"});
    s += cmd({"FT.SAFEADD", "idx{shard}", "doc{a}1", "1.0", "FIELDS", "t", "hello"});
    s += cmd({"_FT.DEL", "idx", "doc"});
    s += cmd({"crdt.endmerge"});
    s += cmd({"PING"});
    s += cmd({"SET", "", ""});                                      // empty bulks
    // The explicit length is needed because the payload holds a NUL, where construction from a
    // plain C string would end. The 14 bytes are the 13 written out plus the literal's own
    // terminator, so the bulk ends in 'z' and another NUL.
    s += cmd({"SET", "bin", std::string("a\r\n$3\r\n*1\r\n\0z", 14)});  // protocol bytes inside
    s += cmd({std::string(30, 'x'), "arg"});                        // a name longer than 21
    return s;
}

// Replies of every type a destination sends.
std::string replyStream() {
    // "+a\rb" puts a CR that no LF follows inside a status line, which has to stay part of the
    // text. The reply "*1 *1 *1 $-1" ends three arrays at once with a null bulk.
    return "+OK\r\n-ERR wrong number of arguments\r\n:0\r\n:-42\r\n$-1\r\n$0\r\n\r\n$5\r\nhello\r\n"
           "*-1\r\n*0\r\n*2\r\n$1\r\na\r\n*2\r\n:1\r\n*0\r\n*3\r\n+OK\r\n-WRONGTYPE bad\r\n:3\r\n"
           "+a\rb\r\n*1\r\n*1\r\n*1\r\n$-1\r\n+QUEUED\r\n";
}

// Requests with bulks larger than the work buffer, and one just inside it.
std::string bigStream() {
    std::string s = cmd({"SET", "big", std::string(300 * 1024, 'v')});
    s += cmd({"SET", "k", "v"});
    s += cmd({"SET", "near", std::string(ULMO_WBUFF_SIZE - 40, 'n')});
    // Here the oversized bulk is the key, not the last argument, so parsing has to go on correctly
    // with another bulk after a streamed one.
    s += cmd({"SET", std::string(70000, 'k'), "v"});
    return s;
}

// Names are only for failure messages. "requests" and "replies" are below 4096 bytes and so get
// every split point in the split test; "big" is covered by random cuts alone.
std::vector<std::pair<const char*, std::string>> corpus() {
    return {{"requests", requestStream()}, {"replies", replyStream()}, {"big", bigStream()}};
}

// Returns strictly ascending offsets between 1 and size - 1, the order Driver::deliver insists on.
// An input of fewer than two bytes has no inner offset and gets no cuts. The generator is passed
// by reference so that successive calls give different cuts while a fixed seed keeps the sequence
// repeatable.
std::vector<size_t> randomCuts(size_t size, std::mt19937& rng) {
    std::vector<size_t> cuts;
    if (size < 2) return cuts;
    // Mostly small pieces, sometimes large ones, so that pieces end inside headers, payloads and
    // closing CR LFs alike.
    std::uniform_int_distribution<int> kind(0, 3);
    size_t at = 0;
    for (;;) {
        // One step in four is drawn from 1 to 200000, the others from 1 to 40. For a short input a
        // large step usually passes the end at once, which leaves few or no cuts.
        size_t step = kind(rng) == 0 ? std::uniform_int_distribution<size_t>(1, 200000)(rng)
                                     : std::uniform_int_distribution<size_t>(1, 40)(rng);
        at += step;
        // The end of the input is never a cut, because Driver::runAll appends it itself; steps of
        // at least 1 rule out empty pieces.
        if (at >= size) break;
        cuts.push_back(at);
    }
    return cuts;
}

// Compares a run with the full-table, uncut baseline after projecting the baseline to the
// callbacks table t has. One baseline per input therefore serves all three tables.
void expectSame(const Outcome& baseline, const Outcome& r, Table t, const std::string& what) {
    // A fatal assertion returns from this helper only, so it skips the event comparison but the
    // calling test carries on with its next variant.
    ASSERT_EQ(r.violation, "") << what;
    EXPECT_EQ(respdrv::project(baseline.events, t), r.events) << what;
}

// Pins the exact sequences that the other tests take as their baseline. "BS" reads
// level/length/index/size: in "nested", "BS 2/2/1/0" is the second element of the inner
// two-element array, an empty bulk. A null bulk still gets its start (size -1) and end, while a
// null array is only passed through. An error's text is reported before its bytes are passed.
TEST(RespReaderEvents, EveryValueShape) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"request", cmd({"SET", "k", "v"}),
         {"P:*3\r\n", "BS 1/3/0/3", "P:$3\r\nSET\r\n", "BE", "BS 1/3/1/1", "P:$1\r\nk\r\n", "BE", "BS 1/3/2/1",
          "P:$1\r\nv\r\n", "BE", "END"}},
        {"status", "+OK\r\n", {"P:+OK\r\n", "END"}},
        {"error", "-ERR no\r\n", {"ERR:ERR no", "P:-ERR no\r\n", "END"}},
        {"integer", ":-7\r\n", {"P::-7\r\n", "END"}},
        {"bulk", "$2\r\nab\r\n", {"BS 0/0/0/2", "P:$2\r\nab\r\n", "BE", "END"}},
        {"empty bulk", "$0\r\n\r\n", {"BS 0/0/0/0", "P:$0\r\n\r\n", "BE", "END"}},
        {"null bulk", "$-1\r\n", {"BS 0/0/0/-1", "P:$-1\r\n", "BE", "END"}},
        {"null array", "*-1\r\n", {"P:*-1\r\n", "END"}},
        {"empty array", "*0\r\n", {"P:*0\r\n", "END"}},
        {"nested",
         "*3\r\n$1\r\na\r\n*2\r\n:1\r\n$0\r\n\r\n-E x\r\n",
         {"P:*3\r\n", "BS 1/3/0/1", "P:$1\r\na\r\n", "BE", "P:*2\r\n:1\r\n", "BS 2/2/1/0", "P:$0\r\n\r\n", "BE",
          "ERR:E x", "P:-E x\r\n", "END"}},
        {"two values", ":1\r\n:2\r\n", {"P::1\r\n", "END", "P::2\r\n", "END"}},
    };
    for (const Case& c : cases) {
        // Default options mean the full table and no cuts, so the whole input is available from
        // the first fill.
        Outcome r = respdrv::run(c.input, Options{});
        EXPECT_EQ(r.violation, "") << c.name;
        EXPECT_EQ(r.events, c.events) << c.name;
        EXPECT_EQ(r.passed, c.input) << c.name;
    }
}

// Where pieces end must not show in the callbacks. The baseline is first checked to be complete
// and free of errors, since every variant is judged against it.
TEST(RespReaderSplits, EverySplitPointAndRandomPiecesGiveTheSameCallbacks) {
    std::mt19937 rng(20240611);
    for (const auto& [name, input] : corpus()) {
        Outcome base = respdrv::run(input, Options{});
        ASSERT_EQ(base.violation, "") << name;
        ASSERT_EQ(base.protocolErrors, 0) << name;
        ASSERT_EQ(base.passed, input) << name;
        for (Table t : {Table::Full, Table::PassOnly, Table::Dst}) {
            if (input.size() < 4096) {
                // k runs from 1 to size - 1, so both pieces hold at least one byte and each
                // boundary inside a header, payload or CR LF is hit once.
                for (size_t k = 1; k < input.size(); ++k) {
                    Options o;
                    o.table = t;
                    o.cuts = {k};
                    expectSame(base, respdrv::run(input, o), t, std::string(name) + " split " + std::to_string(k));
                }
            }
            for (int i = 0; i < 60; ++i) {
                Options o;
                o.table = t;
                o.cuts = randomCuts(input.size(), rng);
                // Every third round also caps each fill at 1 to 64 bytes, so the reader sees short
                // reads even when more of the input is available.
                if (i % 3 == 0) o.maxFill = 1 + rng() % 64;
                Outcome r = respdrv::run(input, o);
                expectSame(base, r, t, std::string(name) + " random " + std::to_string(i));
                // The destination's table has no pass-through callback, so its passed string stays
                // empty.
                if (t != Table::Dst) {
                    EXPECT_EQ(r.passed, input) << name;
                }
            }
        }
    }
}

// Checks where values end against a second, independent parser, so that a mistake in the reader's
// own idea of a boundary cannot hide in a baseline made by the same reader.
TEST(RespReaderSplits, ValueBoundariesMatchTheHarnessParser) {
    for (const auto& [name, input] : corpus()) {
        Options o;
        o.table = Table::PassOnly;
        Outcome r = respdrv::run(input, o);
        ASSERT_EQ(r.violation, "") << name;
        // Without bulk callbacks (and error texts set aside) each value is one run of passed
        // bytes followed by its end.
        std::vector<std::string> events;
        // An error inside an array splits the run of passed bytes: "*3 +OK -WRONGTYPE bad :3"
        // arrives as P, ERR, P. Dropping the ERR event leaves two neighbouring P events, which are
        // joined here by cutting the second one's "P:" prefix.
        for (const std::string& e : r.events) {
            if (e.compare(0, 4, "ERR:") == 0) continue;
            if (e[0] == 'P' && !events.empty() && events.back()[0] == 'P') {
                events.back() += e.substr(2);
            } else {
                events.push_back(e);
            }
        }
        size_t at = 0;
        size_t ev = 0;
        while (at < input.size()) {
            size_t used = 0;
            testsupport::RespReply reply;
            ASSERT_EQ(testsupport::parseResp(input.data() + at, input.size() - at, &used, &reply),
                      testsupport::RespParse::Complete);
            // Two events are read per value, so both must exist before ev is advanced twice.
            ASSERT_LT(ev + 1, events.size()) << name;
            EXPECT_EQ(events[ev++], "P:" + input.substr(at, used)) << name << " at " << at;
            EXPECT_EQ(events[ev++], "END") << name << " at " << at;
            at += used;
        }
        // No events may be left over once the other parser has used up the input.
        EXPECT_EQ(ev, events.size()) << name;
    }
}

// A stop must neither lose nor repeat anything: with the driver calling again after each one,
// events and bytes equal those of a run without stops.
TEST(RespReaderStops, StopAtRequestEndResumesAtTheNextByte) {
    std::mt19937 rng(7);
    for (const auto& [name, input] : corpus()) {
        Outcome base = respdrv::run(input, Options{});
        for (unsigned every : {1u, 2u, 5u}) {
            for (int i = 0; i < 20; ++i) {
                Options o;
                o.stopEveryEnd = every;
                // The first round has no cuts, so many requests share a fill and the reader has to
                // resume from bytes it already holds.
                if (i > 0) o.cuts = randomCuts(input.size(), rng);
                Outcome r = respdrv::run(input, o);
                expectSame(base, r, Table::Full, std::string(name) + " stop every " + std::to_string(every));
                EXPECT_EQ(r.passed, input) << name;
            }
        }
    }
    // Two requests in one piece: each call ends right after one request, the next starts at the
    // following byte, and only then does the reader ask for input again.
    struct Two {
        std::string in;
        size_t fed = 0;
        std::string passed;
        int ends = 0;
        int fills = 0;
    } two;
    two.in = cmd({"SET", "a", "1"}) + cmd({"INCR", "c"});
    ulmo_callbacks_t cbs{};
    // The callbacks are plain function pointers, so the lambdas capture nothing and reach their
    // state through ctx. After both requests are handed out n is 0, which tells the reader that
    // nothing more has arrived.
    cbs.on_fill = [](void* ctx, char* buf, size_t cap) -> size_t {
        Two* t = static_cast<Two*>(ctx);
        t->fills++;
        size_t n = std::min(cap, t->in.size() - t->fed);
        t->in.copy(buf, n, t->fed);
        t->fed += n;
        return n;
    };
    cbs.on_pass = [](void* ctx, const char* b, size_t n) {
        static_cast<Two*>(ctx)->passed.append(b, n);
        return 1;
    };
    cbs.on_end = [](void* ctx) {
        static_cast<Two*>(ctx)->ends++;
        return -2;
    };
    // make_unique with empty parentheses value-initialises the state; the reader relies on
    // starting from zeroed fields.
    auto reader = std::make_unique<ulmo_reader_t>();
    reader->ctx = &two;
    reader->cbs = &cbs;
    EXPECT_EQ(non_block_read_ulmo(reader.get()), ULMO_STOPPED);
    EXPECT_EQ(two.ends, 1);
    EXPECT_EQ(two.passed, cmd({"SET", "a", "1"}));
    EXPECT_EQ(non_block_read_ulmo(reader.get()), ULMO_STOPPED);
    EXPECT_EQ(two.ends, 2);
    EXPECT_EQ(two.passed, two.in);
    // Still one fill after two requests: the second was parsed from the work buffer, without
    // asking for input.
    EXPECT_EQ(two.fills, 1);
    // Only this third call runs out of buffered bytes. Its fill returns 0, so the result is "need
    // input" and no further end is reported.
    EXPECT_EQ(non_block_read_ulmo(reader.get()), ULMO_NEED_INPUT);
    EXPECT_EQ(two.ends, 2);
}

// The driver records a piece only when it accepts it and checks that a refused one comes back
// unchanged, so equal events and bytes show that nothing was lost or doubled. The destination's
// table is left out because it has no callback that could refuse.
TEST(RespReaderStops, RefusedPassThroughIsOfferedAgain) {
    std::mt19937 rng(11);
    for (const auto& [name, input] : corpus()) {
        Outcome base = respdrv::run(input, Options{});
        for (Table t : {Table::Full, Table::PassOnly}) {
            // The count includes repeated offers. With 2, the first offer is accepted, the second
            // refused, its repeat accepted as the third, and the fourth refused. A value of 1
            // would refuse every offer and never get on.
            for (unsigned every : {2u, 3u, 7u}) {
                for (int i = 0; i < 20; ++i) {
                    Options o;
                    o.table = t;
                    o.refuseEveryPass = every;
                    // Odd rounds add a stop at every third request end, so both kinds of
                    // interruption meet in one run.
                    o.stopEveryEnd = i % 2 ? 3 : 0;
                    if (i > 0) o.cuts = randomCuts(input.size(), rng);
                    Outcome r = respdrv::run(input, o);
                    expectSame(base, r, t, std::string(name) + " refuse every " + std::to_string(every));
                    EXPECT_EQ(r.passed, input) << name;
                }
            }
        }
    }
}

// Wraps the integer 1 in depth one-element arrays: nested(2) is "*1\r\n*1\r\n:1\r\n". It serves
// both sides of the nesting limit, ULMO_MAX_LEVEL accepted and one more refused.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "*1\r\n";
    return s + ":1\r\n";
}

// Each input must end in exactly one protocol error with the same text, however it is split and
// whichever callbacks exist. The driver also calls once more after the error and requires the same
// result without any callback.
TEST(RespReaderBadInput, EachReportsOneProtocolErrorAndRefusesMore) {
    const std::string ok = cmd({"SET", "a", "1"});
    struct Case {
        const char* name;
        std::string input;
        size_t validPrefix;  // bytes of whole values before the bad one
    };
    // Some cases are refused for their form, not their value: "$-0" and the 25-digit length both
    // denote small numbers. The unended line has to be refused without its CR LF ever arriving.
    const std::vector<Case> cases = {
        {"bad type byte", ok + "!x\r\n", ok.size()},
        {"bad type inside array", "*2\r\n$1\r\na\r\n%1\r\n", 0},
        {"inline command", "PING\r\n", 0},
        {"bare line end", "\r\n", 0},
        {"negative bulk length", "$-2\r\n", 0},
        {"negative zero length", "$-0\r\n", 0},
        {"negative array length", "*-5\r\n", 0},
        {"bulk beyond 512 MB", "$536870913\r\n", 0},
        {"array beyond 512 MB", "*536870913\r\n", 0},
        {"length with 25 digits", "$0000000000000000000000001\r\n", 0},
        {"nesting too deep", nested(ULMO_MAX_LEVEL + 1), 0},
        {"line over the bound", "+" + std::string(ULMO_MAX_LINE, 'a') + "\r\n", 0},
        {"line over the bound, unended", ok + "-" + std::string(ULMO_MAX_LINE + 10, 'e'), ok.size()},
        {"bulk without its CR LF", "$5\r\nhelloXY", 0},
        {"bulk with CR only", "$1\r\na\rX", 0},
        {"letter in a length", "$3x\r\n", 0},
        {"empty length", "$\r\n", 0},
        {"empty integer", ":\r\n", 0},
        {"letter in an integer", ":12a\r\n", 0},
        {"CR not followed by LF", "*1\r\r", 0},
        {"LF without CR", "+OK\n", 0},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        Outcome base = respdrv::run(c.input, Options{});
        ASSERT_EQ(base.violation, "") << c.name;
        ASSERT_EQ(base.protocolErrors, 1) << c.name;
        ASSERT_EQ(base.events.back().compare(0, 5, "PERR:"), 0) << c.name;
        std::vector<Options> variants;
        // Single splits are tried only on inputs under 256 bytes; the long-line cases would
        // otherwise need a run for each of their many offsets.
        for (size_t k = 1; k < c.input.size() && c.input.size() < 256; ++k) {
            Options o;
            o.cuts = {k};
            variants.push_back(o);
        }
        for (int i = 0; i < 20; ++i) {
            Options o;
            // Cycles through the enumerators Full, PassOnly and Dst, whose values are 0, 1 and 2.
            o.table = static_cast<Table>(i % 3);
            o.cuts = randomCuts(c.input.size(), rng);
            variants.push_back(o);
        }
        for (const Options& o : variants) {
            Outcome r = respdrv::run(c.input, o);
            ASSERT_EQ(r.violation, "") << c.name;
            EXPECT_EQ(r.protocolErrors, 1) << c.name;
            EXPECT_EQ(r.events.back(), base.events.back()) << c.name;
            // What was passed is the input's start; every whole value before the bad one is in it.
            EXPECT_EQ(c.input.compare(0, r.passed.size(), r.passed), 0) << c.name;
            // At least, not exactly: bytes of the bad value that came before its error may have
            // been passed as well. Without pass-through there is nothing to measure.
            if (o.table != Table::Dst) {
                EXPECT_GE(r.passed.size(), c.validPrefix) << c.name;
            }
        }
    }
}

TEST(RespReaderBadInput, LimitsThemselvesAreAccepted) {
    struct Case {
        const char* name;
        std::string input;
    };
    // The accepted side of the limits refused above. The line bound counts the type byte and the
    // CR LF: 1 + (ULMO_MAX_LINE - 3) + 2 is exactly ULMO_MAX_LINE. The two longest headers come
    // without their contents, so the reader ends up waiting for input, which is not an error.
    // Integers have no such range check, as the 20-digit one shows.
    const std::vector<Case> cases = {
        {"deepest nesting", nested(ULMO_MAX_LEVEL)},
        {"longest line", "+" + std::string(ULMO_MAX_LINE - 3, 'a') + "\r\n"},
        {"longest bulk header", "$536870912\r\n"},
        {"longest array header", "*536870912\r\n"},
        {"large integer", ":-99999999999999999999\r\n"},
    };
    for (const Case& c : cases) {
        Outcome r = respdrv::run(c.input, Options{});
        EXPECT_EQ(r.violation, "") << c.name;
        EXPECT_EQ(r.protocolErrors, 0) << c.name;
    }
    respdrv::Driver d("$536870912\r\n", Options{});
    // The header is 12 bytes: '$', nine digits and CR LF. True here means that the reader took it
    // and wants more.
    ASSERT_TRUE(d.deliver(12));
    EXPECT_EQ(d.reader().ulmo_state, ULMO_ST_BULK);
    // The count covers the payload and its closing CR LF: 536870912 + 2.
    EXPECT_EQ(d.reader().to_read, 536870914LL);
}

TEST(RespReaderStreaming, LargeBulkIsPassedInPiecesAsItArrives) {
    const size_t size = 16 << 20;
    const std::string input = cmd({"SET", "big", std::string(size, 'q')}) + cmd({"PING"});
    const std::string head = "*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$16777216\r\n";
    // The offsets below are computed from head.size(), so the assumed header must match the
    // encoded request byte for byte.
    ASSERT_EQ(input.compare(0, head.size(), head), 0);
    respdrv::Driver d(input, Options{});
    const size_t piece = 1 << 20;
    // The first stop is 1 MiB into the payload and the last is 1 MiB before its end, so each of
    // the 15 rounds leaves the reader in the middle of the bulk.
    for (size_t upto = head.size() + piece; upto < head.size() + size; upto += piece) {
        ASSERT_TRUE(d.deliver(upto));
        // Everything that arrived was passed on; nothing of the bulk is held back.
        EXPECT_EQ(d.result().passed.size(), upto);
        EXPECT_EQ(d.reader().ulmo_state, ULMO_ST_BULK);
        // What is left of the payload plus its CR LF. After the first round that is 15 MiB + 2 =
        // 15728642, after the last 1 MiB + 2 = 1048578.
        EXPECT_EQ(d.reader().to_read, static_cast<long long>(head.size() + size + 2 - upto));
        EXPECT_EQ(d.reader().level, 1);
        // The element being read still counts as left; it is taken off only when it is complete.
        EXPECT_EQ(d.reader().mbulkleft[1], 1);
    }
    ASSERT_TRUE(d.deliver(input.size()));
    const Outcome& r = d.result();
    EXPECT_EQ(r.passed, input);
    EXPECT_LE(r.maxPiece, static_cast<size_t>(ULMO_WBUFF_SIZE));
    EXPECT_EQ(r.ends, 2);
    // Events 0 to 6 are the array header and three events each for "SET" and "big". The driver
    // merges consecutive pieces, so the whole value is the single event 8, between this start and
    // the end at 9.
    EXPECT_EQ(r.events[7], "BS 1/3/2/16777216");
    EXPECT_EQ(r.events[9], "BE");
}

TEST(RespReaderDiagnostics, FieldsDescribeAPartialRequest) {
    const std::string partial = "*3\r\n$3\r\nSET\r\n$5\r\nke";
    respdrv::Driver d(partial + "y01\r\n$1\r\nv\r\n", Options{});
    ASSERT_TRUE(d.deliver(partial.size()));
    ulmo_reader_t& r = d.reader();
    EXPECT_EQ(r.fd, 7);
    EXPECT_EQ(r.ulmo_state, ULMO_ST_BULK);
    EXPECT_EQ(r.to_read, 5);  // "y01" and the closing CR LF
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.mbulkorig[1], 3);
    // "SET" is done; the key in progress and the value after it remain.
    EXPECT_EQ(r.mbulkleft[1], 2);
    EXPECT_EQ(r.low_level_counter, 1);
    // Bytes already passed on are still in the work buffer, so the text shows the request from its
    // beginning.
    EXPECT_EQ(std::string(r.wBuff, r.len), partial);
    // A header cut by the end of the input stays in the work buffer, readable as text.
    respdrv::Driver h("*2\r\n$12", Options{});
    ASSERT_TRUE(h.deliver(7));
    EXPECT_EQ(h.reader().ulmo_state, ULMO_ST_VALUE);
    EXPECT_EQ(std::string(h.reader().wBuff, h.reader().len), "*2\r\n$12");
    // Neither element is complete: the first one's header still lacks its CR LF, which is also why
    // to_read is 0 in the line below.
    EXPECT_EQ(h.reader().mbulkleft[1], 2);
    char line[1024];
    // The precision argument limits the printed text to the len bytes in use, so the buffer needs
    // no terminator.
    snprintf(line, sizeof(line),
             "fd = %d, ulmo_state = %d, len = %d, to_read = %lld, level = %d, mbulkleft[level] = %d, "
             "mbulkorig[level] = %d, low_level_counter = %d, wBuff[len] = %.*s",
             h.reader().fd, h.reader().ulmo_state, h.reader().len, h.reader().to_read, h.reader().level,
             h.reader().mbulkleft[h.reader().level], h.reader().mbulkorig[h.reader().level],
             h.reader().low_level_counter, h.reader().len, h.reader().wBuff);
    EXPECT_STREQ(line,
                 "fd = 7, ulmo_state = 0, len = 7, to_read = 0, level = 1, mbulkleft[level] = 2, "
                 "mbulkorig[level] = 2, low_level_counter = 1, wBuff[len] = *2\r\n$12");
}

// Reads a line ending in LF from a blocking socket, byte by byte (the handshake only).
bool readLine(int fd, std::string* line) {
    // Reading single bytes leaves everything after the LF in the socket for the next reader. The
    // LF stays in the line; false means that the connection closed, failed or timed out first.
    line->clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        *line += c;
        if (c == '\n') return true;
    }
    return false;
}

// A connection's stream as the reader's fill sees it: what has arrived, nothing when nothing has.
struct SocketFill {
    int fd = -1;
    std::string passed;
    std::vector<std::string> names;  // command names, from the bytes between bulk start and end
    bool inName = false;
    std::string name;
    int ends = 0;
    int errors = 0;
};

// Plays a replica: it requests a sync, reads past the snapshot with blocking calls, then lets the
// reader parse the live command stream from the same socket.
TEST(RespReaderRealStream, ReplicationStreamOfARealServer) {
    testsupport::RedisServer::Options so;
    // With diskless sync the server may announce the snapshot by an end marker in place of a byte
    // count, and the size parsing below needs the count.
    so.replDisklessSync = false;
    testsupport::RedisServer srv(so);
    ASSERT_TRUE(srv.start());
    int fd = testsupport::connectTcp(srv.host(), srv.port(), std::chrono::seconds(10));
    ASSERT_GE(fd, 0);
    // The timeout makes a silent server fail the handshake instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string sync = "SYNC\r\n";
    ASSERT_EQ(send(fd, sync.data(), sync.size(), 0), static_cast<ssize_t>(sync.size()));
    // Keep-alive newlines, then the snapshot's "$<size>" line and the snapshot itself.
    std::string line;
    do {
        ASSERT_TRUE(readLine(fd, &line));
    } while (line == "\n");
    ASSERT_EQ(line[0], '$');
    size_t rdb = std::stoul(line.substr(1));
    std::string skip(rdb, '\0');
    // Takes exactly the announced number of bytes. The snapshot has no closing CR LF, so the next
    // byte already belongs to the command stream.
    for (size_t got = 0; got < rdb;) {
        ssize_t n = recv(fd, &skip[got], rdb - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    // From here on a fill must return at once when nothing has arrived; on a blocking socket the
    // reader would wait inside recv.
    ASSERT_TRUE(testsupport::setNonBlocking(fd, true));

    SocketFill sf;
    sf.fd = fd;
    ulmo_callbacks_t cbs{};
    cbs.on_fill = [](void* ctx, char* buf, size_t cap) -> size_t {
        ssize_t n = recv(static_cast<SocketFill*>(ctx)->fd, buf, cap, 0);
        // No data, an error and a closed connection all become 0. The time limit of waitFor ends
        // the test if the stream stops for good.
        return n > 0 ? static_cast<size_t>(n) : 0;
    };
    cbs.on_pass = [](void* ctx, const char* b, size_t n) {
        SocketFill* s = static_cast<SocketFill*>(ctx);
        s->passed.append(b, n);
        if (s->inName) s->name.append(b, n);
        return 1;
    };
    cbs.on_bulk_start = [](void* ctx, int level, long long, long long index, long long) {
        SocketFill* s = static_cast<SocketFill*>(ctx);
        // Only the first bulk of a top-level array is a command name; other bulks switch the
        // collecting off.
        s->inName = level == 1 && index == 0;
        s->name.clear();
        return 1;
    };
    cbs.on_bulk_end = [](void* ctx) {
        SocketFill* s = static_cast<SocketFill*>(ctx);
        if (s->inName) {
            size_t p = s->name.find("\r\n");
            // The collected bytes include header and closing CR LF. For "$3\r\nset\r\n" p is 2 and
            // the size 9, so this takes 9 - 2 - 4 = 3 bytes from offset 4: "set".
            s->names.push_back(s->name.substr(p + 2, s->name.size() - p - 4));
            s->inName = false;
        }
        return 1;
    };
    cbs.on_end = [](void* ctx) {
        static_cast<SocketFill*>(ctx)->ends++;
        return 1;
    };
    cbs.on_protocol_error = [](void* ctx, const char*) {
        static_cast<SocketFill*>(ctx)->errors++;
        return 1;
    };
    auto r = std::make_unique<ulmo_reader_t>();
    r->fd = fd;
    r->ctx = &sf;
    r->cbs = &cbs;

    // Choosing another database makes the server put a SELECT of its own into the stream ahead of
    // the first write.
    ASSERT_TRUE(srv.command({"SELECT", "3"}).isOk());
    ASSERT_TRUE(srv.command({"SET", "k", std::string(200000, 'x')}).isOk());
    srv.command({"HSET", "h", "f", "v"});
    srv.command({"INCR", "n"});
    srv.command({"ZADD", "z", "2", "m"});
    srv.command({"MULTI"});
    srv.command({"SET", "a", "1"});
    srv.command({"INCR", "n"});
    srv.command({"EXEC"});
    srv.command({"SET", "last", "1"});
    // Each poll parses whatever has arrived. The key "last" can be visible before its request is
    // whole, and a name is recorded earlier than the end of its request, so equal counts of names
    // and ends are needed to know that no request is half read.
    auto sawLast = [&] {
        non_block_read_ulmo(r.get());
        return !sf.names.empty() && strcasecmp(sf.names.back().c_str(), "set") == 0 && sf.ends == static_cast<int>(sf.names.size()) &&
               sf.passed.find("$4\r\nlast\r\n") != std::string::npos;
    };
    ASSERT_TRUE(testsupport::waitFor(sawLast, std::chrono::seconds(10)));
    close(fd);
    EXPECT_EQ(sf.errors, 0);
    // The server may add PINGs and the select of the database; the writes come in order.
    std::vector<std::string> writes;
    for (const std::string& n : sf.names)
        if (n != "PING" && n != "ping") writes.push_back(n);
    const std::vector<std::string> expected = {"SELECT", "set", "hset", "incr", "zadd", "multi", "set", "incr", "exec", "set"};
    ASSERT_EQ(writes.size(), expected.size()) << testing::PrintToString(writes);
    // Letter case is ignored, since the server's own commands and the forwarded ones may be
    // spelled differently.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(strcasecmp(writes[i].c_str(), expected[i].c_str()), 0) << i;
    // Every byte was passed once, and they form whole requests.
    size_t at = 0, values = 0;
    // Parses the passed bytes again with the other parser. A lost or repeated byte would break a
    // request or shift the boundaries, and the number of requests must equal the number of ends.
    while (at < sf.passed.size()) {
        size_t used = 0;
        std::vector<std::string> args;
        ASSERT_EQ(testsupport::parseRequest(sf.passed.data() + at, sf.passed.size() - at, &used, &args),
                  testsupport::RespParse::Complete);
        at += used;
        ++values;
    }
    EXPECT_EQ(static_cast<int>(values), sf.ends);
}

}  // namespace
