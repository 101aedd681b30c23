/*
 * Clones the attachment through its private copy constructor, duplicating the version set.
 */
#include "runtime/msg_protocols_info.h"

MSG_protocolsInfo* MSG_protocolsInfo::clone() const { return new MSG_protocolsInfo(*this); }

MSG_protocolsInfo::~MSG_protocolsInfo() = default;
