// Base of every message attachment. A message owns its attachment; each send queues its own deep
// copy made with `clone`, so an attachment is never shared between threads.
#pragma once

#include <stdint.h>

// Attachment type codes, one per concrete class.
enum msg_info_type_t : uint32_t {
    MSG_INFO_STR = 0,
    MSG_INFO_PROTOCOLS = 1,
    MSG_INFO_ALERT = 2,
    MSG_INFO_SYNCER_CONFIG = 3,
    MSG_INFO_OVC = 4,
    MSG_INFO_INT = 5,
};

class MSG_addintionalInfo {
public:
    MSG_addintionalInfo() = default;
    // A new deep copy of the same concrete type; the caller owns it.
    virtual MSG_addintionalInfo* clone() const = 0;
    // The fixed type code of the concrete class.
    virtual uint32_t getType() const = 0;
    virtual ~MSG_addintionalInfo();

protected:
    // Copies happen through clone() only, so a slice of a concrete attachment cannot arise.
    MSG_addintionalInfo(const MSG_addintionalInfo&) = default;
    MSG_addintionalInfo& operator=(const MSG_addintionalInfo&) = default;
};
