// Blocking commands that set replication options on a source connection before a stream starts:
// REPLCONF (compression, capabilities, no-fullsync, dont-wait) and, in peer mode, CRDT.REPLCONF
// (configuration version, replica mask, minimum clock, stale-replica handling, supported protocol
// versions). Each writes one pre-formatted request on the caller's blocking context, reads one
// reply, frees it and returns a connect_status_t; each logs the request at level info first. Used
// by shard syncers on their own threads; nothing here keeps state.
#pragma once

#include <hiredis/hiredis.h>
#include <stdint.h>

#include <set>
#include <string>

#include "core/connect_status.h"
#include "vclock/tallyclock.h"

class ServerAddrInfo;

// The peer's answer to a CRDT.REPLCONF subcommand it does not know.
#define CRDT_REPLCONF_UNKNOWN_TEXT "ERR unknown CRDT.REPLCONF subcommand or wrong number of arguments"

// "replconf compression <level>". A null address or level 0 sends nothing (CONNECT_OK). A source
// that does not know the option gives CONNECT_COMPRESSION_UNSUPPORTED.
connect_status_t set_compression(const ServerAddrInfo* addr, redisContext* ctx);

// "replconf capa <capa>" ("eof", "psync2"). Always CONNECT_OK; a refusal is only logged.
connect_status_t set_repl_capa(redisContext* ctx, const char* capa);
// "replconf no-fullsync 0|1". Always CONNECT_OK.
connect_status_t set_repl_no_fullsync(redisContext* ctx, bool no_fullsync);
// "replconf dont-wait" with 1 when `wait` is false, 0 when it is true. CONNECT_IO_ERROR only when
// no reply could be read.
connect_status_t set_repl_dont_wait(redisContext* ctx, bool wait);

// "crdt.replconf force-repl-on-stale 1". Always CONNECT_OK.
connect_status_t set_repl_force_repl_on_stale(redisContext* ctx);
// "crdt.replconf config-version <version>".
connect_status_t set_repl_crdb_version(redisContext* ctx, uint32_t version);
// "crdt.replconf peer-request-replica-mask <mode> <mask>", mode "effect" or "merge".
connect_status_t set_peer_repl_replica_filter(redisContext* ctx, const char* mode, uint64_t mask);
// "crdt.replconf peer-request-min-ovc <compact clock text>".
connect_status_t set_peer_repl_ovc_filter(redisContext* ctx, const vc_t* ovc);

// "*<elements>\r\n$13\r\ncrdt.replconf\r\n" followed by `args`, the RESP text of the elements after
// the command name (`elements` counts the command name too). An error reply naming an unknown
// subcommand gives CONNECT_OLD_CRDT_MODULE, any other reply but a status CONNECT_IO_ERROR; the
// text of any other error reply is stored in `*err_text` when given.
connect_status_t send_peer_replconf_command(redisContext* ctx, unsigned elements, const char* args,
                                            std::string* err_text);

// "crdt.replconf supported-protocol-versions <v1,v2,...>" (ascending). A peer that does not know
// the setting speaks version 0: CONNECT_OLD_CRDT_MODULE when 0 is in the set, else
// CONNECT_IO_ERROR. CONNECT_PROTOCOL_UNSUPPORTED and CONNECT_INVALID_ARGUMENT by the error text.
connect_status_t set_peer_repl_supported_version(redisContext* ctx, const std::set<uint32_t>& versions);
