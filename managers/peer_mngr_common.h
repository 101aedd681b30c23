// Rules the peer main manager and the peer source managers share: the bit of a replica in the
// 64-bit replica masks, the mask of replicas a source's stored positions must have been taken
// under, and whether garbage-collection mode can overcome an alert. Main thread.
#pragma once

#include <stdint.h>

struct GlobalConfig;
class SyncerAlert;

// Bit (u - 1) mod 32 of the 64-bit mask, the source uid taken as a 16-bit number: uid 32 is bit
// 31, bits 32 to 63 are never set.
uint64_t peer_replica_bit(uint32_t uid);
// The source's own bit; with causal consistency also the bit of every configured source other
// than the destination's uid, and of every ghost replica id.
uint64_t peer_expected_mask(const GlobalConfig& cfg, uint32_t srcUid);
// True only for the peer's out-of-memory alert, with "crdt_syncer_auto_oom_unlatch" set and a
// destination featureset version of 3 or more.
bool peer_gc_mode_can_handle(const SyncerAlert* alert, uint32_t featuresetVersion);
