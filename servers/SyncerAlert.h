// Operator-visible problems as records: an alert (raised, later cleared; it has an on/off state
// in the configuration store) or a one-shot event. Made by the factory below, carried up the actor
// tree as the attachment of MSG_alert, raised and sent by the managers. A record is a plain value
// owned by one thread at a time; it does not change after it is made, but for appendParam, which
// the managers call before they raise it.
#pragma once

#include <stdint.h>

#include <string>

#include "core/ccs_uid.h"
#include "core/msg_addintional_info.h"

class ServerAddrInfo;

// Alert codes; the name of each is also the record's type in the store.
enum syncer_alert_code_t : uint32_t {
    SYNCER_ALERT_CROSS_SLOT = 0,
    SYNCER_ALERT_COMPRESSION_UNSUP = 1,
    SYNCER_ALERT_OOM = 2,
    SYNCER_ALERT_GENERAL = 3,
    SYNCER_ALERT_CONNECTION = 4,
    SYNCER_ALERT_AUTHENTICATION = 5,
    SYNCER_ALERT_INVALID_BULK_LEN = 6,
    SYNCER_ALERT_BAD_DATA_FORMAT = 7,
    SYNCER_ALERT_ENCRYPTION = 8,
    SYNCER_ALERT_HOSTNAME_TOO_LONG = 9,
};

constexpr uint32_t SYNCER_ALERT_CODES = 10;

// Store properties of one alert code. `severity` is sent when an alert is raised or an event is
// added; `childObject` says that the record concerns a source below the database.
struct alert_code_info_t {
    const char* name;
    uint32_t severity;
    bool childObject;
    bool isOnOff;
    bool recoverable;
};

extern const alert_code_info_t alertCodeTable[SYNCER_ALERT_CODES];

class SyncerAlert : public MSG_addintionalInfo {
public:
    static constexpr size_t OBJ_TYPE_SIZE = 20;

    // `objType` is cut to 19 characters; a null `params` is held as "{}".
    SyncerAlert(uint32_t alertCode, bool isOnOff, bool indicatePurpose, const char* objType, const ccs_uid_t& uid,
                const char* params);
    SyncerAlert* clone() const override;
    uint32_t getType() const override { return MSG_INFO_ALERT; }
    ~SyncerAlert() override;

    // Name of the code from alertCodeTable, or "UNEXPECTED ALERT CODE" above 9.
    const char* name() const;
    // "SyncerAlert:<name> obj_type:<type> obj_uid:<uid> params:<parameters>" for log lines.
    std::string toString() const;
    // Adds one JSON member given as its complete text (`"shard" : 2`) to the parameters; null
    // changes nothing.
    void appendParam(const char* member);

    uint32_t mAlertCode;
    uint8_t mIsOnOFF;          // 1 alert with an on/off state, 0 one-shot event
    uint8_t mIndicatePurpose;  // 1: a database-level record names its type with the source's in front
    char mObjType[OBJ_TYPE_SIZE];
    ccs_uid_t mUid;
    std::string mParams;  // JSON object text, "{}" without parameters

private:
    SyncerAlert(const SyncerAlert&) = default;
};

// Codes 3, 4, 5 and 8, and every code above 9.
bool isRecoverableAlert(const SyncerAlert* alert);

namespace syncer_alert_control {
namespace factory {

// Each maker returns a new record owned by the caller. The source object type is "crdt_src" in
// peer replication and "replica_src" otherwise; "the configured database uid" is the process
// configuration's `bdb_uid`. Texts taken from outside (commands, keys, host names) are
// JSON-escaped into the parameters.
SyncerAlert* cross_slot_error(const char* command, const char* key, const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* compression_unsup_error(const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* oom_error();
SyncerAlert* general_error(const char* objType, ccs_uid_t uid);
SyncerAlert* connection_error(const char* objType, const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* authentication_error(const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* invalid_bulk_len_error(const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* bad_data_format_error(const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* encryption_error(const ServerAddrInfo& addr, ccs_uid_t uid);
SyncerAlert* hostname_too_long_error(uint32_t maxLen, const char* hostname);

// The alert a destination error reply stands for (null when none): cross-slot, out-of-memory,
// bulk-length and data-format errors by their own codes, anything else a general "BDB" alert.
SyncerAlert* from_error_message(const char* errorText, ccs_uid_t uid, const ServerAddrInfo& addr);

}  // namespace factory
}  // namespace syncer_alert_control
