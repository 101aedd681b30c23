/*
 * Builds the Lua texts that change an alert's state or record an event, each complete in itself
 * because the preprocessor joins the shared head and the body into one literal. An alert script
 * compares the stored state with the new one, writes the alert's hash, works out whether e-mail
 * applies and hands a record to event(), which ends in push_event(). The two event scripts have no
 * state step and go straight to event(). Arguments are positional, so a script and its callers
 * must change together. Redis runs a script as one atomic step, so no other client's command falls
 * between reading the state and writing it.
 */
#include "servers/alert_scripts.h"

// Shared head of the four scripts: reading the parameters and pushing an event record with the
// bound on the store's event queue (above 1024 records the oldest 64 go and a marker event takes
// the new record's place).
#define LUA_COMMON                                                                               \
    "local function params_of(text)\n"                                                           \
    "  local ok, v = pcall(cjson.decode, text or '')\n"                                          \
    "  if ok and type(v) == 'table' then return v end\n"                                         \
    "  return {}\n"                                                                              \
    "end\n"                                                                                      \
    "local function enabled(v) return v == 'enabled' end\n"                                      \
    "local function push_event(rec)\n"                                                           \
    "  if redis.call('LLEN', 'event_queue') > 1024 then\n"                                       \
    "    redis.call('LTRIM', 'event_queue', 64, -1)\n"                                           \
    "    redis.call('RPUSH', 'event_queue', cjson.encode({time = rec.time, object = 'cluster',\n"  \
    "      type = 'event queue full, lost at least 64 messages', email = false, severity = 40,\n"  \
    "      originator_uid = 0, originator_username = 'system'}))\n"                               \
    "  else\n"                                                                                   \
    "    redis.call('LPUSH', 'event_queue', cjson.encode(rec))\n"                                \
    "  end\n"                                                                                    \
    "end\n"                                                                                      \
    "local function event(params, object, typ, time, email, severity, ouid, oname, omail)\n"     \
    "  params.object = object\n"                                                                 \
    "  params.type = typ\n"                                                                      \
    "  params.time = time\n"                                                                     \
    "  params.email = email\n"                                                                   \
    "  params.severity = severity\n"                                                             \
    "  params.originator_uid = tonumber(ouid) or 0\n"                                            \
    "  params.originator_username = oname\n"                                                     \
    "  params.originator_email = omail\n"                                                        \
    "  push_event(params)\n"                                                                     \
    "end\n"                                                                                      \
    "local time = math.floor(tonumber(ARGV[1]) or 0)\n"                                          \
    "local severity = tonumber(ARGV[2]) or 0\n"

// The alert state script, with NEW_STATE "on" or "off". Nothing happens when the stored state
// already equals the new one; the first change of a never-set alert into "off" writes the state but
// queues no event.
#define LUA_ALERT(NEW_STATE)                                                                     \
    LUA_COMMON                                                                                   \
    "local typ, objtype, uid = ARGV[3], ARGV[4], ARGV[5] or ''\n"                                \
    "local new_state = '" NEW_STATE "'\n"                                                        \
    "local key = objtype .. ':alert:' .. typ\n"                                                  \
    "if uid ~= '' then key = key .. ':' .. uid end\n"                                            \
    "local flat = redis.call('HGETALL', key)\n"                                                  \
    "local h = {}\n"                                                                             \
    "for i = 1, #flat, 2 do h[flat[i]] = flat[i + 1] end\n"                                      \
    "if h.state == new_state then return 0 end\n"                                                \
    "local value = params_of(ARGV[6])\n"                                                         \
    "value.state = (new_state == 'on')\n"                                                        \
    "if h.threshold ~= nil and h.threshold ~= '' then value.threshold = h.threshold end\n"       \
    "redis.call('HMSET', key, 'state', new_state, 'change_time', time, 'severity', ARGV[2],\n"   \
    "  'change_value', cjson.encode(value))\n"                                                   \
    "if h.state == nil and new_state == 'off' then return 1 end\n"                               \
    "local email = false\n"                                                                      \
    "if (objtype == 'replica_src' or objtype == 'crdt_src') and uid ~= '' then\n"                \
    "  local db = string.match(uid, '^[^:]*')\n"                                                 \
    "  email = enabled(redis.call('HGET', 'bdb:alert:' .. objtype .. '_' .. typ .. ':' .. db,\n" \
    "    'enabled')) and enabled(redis.call('HGET', 'bdb:' .. db, 'email_alerts'))\n"            \
    "elseif objtype == 'bdb' and uid ~= '' then\n"                                               \
    "  email = enabled(h.enabled) and enabled(redis.call('HGET', 'bdb:' .. uid, 'email_alerts'))\n" \
    "else\n"                                                                                     \
    "  local raw = redis.call('HGET', 'cluster', 'alert_settings')\n"                            \
    "  if raw then\n"                                                                            \
    "    local ok, settings = pcall(cjson.decode, raw)\n"                                        \
    "    if ok and type(settings) == 'table' then\n"                                             \
    "      local s = settings[objtype .. '_' .. typ]\n"                                          \
    "      if type(s) == 'boolean' then email = s\n"                                             \
    "      elseif type(s) == 'table' then email = (s.enabled == true) end\n"                     \
    "    end\n"                                                                                  \
    "  end\n"                                                                                    \
    "end\n"                                                                                      \
    "local object = objtype\n"                                                                   \
    "if uid ~= '' then object = objtype .. ':' .. uid end\n"                                     \
    "event(params_of(ARGV[6]), object, typ, time, email, severity, 0, 'system', '')\n"           \
    "return 1\n"

