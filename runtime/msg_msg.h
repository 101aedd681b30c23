// One actor message: id, recipient, sender and an optional attachment that the message owns.
// Copying a message deep-copies its attachment (with `clone`), so no attachment is ever freed
// twice; moving hands the attachment over. A message belongs to one thread at a time.
#pragma once

#include <stdint.h>

class MSGRecipient;
class MSG_addintionalInfo;

class MSG_msg_t {
public:
    MSG_msg_t() = default;
    // Takes ownership of `info` (may be null).
    MSG_msg_t(uint32_t msg, MSGRecipient* recipient, MSGRecipient* sender, MSG_addintionalInfo* info = nullptr);
    MSG_msg_t(const MSG_msg_t& other);
    MSG_msg_t& operator=(const MSG_msg_t& other);
    MSG_msg_t(MSG_msg_t&& other) noexcept;
    MSG_msg_t& operator=(MSG_msg_t&& other) noexcept;
    virtual ~MSG_msg_t();

    // Replaces the attachment (deleting the old one) and takes ownership of `info`.
    void setAdditionalInfo(MSG_addintionalInfo* info);
    // Gives the attachment up to the caller, who then owns it; the message keeps none.
    MSG_addintionalInfo* releaseAdditionalInfo();
    // Name of the sender for log lines: its mName, or "Anonymous" without a sender.
    const char* senderName() const;

    uint32_t msg = 0;  // a MSG_type_t value
    MSGRecipient* recipient = nullptr;
    MSGRecipient* sender = nullptr;
    MSG_addintionalInfo* additionalInfo = nullptr;  // owned
};
