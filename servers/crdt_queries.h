// Blocking queries of the CRDT module of the destination or of a peer: its vector clocks
// (crdt.getovc, crdt.getmaxovc), stale-replica state, causal consistency, protocol and featureset
// versions and supported protocol versions (CRDT.CONTEXT, with CRDT.CONFIG where the module may
// only know that). Behind the proxy a cluster answers either one reply or an array with one reply
// per shard; each query says how per-shard replies are combined. Every function writes one
// pre-formatted request on the caller's blocking context (logged at level info first), reads one
// reply and frees it. Peer replies are never trusted: a reply of another shape, a number out of
// range or a malformed clock text is refused with a log line. Runs on the caller's thread.
#pragma once

#include <hiredis/hiredis.h>
#include <stddef.h>
#include <stdint.h>

#include <set>

#include "core/connect_status.h"
#include "vclock/tallyclock.h"

// Command choice of `get_peer_ovc`.
enum { OVC_CMD_GETMAXOVC = 0, OVC_CMD_GETOVC = 1 };
// Per-shard merge selector of `get_peer_ovc`.
enum { OVC_MERGE_MIN = 0, OVC_MERGE_MAX = 1 };
// Longest `get_peer_ovc` request.
constexpr size_t PEER_OVC_REQ_MAX = 512;
// Highest replica number a clock entry can hold (5 bits of the id).
constexpr long long OVC_MAX_REPLICA_ID = 31;

// Which command carries a CRDT setting.
enum crdt_setting_cmd_t { CRDT_CMD_CONTEXT = 0, CRDT_CMD_CONFIG = 1 };

// True for a clock reply: an array of at least 7 elements, integers first to sixth, the seventh a
// bulk string (the compact clock text).
bool is_ovc_reply_array(const redisReply* reply);

// Parses one clock reply into `ovc`. Element 1 is the replica id: when `*replica_id` is not 0 it
// must be the same, and it is stored back; element 2, the shard id, goes to `*shard_id` when
// given. Returns 1, or 0 (one log line) for another shape, a replica id outside 0..31, a replica
// id other than the one given in, or a clock text that does not parse.
int get_ovc_from_redis_reply_array(vc_t* ovc, int* replica_id, int* shard_id, const redisReply* reply);

// Reads a peer's operation vector clock into `ovc` with crdt.getovc (`cmd` OVC_CMD_GETOVC) or
// crdt.getmaxovc (any other). The range form, with the two slot numbers of `slot_range`
// ("start-end"), is used when `whole_db` is not 1, `protocol_version` and `featureset_version`
// are both non-zero and `slot_range` is not empty; otherwise the whole form. Per-shard replies
// must all name one replica (carried in and out through `*replica_id`); their clocks are combined
// by `merge` (OVC_MERGE_MAX keeps the maximum, OVC_MERGE_MIN the minimum) apart from the replying
// replica's entries, each of which comes from its own shard's clock.
connect_status_t get_peer_ovc(redisContext* ctx, vc_t* ovc, int* replica_id, int merge, int cmd,
                              uint32_t protocol_version, uint32_t featureset_version, int whole_db,
                              const char* slot_range);

// "CRDT.CONTEXT GET stale-replica": stale when a reply (or one shard's) says "yes".
connect_status_t get_crdt_stale_replica(redisContext* ctx, bool* stale);

// "SET causal-consistency yes|no" with CRDT.CONTEXT, and again with CRDT.CONFIG when that fails.
connect_status_t set_causal_consistency(redisContext* ctx, bool enable);
connect_status_t send_causal_consistency_command(crdt_setting_cmd_t cmd, redisContext* ctx, bool enable);

// One CRDT.CONTEXT / CRDT.CONFIG request: pre-formatted, a GET of `name`, or a SET of `name` to
// `value`. Returns the reply whatever its type (the caller frees it), or null when it could not
// be written or read.
redisReply* send_crdt_context_command(redisContext* ctx, const char* req, size_t len);
redisReply* send_crdt_context_command(redisContext* ctx, crdt_setting_cmd_t cmd, const char* name);
redisReply* send_crdt_context_command(redisContext* ctx, crdt_setting_cmd_t cmd, const char* name, const char* value);

// "CRDT.CONTEXT GET <name>" as a version: 0 for an empty answer, the smallest over the shards.
connect_status_t get_crdt_version_generic(redisContext* ctx, uint32_t* version, const char* name);
connect_status_t get_crdt_featureset_version(redisContext* ctx, uint32_t* version);
connect_status_t get_crdt_protocol_version(redisContext* ctx, uint32_t* version);
// One [name, integer] reply (an empty array reads as 0). 1, or 0 with a log line.
int get_version_from_reply(const redisReply* reply, uint32_t* version, const char* name);

// "CRDT.CONTEXT GET supported-protocol-versions": the versions one reply lists are added to
// `versions`; per-shard replies replace it with the versions every shard lists. An empty answer
// means version 0.
connect_status_t get_crdt_supported_protocol_versions(redisContext* ctx, std::set<uint32_t>& versions);
// One [name, "v1,v2,..."] reply (an empty array adds 0). 1, or 0 with a log line.
int get_supported_protocol_versions_from_reply(const redisReply* reply, std::set<uint32_t>& versions);
// Adds the comma-separated unsigned 32-bit decimal numbers of text[0, len) to `versions`. A piece
// that is not such a number empties the set and gives 0; a null or empty text adds nothing (1).
int parse_version_list(const char* text, size_t len, std::set<uint32_t>& versions);