// The key joins object type, alert type and, when given, the uid: 'bdb', 'x' and '3' make
// bdb:alert:x:3. ARGV[6] is decoded twice because the stored change_value gets state and threshold
// added, while the event record must start from the plain parameters. HMSET touches just its four
// fields, so enabled and threshold in the same hash survive a state change. The result is 0 when
// the state was already 'on' and 1 when the hash was written.
const char* const kLuaAlertOn = LUA_ALERT("on");
// Shares the e-mail choice with the "on" script, made by object type. For a replica_src uid such
// as '5:2' the part before the colon is the database, so both bdb:alert:replica_src_x:5 and bdb:5
// must say 'enabled'. A bdb alert needs its own enabled field and the database's email_alerts.
// Otherwise the cluster's alert_settings JSON decides under a name such as node_x, by a plain
// boolean or a table's enabled field; missing or undecodable settings mean no e-mail.
const char* const kLuaAlertOff = LUA_ALERT("off");

// With database uid '7' the record's object becomes 'bdb:7', and e-mail follows that database's
// email_alerts alone. event() writes its fields over the decoded parameters, so a parameter named
// type, time or severity is replaced. Parameters that do not decode to a table count as empty, and
// an originator uid that is no number becomes 0.
const char* const kLuaAddBdbEvent =
    LUA_COMMON
    "local uid = ARGV[4]\n"
    "local email = enabled(redis.call('HGET', 'bdb:' .. uid, 'email_alerts'))\n"
    "event(params_of(ARGV[8]), 'bdb:' .. uid, ARGV[3], time, email, severity, ARGV[5], ARGV[6], ARGV[7])\n"
    "return 1\n";

// The e-mail setting is read from the parent database, while the object names the child through
// it: type 'crdt_src', database '7' and uid '2' give 'crdt_src:7:2'. The two extra arguments shift
// the originator fields to ARGV[7] to ARGV[9] and the parameters to ARGV[10].
const char* const kLuaAddBdbChildEvent =
    LUA_COMMON
    "local db, objtype, uid = ARGV[4], ARGV[5], ARGV[6]\n"
    "local email = enabled(redis.call('HGET', 'bdb:' .. db, 'email_alerts'))\n"
    "event(params_of(ARGV[10]), objtype .. ':' .. db .. ':' .. uid, ARGV[3], time, email, severity,\n"
    "  ARGV[7], ARGV[8], ARGV[9])\n"
    "return 1\n";

// A label is only a short name for a script; EVAL needs the script text itself, so the two must
// not be swapped.
const char* const kLuaAlertOnLabel = "_lua_alert_on";
const char* const kLuaAlertOffLabel = "_lua_alert_off";
const char* const kLuaAddBdbEventLabel = "_lua_add_bdb_event";
const char* const kLuaAddBdbChildEventLabel = "_lua_add_bdb_child_event";
