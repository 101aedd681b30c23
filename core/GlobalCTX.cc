// Process-wide statics; see GlobalCTX.h.
#include "core/GlobalCTX.h"

#include "infra/log.h"

GlobalConfig* GlobalCTX::st_config = nullptr;
DogstatsdContext* GlobalCTX::st_dogstatsd = nullptr;

uint32_t GlobalCTX::totalSources() { return st_config != nullptr ? (uint32_t)st_config->sources.size() : 0; }

DogstatsdContext* GlobalCTX::getDogstatsdContext() {
    if (st_dogstatsd != nullptr) {
        brontel_assert(st_config != nullptr && st_dogstatsd->port() == st_config->dogstatsd_port);
        return st_dogstatsd;
    }
    if (st_config != nullptr && st_config->dogstatsd_port != 0)
        st_dogstatsd = new DogstatsdContext(st_config->dogstatsd_port);
    return st_dogstatsd;
}
