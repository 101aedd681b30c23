// Shortened texts for log lines: the whole text when short, else its head and tail joined by "..".
#pragma once

#include <stddef.h>
#include <stdint.h>

struct partial_buffer_data {
    uint64_t size = 0;    // length of the full text
    uint32_t length = 0;  // length of `text`
    char text[1023] = {0};
};

void get_partial_buffer(const char* text, size_t size, partial_buffer_data* out);
// As get_partial_buffer with an output size below 1022 chosen by the caller.
void get_partial_buffer_sized(const char* text, size_t size, size_t out_size, partial_buffer_data* out);
