// Text attachment (type 0): the consistency answer of a peer source manager.
#pragma once

#include <string>

#include "core/msg_addintional_info.h"

class MSG_str : public MSG_addintionalInfo {
public:
    // Keeps its own copy of `str`; a null text is held as an empty one.
    explicit MSG_str(const char* str);
    MSG_str* clone() const override;
    uint32_t getType() const override { return MSG_INFO_STR; }
    ~MSG_str() override;

    const char* str() const { return mStr.c_str(); }
    const std::string& text() const { return mStr; }
    // Replaces the text (a message read from the hub fills a fresh attachment this way).
    void set(const std::string& str) { mStr = str; }

private:
    MSG_str(const MSG_str&) = default;
    std::string mStr;
};
