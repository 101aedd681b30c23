/*
 * Copies a clock reply's six integers and text after one shape check that guards every element
 * access.
 */
#include "servers/OVCReply.h"

#include "infra/log.h"
#include "servers/crdt_queries.h"

OVCReply::OVCReply(const redisReply* element) {
    if (!is_ovc_reply_array(element)) {
        BLOG_WARN("get_peer_ovc: unexpected reply type %d\n", element ? element->type : -1);
        return;
    }
    // 4294967295 is stored as -1.
    for (unsigned i = 0; i < 6; ++i) mValues[i] = (int32_t)(uint32_t)(uint64_t)element->element[i]->integer;
    mOvcText.assign(element->element[6]->str, element->element[6]->len);
    mValid = true;
}
