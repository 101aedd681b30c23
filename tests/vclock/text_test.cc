// Text forms: exact printable and compact texts, round trips, bounded printing, the "%v"/"%V"
// conversions, and the readers of peer text fed truncated, oversized and garbage input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/vclock/vc_test_util.h"

using namespace vctest;

namespace {

// A clock of n entries with ids 1, 2, ... and clock = id.
std::vector<E> ascending(size_t n) {
    std::vector<E> out;
    // An id packs the replica in its upper 5 bits and the second number in its lower 11, so id
    // 2047 becomes (0,2047) and 2048 becomes (1,0).
    for (size_t id = 1; id <= n; ++id) out.push_back({unsigned(id >> 11), unsigned(id & 0x7ff), id});
    return out;
}

struct PrintCase {
    const char* name;
    std::vector<E> entries;
    const char* printable;
    const char* compact;
};

// Second row traced: (1,0) packs to 1 * 2048 = 0x800 and (2,3) to 2 * 2048 + 3 = 0x1003; 26 is 1a
// in hexadecimal. The compact text is therefore the count 2, a colon, then 800,5 and 1003,1a. An
// entry with clock 0 is still written, as (0,7)->0 shows, and the largest clock is 48 bits of
// ones.
const PrintCase kForms[] = {
    {"empty", {}, "{}", "0:"},
    {"example", {{1, 0, 5}, {2, 3, 26}}, "{(1,0)->5,(2,3)->26}", "2:800,5;1003,1a"},
    {"replica 0", {{0, 7, 0}}, "{(0,7)->0}", "1:7,0"},
    {"largest id and clock", {{31, 2047, 0xffffffffffffull}}, "{(31,2047)->281474976710655}", "1:ffff,ffffffffffff"},
    {"heap", {{1, 0, 1}, {2, 3, 17}, {3, 2047, 4096}}, "{(1,0)->1,(2,3)->17,(3,2047)->4096}",
     "3:800,1;1003,11;1fff,1000"},
};

TEST(VcText, ExactFormsAndRoundTripsTable) {
    for (const PrintCase& c : kForms) {
        SCOPED_TRACE(c.name);
        Clock vc(c.entries);
        EXPECT_EQ(printable(vc), c.printable);
        EXPECT_EQ(compact(vc), c.compact);
        char buf[256];
        // Both writers return the text length without the terminator. The second call overwrites
        // what the first left in buf, so only the compact text is compared there.
        EXPECT_EQ(vc_print_impl(vc, buf, sizeof buf), int(strlen(c.printable)));
        EXPECT_EQ(ovc_str(vc, buf, sizeof buf), int(strlen(c.compact)));
        EXPECT_STREQ(buf, c.compact);

        Clock back;
        EXPECT_EQ(parse_compact(back, c.compact), 0);
        EXPECT_EQ(entries_of(back), entries_of(vc));
        EXPECT_TRUE(well_formed(back));
        Clock scanned;
        EXPECT_EQ(scan_printable(scanned, c.printable), int(strlen(c.printable)));
        EXPECT_EQ(entries_of(scanned), entries_of(vc));
        EXPECT_TRUE(well_formed(scanned));
        Clock via_ovc;
        EXPECT_EQ(ovc_from_str(via_ovc, c.compact, strlen(c.compact)), 0);
        // scanned already holds these entries; scanning into it again must replace them, not fail
        // on ids that are present.
        EXPECT_EQ(ovc_scan_string(scanned, c.printable), int(strlen(c.printable)));
        EXPECT_EQ(entries_of(via_ovc), entries_of(scanned));
    }
}

TEST(VcText, PrintNeverWritesPastTheBuffer) {
    Clock vc{{1, 0, 5}, {2, 3, 17}, {31, 2047, 0xffffffffffffull}};
    const std::string full = printable(vc);
    for (size_t size = 0; size <= full.size() + 2; ++size) {
        SCOPED_TRACE(size);
        // The eight bytes after the stated size hold a marker, and a change to them means a write
        // past the end.
        std::vector<char> buf(size + 8, '#');
        EXPECT_EQ(vc_print_impl(vc, buf.data(), size), int(full.size()));
        // With size 0 not even a terminator is written, so buf holds no string that could be read.
        // Otherwise the text is cut to size - 1 characters, while the result still gives the full
        // length.
        if (size > 0) {
            EXPECT_EQ(std::string(buf.data()), full.substr(0, std::min(size - 1, full.size())));
        }
        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "written at " << i;
    }
    Clock empty;
    char one[1] = {'#'};
    EXPECT_EQ(vc_print_impl(empty, one, 1), 2);
    EXPECT_EQ(one[0], '\0');
}

TEST(VcText, CompactWriteRefusesAShortBuffer) {
    Clock vc{{1, 0, 5}, {2, 3, 26}};
    std::vector<char> buf(15 + 4, '#');
    // The text has 15 characters and needs a sixteenth byte for the terminator. Unlike the
    // printable writer, this one does not cut: it returns -1 and leaves an empty string.
    EXPECT_EQ(vc_str(vc, buf.data(), 15), -1);
    EXPECT_EQ(buf[0], '\0');
    // This check has to come before the next call, which puts its terminator into byte 15.
    for (size_t i = 15; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#');
    EXPECT_EQ(vc_str(vc, buf.data(), 16), 15);
    EXPECT_STREQ(buf.data(), "2:800,5;1003,1a");
    EXPECT_EQ(vc_str(vc, buf.data(), 0), -1);
    // The documented bound holds for the widest entries.
    Clock wide;
    for (unsigned s = 2040; s < 2048; ++s) vc_set_shard_entry(wide, entry(31, s, 0xffffffffffffull));
    // Ids 0xfff8 to 0xffff take 4 digits each and the clocks 12, so an item with its comma is 17
    // characters, or 18 with a separator. Eight entries make 2 + 8 * 17 + 7 = 145 characters plus
    // the terminator, within the 4 + 18 * 8 + 1 = 149 bytes given.
    std::vector<char> exact(4 + 18 * 8 + 1);
    EXPECT_GT(vc_str(wide, exact.data(), exact.size()), 0);
}

struct ScanCase {
    const char* text;
    int result;
    const char* expected;  // printable form of the clock after the call
};

TEST(VcText, ScanStringTable) {
    // Text after the closing brace is left unread: the third row gives 20, the length up to that
    // brace. Leading zeros are accepted, but signs, blanks and a clock one above 281474976710655
    // are refused. Ids must rise strictly, and an error late in the text also discards the entries
    // before it, as in the last row, where (2,5) follows (3,0).
    const ScanCase cases[] = {
        {"{}", 2, "{}"},
        {"{}{(1,0)->5}", 2, "{}"},
        {"{(1,0)->5,(2,3)->17}trailing", 20, "{(1,0)->5,(2,3)->17}"},
        {"{(1,0)->281474976710655}", 24, "{(1,0)->281474976710655}"},
        {"{(01,00)->005}", 14, "{(1,0)->5}"},
        {"", -1, "{}"},
        {"x{}", -1, "{}"},
        {"{", -1, "{}"},
        {"{(1,0)->5", -1, "{}"},
        {"(1,0)->5}", -1, "{}"},
        {"{(1,0)->5, (2,3)->17}", -1, "{}"},
        {"{(1,0)->5,}", -1, "{}"},
        {"{(1,0)->5;(2,3)->17}", -1, "{}"},
        {"{(1,0)->5,(2,3)->17,}", -1, "{}"},
        {"{(1,0)->5)}", -1, "{}"},
        {"{(0,0)->5}", -1, "{}"},
        {"{(2,0)->5,(1,0)->5}", -1, "{}"},
        {"{(1,0)->5,(1,0)->6}", -1, "{}"},
        {"{(1,0)->281474976710656}", -1, "{}"},
        {"{(1,0)->99999999999999999999999}", -1, "{}"},
        {"{(1,0)->-5}", -1, "{}"},
        {"{(-1,0)->5}", -1, "{}"},
        {"{(+1,0)->5}", -1, "{}"},
        {"{( 1,0)->5}", -1, "{}"},
        {"{(1,0)->}", -1, "{}"},
        {"{(1,0)5}", -1, "{}"},
        {"{(1,0)-5}", -1, "{}"},
        {"{(1)->5}", -1, "{}"},
        {"{(99999999999,0)->5}", -1, "{}"},
        {"{(1,0)->5,(2,0)->6,(3,0)->7,(2,5)->1}", -1, "{}"},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as a heap clock: the reader empties it in every case.
        Clock vc{{5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
        EXPECT_EQ(scan_printable(vc, c.text), c.result);
        EXPECT_EQ(printable(vc), c.expected);
        EXPECT_TRUE(well_formed(vc));
    }
}

std::string printable_items(size_t n) {
    std::string text = "{";
    // n must be at least 1, since the closing brace is added with the last item.
    for (size_t id = 1; id <= n; ++id) {
        text += "(" + std::to_string(id >> 11) + "," + std::to_string(id & 0x7ff) + ")->1";
        text += id < n ? "," : "}";
    }
    return text;
}

// count goes into the header and n is the number of items written, so the two can be made to
// disagree.
std::string compact_items(size_t count, size_t n) {
    char head[16];
    snprintf(head, sizeof head, "%zx:", count);
    std::string text = head;
    for (size_t id = 1; id <= n; ++id) {
        char item[24];
        snprintf(item, sizeof item, "%s%zx,1", id > 1 ? ";" : "", id);
        text += item;
    }
    return text;
}

TEST(VcText, LargestCountsAreReadAndLargerRefused) {
    Clock vc;
    // Apart from 0, which is refused, 16 bits give 65535 ids, so this clock holds every usable id.
    EXPECT_EQ(scan_printable(vc, printable_items(65535)), int(printable_items(65535).size()));
    EXPECT_EQ(vc_num_entries(vc), 65535);
    EXPECT_TRUE(well_formed(vc));
    // 65,536 items cannot have distinct non-zero ids; the count alone refuses them.
    std::string too_many = printable_items(65535);
    too_many.back() = ',';
    too_many += "(0,1)->1}";
    EXPECT_EQ(scan_printable(vc, too_many), -1);
    EXPECT_TRUE(vc_is_empty(vc));

    EXPECT_EQ(parse_compact(vc, compact_items(65535, 65535)), 0);
    EXPECT_EQ(vc_num_entries(vc), 65535);
    EXPECT_EQ(compact(vc), compact_items(65535, 65535));
    EXPECT_EQ(parse_compact(vc, compact_items(65536, 65535) + ";1,1"), 1);
    EXPECT_TRUE(vc_is_empty(vc));
}

struct CompactCase {
    const char* name;
    // A std::string, not a char pointer, because one row has a NUL inside its text.
    std::string text;
    int result;
    const char* expected;
};

TEST(VcText, CompactReaderTable) {
    // The header count decides how many entries are read; behind the semicolon after the last of
    // them anything may stand, but 5g as the last clock is refused. Oversized numbers lose their
    // high digits: 10800 becomes 0x0800, which is (1,0), while 10000 becomes 0 and is refused. The
    // shortest entry is an id digit and a comma, so three entries with two separators need 8
    // characters; 1,;2,;3, has exactly 8 and 1,;2,;3 only 7.
    const CompactCase cases[] = {
        {"empty text", "", 0, "{}"},
        {"empty count", "0:", 0, "{}"},
        {"colon first", ":", 0, "{}"},
        {"colon first, anything after", ":zz", 0, "{}"},
        {"zero count with text after", "000:800,5", 0, "{}"},
        {"header of zeros only", "000", 0, "{}"},
        {"two entries", "2:800,5;1003,1a", 0, "{(1,0)->5,(2,3)->26}"},
        {"fewer entries counted", "1:800,5;1003,1a", 0, "{(1,0)->5}"},
        {"anything after the counted entries", "1:800,5;zz", 0, "{(1,0)->5}"},
        {"empty clock reads 0", "2:800,;1003,", 0, "{(1,0)->0,(2,3)->0}"},
        {"clock cut to 48 bits", "1:800,1ffffffffffff", 0, "{(1,0)->281474976710655}"},
        {"long clock keeps its low bits", "1:800,123456789abcdef0123", 0, "{(1,0)->151370987405603}"},
        {"id cut to 16 bits", "1:10800,5", 0, "{(1,0)->5}"},
        {"leading zeros", "0002:0800,05;1003,001a", 0, "{(1,0)->5,(2,3)->26}"},
        {"one entry missing", "2:800,5", 1, "{}"},
        {"separator without entry", "2:800,5;", 1, "{}"},
        {"uppercase digit", "1:800,A", 1, "{}"},
        {"uppercase header", "A:800,5", 1, "{}"},
        {"header ends nonzero", "5", 1, "{}"},
        {"nothing after the colon", "1:", 1, "{}"},
        {"bad header character", "x:", 1, "{}"},
        {"blank in header", " 1:800,5", 1, "{}"},
        {"empty id", "1:,5", 1, "{}"},
        {"id zero", "1:0,5", 1, "{}"},
        {"id zero after the cut", "1:10000,5", 1, "{}"},
        {"descending ids", "2:1003,1a;800,5", 1, "{}"},
        {"duplicate ids", "2:800,5;800,6", 1, "{}"},
        {"id without comma", "1:800", 1, "{}"},
        {"comma in the clock", "2:800,5,6;900,1", 1, "{}"},
        {"blank in the clock", "1:800, 5", 1, "{}"},
        {"garbage after the last clock", "1:800,5g", 1, "{}"},
        {"NUL inside", std::string("1:800,\0", 7), 1, "{}"},
        {"count above 65535", "10000:1,1", 1, "{}"},
        {"huge count", "ffffffffffffffffffff:1,1", 1, "{}"},
        {"count larger than the text", "ffff:1,1;2,2", 1, "{}"},
        {"count just larger than the text", "3:1,;2,;3", 1, "{}"},
        {"count the text just holds", "3:1,;2,;3,", 0, "{(0,1)->0,(0,2)->0,(0,3)->0}"},
    };
    for (const CompactCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clock vc{{5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
        EXPECT_EQ(parse_compact(vc, c.text), c.result);
        EXPECT_EQ(printable(vc), c.expected);
        EXPECT_TRUE(well_formed(vc));
    }
}

// Every prefix of a valid text is refused until it holds the last entry's comma; from there on
// the last clock is merely shorter. The reader never looks past the length it is given.
TEST(VcText, CompactTruncatedPrefixes) {
    const std::string texts[] = {"2:800,5;1003,1a", "4:1,ff;800,123456789abc;1003,0;ffff,1", "1:ffff,ffffffffffff"};
    for (const std::string& text : texts) {
        // In the first text the last comma is at index 12. The prefix of 12 characters ends with
        // 1003 and is refused; with 13 it ends at the comma and the second clock reads as 0, with
        // 14 it reads as 1.
        size_t last_comma = text.rfind(',');
        Clock full;
        ASSERT_EQ(parse_compact(full, text), 0);
        for (size_t len = 0; len <= text.size(); ++len) {
            SCOPED_TRACE(text.substr(0, len));
            Clock vc{{5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
            int result = parse_compact(vc, text.substr(0, len));
            if (len == 0) {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(vc_is_empty(vc));
            } else if (len <= last_comma) {
                EXPECT_EQ(result, 1);
                EXPECT_TRUE(vc_is_empty(vc));
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(vc_num_entries(vc), vc_num_entries(full));
            }
        }
    }
}

TEST(VcText, GarbageNeverCrashesAndAcceptedTextsRoundTrip) {
    std::mt19937 rng(99);
    // These are the characters of both text forms, plus A, x and a blank that neither form uses.
    // The array also holds its terminating NUL, which the - 1 in the index below leaves out.
    const char alphabet[] = "0123456789abcdefA:,;{}()->x ";
    size_t accepted = 0;
    for (int iter = 0; iter < 30000; ++iter) {
        std::string text;
        size_t len = rng() % 40;
        bool raw = iter % 4 == 0;
        for (size_t i = 0; i < len; ++i)
            text += raw ? char(rng() % 256) : alphabet[rng() % (sizeof alphabet - 1)];
        // Half of the cases begin like a real header so that the entry reader is reached.
        if (iter % 2 == 1) text = std::to_string(rng() % 4) + ":" + text;

        Clock vc{{5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
        int result = parse_compact(vc, text);
        ASSERT_TRUE(well_formed(vc)) << text;
        if (result != 0) {
            ASSERT_EQ(result, 1);
            ASSERT_TRUE(vc_is_empty(vc));
        } else {
            ++accepted;
            Clock back;
            // An accepted text need not be the one the writer would give: it may have leading
            // zeros or an ignored tail. The entries are therefore compared after writing and
            // reading again, not the texts.
            ASSERT_EQ(parse_compact(back, compact(vc)), 0) << text;
            ASSERT_EQ(entries_of(back), entries_of(vc)) << text;
        }

        Clock scanned{{5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
        std::string printable_text = (iter % 3 == 0 ? "{(" : "") + text;
        int read = scan_printable(scanned, printable_text);
        ASSERT_TRUE(well_formed(scanned)) << printable_text;
        if (read < 0) {
            ASSERT_EQ(read, -1);
            ASSERT_TRUE(vc_is_empty(scanned));
        } else {
            ASSERT_LE(size_t(read), printable_text.size());
            ASSERT_EQ(printable_text[size_t(read) - 1], '}');
        }
    }
    // A minimum of accepted texts makes sure that the round trip above was really exercised.
    EXPECT_GT(accepted, 100u);
}

TEST(VcText, RandomClocksRoundTrip) {
    std::mt19937_64 rng(5);
    for (int iter = 0; iter < 2000; ++iter) {
        Clock vc;
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) {
            // A shift of 0 to 63 spreads the clocks over many magnitudes, and the mask then keeps
            // the 48 bits an entry has. The id expression below gives 1 to 65535, never the
            // refused 0, and a repeated id replaces the earlier entry.
            uint64_t clock = rng() >> (rng() % 64);
            vc_set_shard_entry(vc, TALLYCLOCK_ENTRY(uint16_t(rng() % 0xffff + 1), clock & TALLYCLOCK_CLOCK_MAX));
        }
        Clock back, scanned;
        ASSERT_EQ(parse_compact(back, compact(vc)), 0);
        ASSERT_EQ(entries_of(back), entries_of(vc));
        std::string text = printable(vc);
        ASSERT_EQ(scan_printable(scanned, text), int(text.size()));
        ASSERT_EQ(entries_of(scanned), entries_of(vc));
    }
}

class VcPrintf : public ::testing::Test {
protected:
    // Runs once before the tests of this fixture, as printf does not know these clock conversions
    // until they are registered.
    static void SetUpTestSuite() {
        ASSERT_EQ(initialize_vc_module(), 0);
        ASSERT_EQ(initialize_ovc_module(), 0);
    }
};

TEST_F(VcPrintf, ConversionsWidthsAndNull) {
    Clock three{{1, 0, 5}, {2, 3, 17}, {3, 0, 1}};
    const std::string text = "{(1,0)->5,(2,3)->17,(3,0)->1}";
    EXPECT_EQ(format_clock("%v", three), text);
    EXPECT_EQ(format_clock("%V", three), text);
    // The text has 29 characters, so a width of 60 adds 31 blanks, after it with the minus flag
    // and before it without. A width of 5 is smaller than the text and changes nothing.
    EXPECT_EQ(format_clock("%-60V", three), text + std::string(60 - text.size(), ' '));
    EXPECT_EQ(format_clock("%60v", three), std::string(60 - text.size(), ' ') + text);
    EXPECT_EQ(format_clock("%5V", three), text);
    EXPECT_EQ(format_clock("%V", nullptr), "{null}");
    EXPECT_EQ(format_clock("%8V", nullptr), "  {null}");
    EXPECT_EQ(format_clock("%-8V|", nullptr), "{null}  |");
    EXPECT_EQ(format_clock("[%v]", Clock{}), "[{}]");

    // The clock conversion must take exactly one argument; otherwise the %d after it would not
    // print 7.
    std::string format = "peer %s: %V (%d)";
    char buf[128];
    snprintf(buf, sizeof buf, format.c_str(), "OVC", three.get(), 7);
    EXPECT_STREQ(buf, ("peer OVC: " + text + " (7)").c_str());
}

TEST_F(VcPrintf, LargeClocksPrintWhole) {
    // Each entry takes at least 9 characters with its separator, so this text passes 18000
    // characters, and none of it may be cut.
    Clock big(ascending(2048));
    EXPECT_EQ(format_clock("%V", big), printable(big));
}

}  // namespace
