// The operation-vector-clock names of tallyclock that are the per-full-id forms of vc_ functions.
// Their own operations (minimum, maximum, replica maximum, filters) live with the merges.
#include "vclock/vc_repr.h"

extern "C" {

int ovc_copy(vc_t* dst, const vc_t* src) { return vc_copy(dst, src); }
void ovc_init(vc_t* vc) { vc_init(vc); }
vc_t* ovc_alloc(void) { return vc_alloc(); }
void ovc_destroy(vc_t* vc) { vc_destroy(vc); }

// No null test of its own: vc_destroy ignores null and vc_free receives it unchanged.
void ovc_release(vc_t* vc) {
    vc_destroy(vc);
    vc_free(vc);
}

uint16_t ovc_num_entries(const vc_t* vc) { return vc_num_entries(vc); }
const uint64_t* ovc_entries(const vc_t* vc) { return vc_entries(vc); }
bool ovc_is_empty(const vc_t* vc) { return vc_is_empty(vc); }
unsigned ovc_compare(const vc_t* a, const vc_t* b) { return vc_compare(a, b, VC_MODE_PER_ID); }
unsigned ovc_compare_with_vc(const vc_t* a, const vc_t* b) { return vc_compare(a, b, VC_MODE_PER_ID); }
int ovc_update_entry(vc_t* vc, uint64_t entry) { return vc_update_shard_entry(vc, entry); }
int ovc_set_entry(vc_t* vc, uint64_t entry) { return vc_set_shard_entry(vc, entry); }
int ovc_str(const vc_t* vc, char* buf, size_t size) { return vc_str(vc, buf, size); }
int ovc_from_str(vc_t* vc, const char* text, size_t length) { return vc_from_str(vc, text, length); }
int ovc_scan_string(vc_t* vc, const char* text) { return vc_scan_string(vc, text); }
uint64_t ovc_get_shard_entry(const vc_t* vc, uint16_t id) { return vc_get_shard_entry(vc, id); }
uint64_t ovc_get_replica_first_entry(const vc_t* vc, uint16_t id) { return vc_get_replica_first_entry(vc, id); }
int ovc_get_replica_entries(const vc_t* vc, uint16_t id, vc_t* out) { return vc_get_replica_entries(vc, id, out); }

int ovc_update_with_replica_entries(const vc_t* vc, uint8_t replica, vc_t* out) {
    return vc_update_with_replica_entries(vc, replica, out);
}

unsigned ovc_cmp_single_entry(const vc_t* a, uint64_t entry) { return vc_cmp_single_entry(a, entry); }

unsigned ovc_cmp_single_id_with_vc(const vc_t* a, const vc_t* b, uint16_t id) {
    return vc_cmp_single_id(a, b, id);
}

void ovc_set_replica_entries(vc_t* vc, uint8_t replica, uint32_t value) {
    vc_set_replica_entries(vc, replica, value);
}

}  // extern "C"
