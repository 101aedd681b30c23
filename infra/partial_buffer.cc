/*
 * Copies a text into a fixed-size log buffer, replacing the middle of a long one by "..", while
 * `size` keeps the full length.
 */
#include "infra/partial_buffer.h"

#include <stdio.h>

#include "infra/log.h"

void get_partial_buffer(const char* text, size_t size, partial_buffer_data* out) {
    out->size = size;
    if (size < 1023) {
        snprintf(out->text, sizeof(out->text), "%.*s", (int)size, text);
        out->length = (uint32_t)size;
    } else {
        // 510 + 2 + 510 = 1022 characters, which with the closing null fill the 1023 bytes of
        // `text` exactly.
        snprintf(out->text, sizeof(out->text), "%.*s..%.*s", 510, text, 510, text + size - 510);
        out->length = 1022;
    }
}

void get_partial_buffer_sized(const char* text, size_t size, size_t out_size, partial_buffer_data* out) {
    brontel_assert_op(out_size, <, 1022);
    // Rounds down: an out_size of 101 gives 49, so a cut text has 100 characters.
    const size_t part = (out_size - 2) / 2;
    brontel_assert_op(part, >=, 1);
    out->size = size;
    if (size <= out_size) {
        snprintf(out->text, sizeof(out->text), "%.*s", (int)size, text);
        out->length = (uint32_t)size;
    } else {
        snprintf(out->text, sizeof(out->text), "%.*s..%.*s", (int)part, text, (int)part, text + size - part);
        out->length = (uint32_t)(2 * part + 2);
    }
}
