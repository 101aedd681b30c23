// Classification of destination error texts and the field extraction of cross-slot errors.
#include <gtest/gtest.h>

#include <string>

#include "hiredis-wrapper/hiredis-utils.h"

namespace {

// Checks how error texts are sorted into classes and how the named fields of a cross-slot error
// are cut out again. The two parts are independent, except that a formatted cross-slot error must
// also be classified as one. The extraction functions return a length and set two pointers into
// the caller's text, so that text has to outlive them. A refused lookup returns -1, and the
// indexed lookup is also checked to null both pointers.
TEST(ErrorClass, TableOfTexts) {
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // Matching ignores case. Where a text fits two classes, the order of the classifier's table
    // decides, not the position in the text.
    const Case cases[] = {
        {"CROSSSLOT Keys in request don't hash to the same slot", R_CROSSSLOT_ERROR},
        {"crossslot keys", R_CROSSSLOT_ERROR},
        {"ERR CrossSlot", R_CROSSSLOT_ERROR},
        {"OOM command not allowed when used memory > 'maxmemory'.", R_OOM_ERROR},
        {"ERR oom: out of memory", R_OOM_ERROR},
        {"ERR something (OOM)", R_OOM_ERROR},
        {"OOM invalid bulk length", R_OOM_ERROR},  // first match in table order wins
        {"CROSSSLOT OOM", R_CROSSSLOT_ERROR},
        {"ERR Protocol error: invalid bulk length", R_INVALID_BULK_LEN_ERROR},
        {"ERR BAD DATA FORMAT", R_BAD_DATA_FORMAT_ERROR},
        {"ERR Bad data format", R_BAD_DATA_FORMAT_ERROR},
        {"ERR unknown command 'foo', with args beginning with: ", R_GENERAL_ERROR},
        // "oom" inside a word names a key or a command, not an out-of-memory condition.
        {"ERR unknown command 'bloom.add'", R_GENERAL_ERROR},
        {"WRONGTYPE key room holds the wrong kind of value", R_GENERAL_ERROR},
        {"ERR key my_oom_key", R_GENERAL_ERROR},
        {"ERR key OOMS", R_GENERAL_ERROR},
        {"", R_GENERAL_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(get_error_type_from_message(c.text), c.expected) << c.text;
    EXPECT_EQ(get_error_type_from_message(nullptr), (uint32_t)R_GENERAL_ERROR);
}

std::string field(const std::string& text, int index) {
    const char* start = reinterpret_cast<const char*>(1);
    const char* end = reinterpret_cast<const char*>(1);
    int n = get_crossslot_field(text.c_str(), index, &start, &end);
    if (n < 0) {
        EXPECT_EQ(start, nullptr);
        EXPECT_EQ(end, nullptr);
        return "<none>";
    }
    EXPECT_EQ(end - start, n);
    EXPECT_GE(start, text.c_str());
    EXPECT_LE(end, text.c_str() + text.size());
    return std::string(start, (size_t)n);
}

TEST(CrossSlot, FullFormRoundTripsEveryField) {
    char buf[512];
    // The number before each key is its length. The slots 866 and 3300 come back as text under
    // indexes 2 and 3.
    format_crossslot_error(buf, sizeof(buf), "multi", "set", 866, 3300, 1, "a", 1, "b");
    EXPECT_STREQ(buf,
                 "-CROSSSLOT Keys in request don't hash to the same slot (context='multi', command='set', "
                 "original-slot='866', wrong-slot='3300', first-key='a', violating-key='b')");
    std::string text = buf;
    const char* expected[] = {"multi", "set", "866", "3300", "a", "b"};
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(field(text, i), expected[i]) << i;
    // The leading "-" of the RESP error line does not hinder classification.
    EXPECT_EQ(get_error_type_from_message(buf), (uint32_t)R_CROSSSLOT_ERROR);
}

TEST(CrossSlot, KeysWithQuotesAndBlanksAreCutByLength) {
    char buf[512];
    // Only 3 and 4 bytes of the keys are used, giving "k 1" and "v'2)", so the keys need no
    // terminator at that point.
    format_crossslot_error(buf, sizeof(buf), "ctx", "mset", 1, 2, 3, "k 1xyz", 4, "v'2)rest");
    std::string text = buf;
    EXPECT_EQ(field(text, 4), "k 1");
    // This key holds a quote and a parenthesis. A search that ended at the first quote would
    // return just "v".
    EXPECT_EQ(field(text, 5), "v'2)");
}

TEST(CrossSlot, ShortFormFallsBackToCommandAndKey) {
    std::string text = "CROSSSLOT Keys in request don't hash to the same slot (context='multi', command='mset', key='k')";
    EXPECT_EQ(field(text, 0), "multi");
    EXPECT_EQ(field(text, 1), "mset");
    EXPECT_EQ(field(text, 2), "<none>");
    EXPECT_EQ(field(text, 3), "<none>");
    EXPECT_EQ(field(text, 4), "<none>");
    // Index 5 normally reads violating-key and falls back to key when that is absent. Index 4 has
    // no such fallback, and the slots are simply missing.
    EXPECT_EQ(field(text, 5), "k");
}

TEST(CrossSlot, RefusedTextsGiveNoField) {
    // The fields are well formed, but without the opening parenthesis none of them is accepted.
    const std::string noParen = "CROSSSLOT Keys in request don't hash to the same slot context='a', command='b')";
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(field(noParen, i), "<none>") << i;
    // "key" occurs inside "first-key" only: not a field of its own.
    EXPECT_EQ(field("(first-key='x')", 5), "<none>");
    // A field name that is a suffix of another is not taken from it either.
    EXPECT_EQ(field("(xcontext='a', command='b', original-slot", 0), "<none>");
    // An end marker that never comes.
    EXPECT_EQ(field("(context='a'", 0), "<none>");
    // A text that ends right after the "=".
    const char* s;
    const char* e;
    // The value's opening quote is missing, so the search must stop at the end of the text and not
    // read past it.
    EXPECT_EQ(find_crossslot_field("(context=", "context", "'", &s, &e), -1);
    // Valid indexes run from 0 to 5; 6 and -1 are refused although the text holds a readable
    // context.
    EXPECT_EQ(get_crossslot_field("(context='a', command", 6, &s, &e), -1);
    EXPECT_EQ(get_crossslot_field("(context='a', command", -1, &s, &e), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(e, nullptr);
}

TEST(CrossSlot, FindTakesFirstAcceptedOccurrence) {
    // "key2" starts with the name but has no "=" right after it, so it is passed over. Of the two
    // real matches the first wins, with length 5.
    const char* text = "(key2='z', key='first', key='second')";
    const char* s;
    const char* e;
    int n = find_crossslot_field(text, "key", "'", &s, &e);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(s, (size_t)n), "first");
}

}  // namespace
