// Number attachment (type 5): the signal number of ACTION_handle_signal. Never sent over the hub.
#pragma once

#include "core/msg_addintional_info.h"

class MSG_int : public MSG_addintionalInfo {
public:
    explicit MSG_int(uint32_t value) : mValue(value) {}
    MSG_int* clone() const override;
    uint32_t getType() const override { return MSG_INFO_INT; }
    ~MSG_int() override;

    uint32_t mValue;

private:
    MSG_int(const MSG_int&) = default;
};
