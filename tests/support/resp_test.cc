/*
 * Checks the RESP reply parser, the request parser and the encoders against literal wire text. The
 * parser tests pass a buffer and a length and look for one of three outcomes: a complete value
 * with its byte count, Incomplete for a prefix, or Error for refused input. Several request cases
 * are built with encodeCommand, so encoder and parser check each other there, while the last test
 * pins the encoders' exact bytes.
 */
#include "tests/support/resp.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

struct ReplyCase {
    const char* name;
    std::string input;
    std::string expected;  // describe() of the value
};

TEST(Resp, ParsesEveryReplyTypeWholeAndByteByByte) {
    // The bulk case declares 3 bytes: a, CR and LF. A parser that searched for the line end
    // instead of counting would cut the value short after the a.
    const ReplyCase cases[] = {
        {"status", "+OK\r\n", "+OK"},
        {"error", "-ERR bad\r\n", "-ERR bad"},
        {"integer", ":-42\r\n", ":-42"},
        {"bulk", "$3\r\na\r\n\r\n", "\"a\r\n\""},
        {"empty bulk", "$0\r\n\r\n", "\"\""},
        {"nil bulk", "$-1\r\n", "(nil)"},
        {"nil array", "*-1\r\n", "(nil)"},
        {"nested array", "*2\r\n*1\r\n:1\r\n$1\r\nx\r\n", "[[:1], \"x\"]"},
        {"resp3 map", "%1\r\n+a\r\n:2\r\n", "{+a, :2}"},
        {"resp3 scalars", "*4\r\n_\r\n#t\r\n,1.5\r\n(123\r\n", "[(nil), #t, ,1.5, \"123\"]"},
        {"resp3 verbatim and blob error", "*2\r\n=7\r\ntxt:abc\r\n!3\r\nERR\r\n", "[\"abc\", -ERR]"},
        {"push", ">2\r\n$7\r\nmessage\r\n:1\r\n", "[\"message\", :1]"},
    };
    for (const ReplyCase& c : cases) {
        size_t used = 0;
        RespReply r;
        ASSERT_EQ(parseResp(c.input.data(), c.input.size(), &used, &r), RespParse::Complete) << c.name;
        EXPECT_EQ(used, c.input.size()) << c.name;
        EXPECT_EQ(r.describe(), c.expected) << c.name;
        // Each strict prefix, the empty one included, must ask for more bytes, since a reply can
        // arrive split at any point.
        for (size_t n = 0; n < c.input.size(); ++n) {
            EXPECT_EQ(parseResp(c.input.data(), n, &used, &r), RespParse::Incomplete) << c.name << " at " << n;
        }
        // A following value is left for the next call.
        std::string two = c.input + "+next\r\n";
        // The byte count must stop at the first value: "+OK\r\n+next\r\n" is 12 bytes long, but 5
        // must be reported.
        ASSERT_EQ(parseResp(two.data(), two.size(), &used, &r), RespParse::Complete) << c.name;
        EXPECT_EQ(used, c.input.size()) << c.name;
    }
}

TEST(Resp, RefusesCorruptInput) {
    // "$5" is followed by seven bytes, so f and g stand where the CRLF belongs. Only -1 is a valid
    // negative length. The run of 70000 plus signs has no line end and must fail rather than ask
    // for more input for ever.
    const std::string bad[] = {"?x\r\n", ":12a\r\n", "$5\r\nabcdefg\r\n", "$-2\r\n", "$99999999999\r\n",
                               "*-5\r\n", "#x\r\n", std::string(70000, '+')};
    for (const std::string& b : bad) {
        size_t used = 0;
        RespReply r;
        std::string why;
        EXPECT_EQ(parseResp(b.data(), b.size(), &used, &r, &why), RespParse::Error) << b.substr(0, 20);
        EXPECT_FALSE(why.empty());
    }
    std::string deep;
    // Each header opens an array inside the one before. The text is also unfinished, so without a
    // depth limit the outcome would be Incomplete, not Error.
    for (int i = 0; i < 100; ++i) deep += "*1\r\n";
    size_t used = 0;
    RespReply r;
    EXPECT_EQ(parseResp(deep.data(), deep.size(), &used, &r), RespParse::Error);
}

TEST(Resp, ReadsArrayAndInlineRequests) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        size_t consumed;
    } cases[] = {
        {"array", encodeCommand({"SET", "k", "v w"}), {"SET", "k", "v w"}, 0},
        {"binary bulk", encodeCommand({"SET", std::string("a\0b", 3)}), {"SET", std::string("a\0b", 3)}, 0},
        {"inline", "PING  hello\r\n", {"PING", "hello"}, 0},
        {"inline with LF only", "ping\n", {"ping"}, 0},
        {"blank lines first", "\r\n\r\nPING\r\n", {"PING"}, 0},
    };
    for (Case& c : cases) {
        size_t used = 0;
        std::vector<std::string> args;
        ASSERT_EQ(parseRequest(c.input.data(), c.input.size(), &used, &args), RespParse::Complete) << c.name;
        EXPECT_EQ(args, c.args) << c.name;
        EXPECT_EQ(used, c.input.size()) << c.name;
        for (size_t n = 0; n < c.input.size(); ++n) {
            // Looser than the reply test: a cut request must not pass as complete, but the kind of
            // refusal is left open.
            EXPECT_NE(parseRequest(c.input.data(), n, &used, &args), RespParse::Complete) << c.name << " at " << n;
        }
    }
    // A valid reply but not a valid request, whose array elements must be bulk strings.
    std::string notBulk = "*1\r\n:1\r\n";
    size_t used = 0;
    std::vector<std::string> args;
    EXPECT_EQ(parseRequest(notBulk.data(), notBulk.size(), &used, &args), RespParse::Error);
}

TEST(Resp, LargeRequestRoundTrips) {
    std::string big(1 << 20, 'x');
    std::string wire = encodeCommand({"SET", "k", big});
    size_t used = 0;
    std::vector<std::string> args;
    ASSERT_EQ(parseRequest(wire.data(), wire.size(), &used, &args), RespParse::Complete);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[2], big);
    // Only the final LF is missing here; the whole payload is present, yet the request must not
    // count as complete.
    EXPECT_EQ(parseRequest(wire.data(), wire.size() - 1, &used, &args), RespParse::Incomplete);
}

TEST(Resp, EncodersWriteWireForm) {
    EXPECT_EQ(respArray({respStatus("OK"), respError("ERR x"), respInteger(7), respBulk("ab"), respNil()}),
              "*5\r\n+OK\r\n-ERR x\r\n:7\r\n$2\r\nab\r\n$-1\r\n");
    EXPECT_EQ(encodeCommand({"GET", "k"}), "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
}

}  // namespace
}  // namespace testsupport
