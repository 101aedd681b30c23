// Texts of hub messages: writing a message as its one-line JSON text, parsing a received text, and
// the form of a text that log lines show (every "psw" value masked). Pure functions: any thread.
#pragma once

#include <stddef.h>

#include <string>

#include <json/json.h>

class IRemoteMessage;

// Deepest nesting of arrays and objects that a received text may have.
constexpr int HUB_TEXT_NESTING_MAX = 32;

// The compact one-line text of `value`, ending in a newline.
std::string hub_text_write(const Json::Value& value);
// The text of `msg`: its JSON form written by hub_text_write.
std::string hub_text_of(const IRemoteMessage& msg);
// Parses `len` bytes of `text` into `*out`. False (and `*out` null) for a text that is no JSON, has
// more than HUB_TEXT_NESTING_MAX levels, holds anything after its value, or whose top level is not
// an object. Never throws.
bool hub_text_parse(const char* text, size_t len, Json::Value* out);
bool hub_text_parse(const std::string& text, Json::Value* out);
// The text for log lines: the parsed text with every "psw" value, at any depth, replaced by
// SECRET_MASK and written again; "<unparsable, N bytes>" for a text that does not parse. The
// masking works on the parsed value: a search in the raw text would stop at an escaped quote and
// show the rest of the password.
std::string hub_text_mask_psw(const std::string& text);
