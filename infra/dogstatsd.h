// Metrics context: gauge lines collected in a text buffer and sent as UDP datagrams to the local
// DogStatsD agent (127.0.0.1 on the configured port). Batches may nest; the buffer is sent when
// the outermost batch closes, or at once outside a batch. Used on the main thread only: no lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

class DogstatsdContext {
public:
    explicit DogstatsdContext(uint16_t port);
    ~DogstatsdContext();
    DogstatsdContext(const DogstatsdContext&) = delete;
    DogstatsdContext& operator=(const DogstatsdContext&) = delete;

    // Opens a batch; nesting is allowed (at most 1000 deep).
    void begin();
    // Closes a batch; sends the buffer and returns true when the outermost batch closed.
    bool flush();
    // Sends the buffer now (as one datagram) and empties it; failed sends are logged and dropped.
    void flush_cache();
    uint32_t get_buffer_size() const;

    // Appends one gauge; true when the buffer was sent by this call.
    bool report(const char* name, int64_t value, const char* tags);

    uint16_t port() const { return mPort; }
    uint64_t depth() const { return mDepth; }
    uint64_t batches() const { return mBatches; }

private:
    uint64_t mDepth = 0;
    uint64_t mBatches = 0;
    std::string mBuffer;
    int mFd = -1;
    sockaddr_in mAddr{};
    uint16_t mPort;
};

typedef DogstatsdContext* dogstatsd_ctx;

// The begin/flush forms for a possibly null context (metrics off): begin does nothing, flush
// returns true.
void dogstatsd_begin(dogstatsd_ctx ctx);
bool dogstatsd_flush(dogstatsd_ctx ctx);
bool dogstatsd_report_metric(dogstatsd_ctx ctx, const char* name, int64_t value, const char* tags);
uint16_t dogstatsd_get_port(dogstatsd_ctx ctx);
void dogstatsd_destroy(dogstatsd_ctx ctx);
