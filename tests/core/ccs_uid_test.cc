// Object ids: pushes, text form limits, equality and the parse/append helpers.
#include "core/ccs_uid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CcsUid, InitAndPushBuildTheText) {
    ccs_uid_t id;
    EXPECT_EQ(1, ccs_uid_init(&id, 5));
    EXPECT_STREQ("5", id.str_rep);
    EXPECT_EQ(2, ccs_uid_push(&id, 3));
    EXPECT_EQ(3, ccs_uid_push(&id, 0));
    EXPECT_STREQ("5:3:0", id.str_rep);
    EXPECT_EQ(3u, id.levels);
    EXPECT_EQ(5u, id.id0);
    EXPECT_EQ(3u, id.id1);
    EXPECT_EQ(0u, id.id2);

    EXPECT_EQ(4, ccs_uid_push(&id, 9));
    // A whole-struct snapshot: the fourth push filled the last level, so the fifth returns -1, and
    // the comparison shows that it left the record as it was.
    ccs_uid_t before = id;
    EXPECT_EQ(-1, ccs_uid_push(&id, 7));
    EXPECT_EQ(0, ccs_uid_compare(&before, &id));
    EXPECT_STREQ("5:3:0:9", id.str_rep);

    ccs_uid_clear(&id);
    EXPECT_EQ(0u, id.levels);
    EXPECT_STREQ("", id.str_rep);
    EXPECT_EQ(1, ccs_uid_push(&id, 12));
    EXPECT_STREQ("12", id.str_rep);
}

TEST(CcsUid, TextLimitKeepsIdButNotText) {
    ccs_uid_t id;
    ccs_uid_init(&id, 4294967295u);
    EXPECT_EQ(2, ccs_uid_push(&id, 4294967295u));
    EXPECT_STREQ("4294967295:4294967295", id.str_rep);
    // The third id would need 21 + 11 = 32 characters, more than the 23 that fit. The push returns
    // -1 although it stores the id and raises levels to 3, so -1 here does not mean an unchanged
    // record.
    EXPECT_EQ(-1, ccs_uid_push(&id, 4294967295u));
    EXPECT_EQ(3u, id.levels);
    EXPECT_EQ(4294967295u, id.id2);
    EXPECT_STREQ("4294967295:4294967295", id.str_rep);
    // 21 characters plus ":1" still fits exactly 23.
    ccs_uid_t fits;
    ccs_uid_init(&fits, 4294967295u);
    ccs_uid_push(&fits, 4294967295u);
    EXPECT_EQ(3, ccs_uid_push(&fits, 1));
    EXPECT_STREQ("4294967295:4294967295:1", fits.str_rep);
}

TEST(CcsUid, EqualityLooksOnlyAtUsedLevels) {
    ccs_uid_t a, b;
    ccs_uid_init(&a, 7);
    ccs_uid_init(&b, 7);
    // Both records have one used level. Writing id1 directly leaves levels at 1, so ccs_uid_equals
    // ignores the difference while ccs_uid_compare still sees it.
    a.id1 = 1;
    b.id1 = 2;
    EXPECT_TRUE(ccs_uid_equals(&a, &b));
    EXPECT_NE(0, ccs_uid_compare(&a, &b));
    EXPECT_FALSE(ccs_uid_equals(&a, nullptr));
    EXPECT_FALSE(ccs_uid_equals(nullptr, &b));
    ccs_uid_push(&b, 2);
    EXPECT_FALSE(ccs_uid_equals(&a, &b));
    ccs_uid_t c;
    ccs_uid_init(&c, 8);
    EXPECT_FALSE(ccs_uid_equals(&a, &c));
}

TEST(CcsUid, ParseAndAppend) {
    struct Case {
        const char* text;
        int result;
        const char* str;
    };
    const std::vector<Case> cases = {
        {"", 0, ""},           {"7", 1, "7"},     {"7:2", 2, "7:2"}, {"1:2:3:4", 4, "1:2:3:4"},
        {"1:2:3:4:5", -1, ""}, {"7:", -1, ""},    {":7", -1, ""},    {"7x", -1, ""},
        {"-1", -1, ""},        {"4294967296", -1, ""}, {"7::2", -1, ""}, {" 7", -1, ""},
    };
    for (const auto& c : cases) {
        ccs_uid_t id;
        // The id starts as "99", so an empty text after a failed row proves that parsing removed
        // the old value.
        ccs_uid_init(&id, 99);
        EXPECT_EQ(c.result, ccs_uid_parse(&id, c.text)) << c.text;
        EXPECT_STREQ(c.str, id.str_rep) << c.text;
    }
    ccs_uid_t id;
    EXPECT_EQ(-1, ccs_uid_parse(&id, nullptr));

    ccs_uid_t a, b;
    ccs_uid_init(&a, 1);
    ccs_uid_parse(&b, "2:3");
    EXPECT_EQ(3, ccs_uid_append(&a, &b));
    EXPECT_STREQ("1:2:3", a.str_rep);
    // a already has three levels, so the 2 from b takes the fourth and the 3 is refused. The
    // result is -1, yet the level already added stays.
    EXPECT_EQ(-1, ccs_uid_append(&a, &b));
    EXPECT_EQ(4u, a.levels);
}

}  // namespace
