// Small text helpers for endpoint URLs: percent-decoding of the password part, and the masked
// form of a URL for messages and log lines (the password never leaves the process in clear).
#pragma once

#include <stddef.h>

#include <string>

// Percent-decodes `src` into `dst` (room for `dst_size` bytes, terminator included): "%" and two
// hexadecimal digits become that byte, any other "%" is copied as it stands. Returns the decoded
// length, or -1 when the result does not fit (dst then holds an empty text when dst_size > 0).
int url_decode(const char* src, char* dst, size_t dst_size);

// The text with the secret of its credentials replaced by "****": "scheme://user:secret@host"
// becomes "scheme://user:****@host", "scheme://secret@host" becomes "scheme://****@host". Text
// without "@" is returned unchanged. Works on a whole source spec ("1:0:redis://...") as well.
std::string url_mask_password(const char* text);
