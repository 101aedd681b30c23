// The Lua scripts that record alerts and events in the configuration store. They are sent in full
// with EVAL on every call (key count 0, all arguments in ARGV); the store's own Lua runs them, and
// every record they build is encoded with its cjson, never by joining texts.
#pragma once

// ARGV: time, severity, type, object type, object uid, parameters (JSON object).
extern const char* const kLuaAlertOn;
extern const char* const kLuaAlertOff;
// ARGV: time, severity, type, object uid, originator uid, originator user name, originator
// e-mail, parameters.
extern const char* const kLuaAddBdbEvent;
// ARGV: time, severity, type, database uid, object type, object uid, originator uid, originator
// user name, originator e-mail, parameters.
extern const char* const kLuaAddBdbChildEvent;

// Labels naming the scripts in log lines.
extern const char* const kLuaAlertOnLabel;        // "_lua_alert_on"
extern const char* const kLuaAlertOffLabel;       // "_lua_alert_off"
extern const char* const kLuaAddBdbEventLabel;    // "_lua_add_bdb_event"
extern const char* const kLuaAddBdbChildEventLabel;  // "_lua_add_bdb_child_event"
