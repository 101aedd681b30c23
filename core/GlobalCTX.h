// Process-wide statics: the configuration record and the metrics context. `st_config` is published
// once by the configuration reader on the main thread before any other thread exists; the metrics
// context is made on first use by the main thread's store collection.
#pragma once

#include <stdint.h>

#include "infra/dogstatsd.h"
#include "core/GlobalConfig.h"

class GlobalCTX {
public:
    static GlobalConfig* st_config;         // null until the configuration has been read
    static DogstatsdContext* st_dogstatsd;  // null until first asked for; never destroyed

    // Number of configured sources (0 without a configuration).
    static uint32_t totalSources();
    // The metrics context for the configured dogstatsd_port; null when metrics are off.
    static DogstatsdContext* getDogstatsdContext();
};
