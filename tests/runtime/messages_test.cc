// Message ids and states with their name tables, message ownership of attachments, and the
// attachment classes' type codes.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "runtime/msg_int.h"
#include "runtime/msg_msg.h"
#include "runtime/msg_protocols_info.h"
#include "runtime/msg_str.h"
#include "runtime/ovc_additional_info.h"
#include "runtime/msg_types.h"
#include "tests/runtime/counted_info.h"

namespace {

TEST(MsgNames, ValueToNameWithOutOfRange) {
    struct Case {
        uint32_t value;
        const char* msg;
        const char* state;
    } cases[] = {
        {0, "MSG_established", "st_clean"},
        {18, "MSG_dst_disconnected", "st_ready_for_destrcruction"},
        {21, "MSG_fatal_error_occured", "st_shutdown"},
        {22, "MSG_shard_info_changed", "st_unkown"},
        {38, "ACTION_handle_signal", "st_unkown"},
        {39, "MSG_NONE", "st_unkown"},
        {40, "MSG_NONE", "st_unkown"},
        {1000, "MSG_NONE", "st_unkown"},
        {UINT32_MAX, "MSG_NONE", "st_unkown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(msg_type_to_name(c.value), c.msg) << c.value;
        EXPECT_STREQ(syncer_state_to_name(c.value), c.state) << c.value;
    }
}

TEST(MsgNames, NameToValueIsExactAndFallsBackToTheLastEntry) {
    struct Case {
        const char* name;
        uint32_t msg;
        uint32_t state;
    } cases[] = {
        {"MSG_established", 0, 22},
        {"ACTION_handle_signal", 38, 22},
        {"MSG_fatal_error_occured", 21, 22},
        {"MSG_NONE", 39, 22},
        {"msg_established", 39, 22},
        {"MSG_fatal_error_occurred", 39, 22},
        {"", 39, 22},
        {nullptr, 39, 22},
        {"st_clean", 39, 0},
        {"st_ready_for_destrcruction", 39, 18},
        {"st_shutdown", 39, 21},
        {"st_unkown", 39, 22},
        {"ST_CLEAN", 39, 22},
        {"st_unknown", 39, 22},
    };
    for (const auto& c : cases) {
        std::string label = c.name ? c.name : "(null)";
        EXPECT_EQ(msg_type_from_name(c.name), c.msg) << label;
        EXPECT_EQ(syncer_state_from_name(c.name), c.state) << label;
    }
}

TEST(MsgNames, EveryTableEntryRoundTrips) {
    for (uint32_t v = 0; v < MSG_NONE; ++v) EXPECT_EQ(msg_type_from_name(msg_type_to_name(v)), v);
    for (uint32_t v = 0; v < st_unkown; ++v) EXPECT_EQ(syncer_state_from_name(syncer_state_to_name(v)), v);
    EXPECT_STREQ(MSG_type_names[MSG_TYPE_NAMES_COUNT - 1], "MSG_NONE");
    EXPECT_STREQ(syncer_state_names[SYNCER_STATE_NAMES_COUNT - 1], "st_unkown");
}

TEST(MsgOwnership, DestroyingFreesTheAttachmentOnce) {
    CountedInfo::live = 0;
    { MSG_msg_t empty(MSG_alert, nullptr, nullptr); }
    {
        MSG_msg_t m(MSG_alert, nullptr, nullptr, new CountedInfo(1));
        EXPECT_EQ(CountedInfo::live, 1);
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(MsgOwnership, CopiesAreDeepAndMovesHandOver) {
    CountedInfo::live = 0;
    {
        MSG_msg_t a(MSG_alert, nullptr, nullptr, new CountedInfo(7));
        MSG_msg_t b(a);
        ASSERT_NE(b.additionalInfo, nullptr);
        EXPECT_NE(b.additionalInfo, a.additionalInfo);
        EXPECT_EQ(static_cast<CountedInfo*>(b.additionalInfo)->value, 7);
        EXPECT_EQ(b.msg, (uint32_t)MSG_alert);
        EXPECT_EQ(CountedInfo::live, 2);

        // Assignment frees the attachment it replaces and clones the other's.
        MSG_msg_t c(MSG_feeding, nullptr, nullptr, new CountedInfo(9));
        c = a;
        EXPECT_EQ(CountedInfo::live, 3);
        EXPECT_EQ(static_cast<CountedInfo*>(c.additionalInfo)->value, 7);
        c = c;
        EXPECT_EQ(CountedInfo::live, 3);

        MSG_addintionalInfo* held = a.additionalInfo;
        MSG_msg_t d(std::move(a));
        EXPECT_EQ(d.additionalInfo, held);
        EXPECT_EQ(a.additionalInfo, nullptr);
        EXPECT_EQ(CountedInfo::live, 3);

        MSG_msg_t e;
        e = std::move(d);
        EXPECT_EQ(e.additionalInfo, held);
        EXPECT_EQ(CountedInfo::live, 3);

        MSG_addintionalInfo* taken = e.releaseAdditionalInfo();
        EXPECT_EQ(e.additionalInfo, nullptr);
        e.setAdditionalInfo(taken);
        e.setAdditionalInfo(taken);  // the same pointer again is no replacement
        EXPECT_EQ(CountedInfo::live, 3);
    }
    EXPECT_EQ(CountedInfo::live, 0);
}

TEST(MsgOwnership, SenderNameIsAnonymousWithoutSender) {
    MSG_msg_t m(MSG_feeding, nullptr, nullptr);
    EXPECT_STREQ(m.senderName(), "Anonymous");
}

TEST(MsgAttachments, TypeCodesHoldOnClones) {
    MSG_str s("CONSISTENT");
    MSG_int i(15);
    MSG_addintionalInfo* sc = s.clone();
    MSG_addintionalInfo* ic = i.clone();
    EXPECT_EQ(s.getType(), 0u);
    EXPECT_EQ(sc->getType(), 0u);
    EXPECT_EQ(i.getType(), 5u);
    EXPECT_EQ(ic->getType(), 5u);
    EXPECT_STREQ(static_cast<MSG_str*>(sc)->str(), "CONSISTENT");
    EXPECT_NE(static_cast<MSG_str*>(sc)->str(), s.str());
    EXPECT_EQ(static_cast<MSG_int*>(ic)->mValue, 15u);
    delete sc;
    delete ic;
    EXPECT_STREQ(MSG_str(nullptr).str(), "");
}

// The peer-mode attachments copy deeply: a clone's clock has its own entry array (three entries
// and more live on the heap), so releasing the original leaves the clone intact under ASan.
TEST(MsgAttachments, PeerAttachmentsCloneDeep) {
    MSG_protocolsInfo p({1, 3}, 3, 2);
    MSG_addintionalInfo* pc = p.clone();
    p.mSupportedProtocolVersion.insert(9);
    EXPECT_EQ(pc->getType(), 1u);
    EXPECT_EQ(static_cast<MSG_protocolsInfo*>(pc)->mSupportedProtocolVersion, (std::set<uint32_t>{1, 3}));
    EXPECT_EQ(static_cast<MSG_protocolsInfo*>(pc)->mProtocolVersion, 3u);
    EXPECT_EQ(static_cast<MSG_protocolsInfo*>(pc)->mFeaturesetVersion, 2u);
    delete pc;

    vc_t* clock = ovc_alloc();
    ASSERT_NE(clock, nullptr);
    // Entries are (clock << 16) | id.
    for (uint64_t id = 1; id <= 4; ++id) ASSERT_GE(ovc_set_entry(clock, ((10 * id) << 16) | id), 0);
    auto* o = new OvcAdditionalInfo(7, clock);
    MSG_addintionalInfo* oc = o->clone();
    delete o;
    auto* copy = static_cast<OvcAdditionalInfo*>(oc);
    EXPECT_EQ(oc->getType(), 4u);
    EXPECT_EQ(copy->mReplicaId, 7u);
    ASSERT_NE(copy->mOvc, nullptr);
    ASSERT_EQ(ovc_num_entries(copy->mOvc), 4u);
    const uint64_t* e = ovc_entries(copy->mOvc);
    EXPECT_EQ(std::count(e, e + 4, (40ull << 16) | 4), 1);
    delete oc;

    OvcAdditionalInfo none(2, nullptr);
    MSG_addintionalInfo* nc = none.clone();
    EXPECT_EQ(static_cast<OvcAdditionalInfo*>(nc)->mOvc, nullptr);
    delete nc;
}

}  // namespace
