// Object ids of the configuration store; see ccs_uid.h.
#include "core/ccs_uid.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "infra/log.h"

namespace {

uint32_t* id_slot(ccs_uid_t* id, uint32_t index) {
    switch (index) {
        case 0: return &id->id0;
        case 1: return &id->id1;
        case 2: return &id->id2;
        default: return &id->id3;
    }
}

}  // namespace

uint32_t ccs_uid_get(const ccs_uid_t* id, uint32_t index) {
    brontel_assert_op(index, <, (uint32_t)CCS_UID_MAX_LEVELS);
    return *id_slot(const_cast<ccs_uid_t*>(id), index);
}

void ccs_uid_clear(ccs_uid_t* id) {
    brontel_assert(id != nullptr);
    *id = ccs_uid_t{};
}

int ccs_uid_init(ccs_uid_t* id, uint32_t value) {
    ccs_uid_clear(id);
    ccs_uid_push(id, value);
    return 1;
}

int ccs_uid_push(ccs_uid_t* id, uint32_t value) {
    brontel_assert(id != nullptr);
    if (id->levels >= (uint32_t)CCS_UID_MAX_LEVELS)
        return -1;
    *id_slot(id, id->levels) = value;
    id->levels++;
    if (id->levels == 1) {
        snprintf(id->str_rep, sizeof(id->str_rep), "%u", value);
        return (int)id->levels;
    }
    char part[16];
    int n = snprintf(part, sizeof(part), ":%u", value);
    size_t cur = strnlen(id->str_rep, sizeof(id->str_rep));
    if (cur + (size_t)n > (size_t)CCS_UID_STR_MAX)
        return -1;
    memcpy(id->str_rep + cur, part, (size_t)n + 1);
    return (int)id->levels;
}

bool ccs_uid_equals(const ccs_uid_t* a, const ccs_uid_t* b) {
    if (a == nullptr || b == nullptr)
        return false;
    if (a->levels != b->levels)
        return false;
    uint32_t n = a->levels < (uint32_t)CCS_UID_MAX_LEVELS ? a->levels : (uint32_t)CCS_UID_MAX_LEVELS;
    for (uint32_t i = 0; i < n; i++) {
        if (ccs_uid_get(a, i) != ccs_uid_get(b, i))
            return false;
    }
    return true;
}

int ccs_uid_append(ccs_uid_t* id, const ccs_uid_t* other) {
    brontel_assert(id != nullptr && other != nullptr);
    int levels = (int)id->levels;
    for (uint32_t i = 0; i < other->levels && i < (uint32_t)CCS_UID_MAX_LEVELS; i++) {
        levels = ccs_uid_push(id, ccs_uid_get(other, i));
        if (levels < 0)
            return -1;
    }
    return levels;
}

int ccs_uid_parse(ccs_uid_t* id, const char* text) {
    brontel_assert(id != nullptr);
    ccs_uid_clear(id);
    if (text == nullptr)
        return -1;
    if (*text == '\0')
        return 0;
    const char* p = text;
    while (true) {
        if (*p < '0' || *p > '9') {
            ccs_uid_clear(id);
            return -1;
        }
        errno = 0;
        char* end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        if (errno != 0 || v > 0xffffffffULL || id->levels >= (uint32_t)CCS_UID_MAX_LEVELS ||
            ccs_uid_push(id, (uint32_t)v) < 0) {
            ccs_uid_clear(id);
            return -1;
        }
        p = end;
        if (*p == '\0')
            return (int)id->levels;
        if (*p != ':') {
            ccs_uid_clear(id);
            return -1;
        }
        p++;
    }
}

int ccs_uid_compare(const ccs_uid_t* a, const ccs_uid_t* b) {
    brontel_assert(a != nullptr && b != nullptr);
    for (uint32_t i = 0; i < (uint32_t)CCS_UID_MAX_LEVELS; i++) {
        uint32_t x = ccs_uid_get(a, i), y = ccs_uid_get(b, i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a->levels != b->levels)
        return a->levels < b->levels ? -1 : 1;
    int c = strncmp(a->str_rep, b->str_rep, sizeof(a->str_rep));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
