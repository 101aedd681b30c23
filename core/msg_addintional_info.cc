#include "core/msg_addintional_info.h"

MSG_addintionalInfo::~MSG_addintionalInfo() = default;
