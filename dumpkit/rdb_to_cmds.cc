// Entry point of the snapshot converter (see rdb_to_cmds.h): sets up the input, the destination
// sockets and the key writer for one call, runs the record loop and turns the outcome into the
// result and the one error text. Runs on the caller's thread.
#include "dumpkit/rdb_to_cmds.h"

#include <time.h>

#include "dumpkit/dk_log.h"
#include "dumpkit/rdb_dest.h"
#include "dumpkit/rdb_input.h"
#include "dumpkit/rdb_parser.h"
#include "dumpkit/rdb_status.h"
#include "dumpkit/rdb_writer.h"

namespace {

double monotonicSecs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool allOpen(const int* fds, uint32_t n) {
    for (uint32_t i = 0; i < n && fds; ++i) {
        if (fds[i] < 0) return false;
    }
    return true;
}

int convert(const int* dst_socks, uint32_t n_dst, rdb_progress_fn progress, dumpkit::ConvertStatus& st,
            rdb_error_fn on_error, void* ctx, const rdb_reader_table* reader, const char* dst_version,
            int numeric_as_counter, int64_t max_bulk_len) {
    using namespace dumpkit;
    double t0 = monotonicSecs();
    ConvertOptions opt;
    opt.numericAsCounter = numeric_as_counter != 0;
    opt.maxBulk = max_bulk_len > 0 ? static_cast<uint64_t>(max_bulk_len) : 0;
    if (!reader || !reader->read) {
        st.fail("snapshot conversion needs a reader table");
    } else if (n_dst > 0 && !dst_socks) {
        st.fail("snapshot conversion: no destination sockets given");
    } else if (!allOpen(dst_socks, n_dst)) {  // the keys hashed to it would be dropped unseen
        st.fail("snapshot conversion: a destination socket is not open");
    } else if (!parseVersion(dst_version, &opt.major, &opt.minor)) {
        st.fail("snapshot conversion: destination version '%s' cannot be read", dst_version ? dst_version : "(none)");
    }
    uint64_t consumed = 0, keys = 0, commands = 0;
    unsigned version = 0;
    if (st.ok()) {
        RdbInput in(reader, ctx, progress, st);
        DestPool pool(dst_socks, n_dst, st);
        KeyWriter writer(pool, opt, st);
        SnapshotParser parser(in, writer, st);
        if (parser.run()) pool.finish();
        if (st.ok()) in.reportProgress();
        consumed = in.offset();
        keys = writer.keys();
        commands = pool.commands();
        version = parser.version();
    }
    dk_log(RDB_LOG_INFO,
           "rdb convert: snapshot version %u, %llu bytes, %llu keys, %llu commands on %u sockets in %.3f s: %s",
           version, static_cast<unsigned long long>(consumed), static_cast<unsigned long long>(keys),
           static_cast<unsigned long long>(commands), n_dst, monotonicSecs() - t0,
           st.ok() ? "done" : st.kind() == ConvertStatus::Kind::Cancelled ? "cancelled" : st.text().c_str());
    if (st.ok()) return RDB_CONVERT_OK;
    if (reader && reader->discard) reader->discard(ctx);
    if (st.kind() == ConvertStatus::Kind::Cancelled) return RDB_CONVERT_CANCELLED;
    if (on_error) on_error(ctx, st.text().c_str());
    return RDB_CONVERT_FAILED;
}

}  // namespace

extern "C" int sock2sock_rdb_to_cmds(int src_sock, const int* dst_socks, uint32_t n_dst, int64_t expected_total,
                                     rdb_progress_fn progress, const void* reserved6, rdb_cancelled_fn cancelled,
                                     rdb_error_fn on_error, void* ctx, const struct rdb_reader_table* reader,
                                     int reserved11, const char* dst_version, int numeric_as_counter,
                                     int64_t max_bulk_len, int remove_tag, const char* key_prefix) {
    (void)reserved6;
    (void)reserved11;
    // Data keys are written as they stand: the live stream applies the prefix and the tag removal
    // only to the search module's command arguments, and the snapshot must touch the same keys.
    dk_log(RDB_LOG_INFO,
           "rdb convert: source socket %d, %u destination sockets, %lld bytes expected, destination version %s, "
           "numeric_as_counter %d, max_bulk_len %lld, remove_tag %d, key prefix %s",
           src_sock, n_dst, static_cast<long long>(expected_total), dst_version ? dst_version : "(none)",
           numeric_as_counter, static_cast<long long>(max_bulk_len), remove_tag, key_prefix ? "set" : "none");
    dumpkit::ConvertStatus st(cancelled, ctx);
    return convert(dst_socks, n_dst, progress, st, on_error, ctx, reader, dst_version, numeric_as_counter,
                   max_bulk_len);
}
