// Reads of a real server's state for end-to-end checks: INFO fields, the replication offset,
// command call counts from INFO commandstats (after CONFIG RESETSTAT), a hash as a map and a list's
// items. Plain functions over RedisServer::command, so callable from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"

namespace testsupport {

// The value of `field` in INFO `section`; false when the reply failed or has no such field.
bool infoField(RedisServer& server, const std::string& section, const std::string& field, std::string* value);
// "master_repl_offset" of INFO replication; -1 when it cannot be read.
long long replOffset(RedisServer& server);

// CONFIG RESETSTAT: the command counts start again from zero.
bool resetStats(RedisServer& server);
// "calls" of `command` (lower case, as in "cmdstat_flushall") since the last reset: 0 when the
// command was not called, -1 when INFO commandstats cannot be read.
long long commandCalls(RedisServer& server, const std::string& command);

// HGETALL: field to value; empty for a missing key. False (and *out empty) on an error reply.
bool hashFields(RedisServer& server, const std::string& key, std::map<std::string, std::string>* out);
// LRANGE 0 -1; false on an error reply.
bool listItems(RedisServer& server, const std::string& key, std::vector<std::string>* out);

}  // namespace testsupport
