/*
 * Implements the ownership rules of an actor message. The recipient and sender are plain pointers
 * that copies share, while the attachment has a single owner: copying clones it, moving empties
 * the source, and the destructor deletes whatever is left. Both assignments go through
 * setAdditionalInfo, so the target's old attachment is freed there.
 */
#include "runtime/msg_msg.h"

#include "core/msg_addintional_info.h"
#include "runtime/msg_recipient.h"

MSG_msg_t::MSG_msg_t(uint32_t msg, MSGRecipient* recipient, MSGRecipient* sender, MSG_addintionalInfo* info)
    : msg(msg), recipient(recipient), sender(sender), additionalInfo(info) {}

MSG_msg_t::MSG_msg_t(const MSG_msg_t& other)
    : msg(other.msg),
      recipient(other.recipient),
      sender(other.sender),
      additionalInfo(other.additionalInfo ? other.additionalInfo->clone() : nullptr) {}

MSG_msg_t& MSG_msg_t::operator=(const MSG_msg_t& other) {
    if (this == &other) return *this;
    msg = other.msg;
    recipient = other.recipient;
    sender = other.sender;
    setAdditionalInfo(other.additionalInfo ? other.additionalInfo->clone() : nullptr);
    return *this;
}

MSG_msg_t::MSG_msg_t(MSG_msg_t&& other) noexcept
    : msg(other.msg), recipient(other.recipient), sender(other.sender), additionalInfo(other.additionalInfo) {
    other.additionalInfo = nullptr;
}

MSG_msg_t& MSG_msg_t::operator=(MSG_msg_t&& other) noexcept {
    // Without this check a self-move would null the message's own attachment and leak it.
    if (this == &other) return *this;
    msg = other.msg;
    recipient = other.recipient;
    sender = other.sender;
    setAdditionalInfo(other.additionalInfo);
    other.additionalInfo = nullptr;
    return *this;
}

MSG_msg_t::~MSG_msg_t() { delete additionalInfo; }

void MSG_msg_t::setAdditionalInfo(MSG_addintionalInfo* info) {
    // Setting the attachment already held must not delete it, or the message would keep a dangling
    // pointer.
    if (info == additionalInfo) return;
    delete additionalInfo;
    additionalInfo = info;
}

MSG_addintionalInfo* MSG_msg_t::releaseAdditionalInfo() {
    MSG_addintionalInfo* info = additionalInfo;
    additionalInfo = nullptr;
    return info;
}

const char* MSG_msg_t::senderName() const { return sender ? sender->mName : "Anonymous"; }
