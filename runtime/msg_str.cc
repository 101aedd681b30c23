/*
 * Builds and clones text attachments; std::string cannot be constructed from a null pointer, hence
 * the empty fallback.
 */
#include "runtime/msg_str.h"

MSG_str::MSG_str(const char* str) : mStr(str ? str : "") {}

MSG_str* MSG_str::clone() const { return new MSG_str(*this); }

MSG_str::~MSG_str() = default;
