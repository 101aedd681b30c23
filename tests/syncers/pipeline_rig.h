// What the pipeline, lag and drain tests share: a syncer over the bare core whose protected
// pipeline operations are public and whose clock a test may set, a destination connection made
// on the syncer's thread, source requests passed the way the stream passes them (bytes to the
// destination, the source offset moved, then the request end), and a stand-in source connection
// over a socket pair whose far end the test reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/io_layer.h"
#include "tests/support/resp.h"
#include "tests/support/shard_syncer_harness.h"
#include "tests/support/wait.h"
#include "tests/syncers/core_syncer.h"

namespace testsyncers {

// The core syncer (settable clock included) with the pipeline's operations reachable.
class PipeSyncer : public CoreSyncer {
public:
    using CoreSyncer::CoreSyncer;
    using BaseSyncer::addMRO;
    using BaseSyncer::kSrcIoCallbacks;
    using BaseSyncer::kSrcReaderCallbacks;
    using BaseSyncer::allocMRO;
    using BaseSyncer::checkLastReqSrc;
    using BaseSyncer::onFinRequestSrc;
    using BaseSyncer::srcConnError;
    using BaseSyncer::startDraining;
    using BaseSyncer::writeReplconf;
};

using PipeHarness = testsupport::ShardSyncerHarness<PipeSyncer>;

inline PipeHarness::Factory pipeFactory(const SyncerConfig* cfg, bool rdbViaThread = true) {
    return [=](SyncerThread* t, MSGRecipient* p) { return new PipeSyncer(cfg, 0, t, p, rdbViaThread); };
}

// A psync position: a 40-character run id and `offset`.
inline std::string psyncText(uint64_t offset) { return std::string(40, 'a') + " " + std::to_string(offset); }

// Puts the syncer in `state` with a destination stream, the psync position at `offset` (none when
// `withPsync` is false) and the source offsets there too. Runs on the syncer's thread.
inline bool startStream(PipeHarness& h, uint64_t offset, bool withPsync = true, uint32_t state = st_in_sync) {
    bool ok = false;
    h.run([&] {
        PipeSyncer& s = h.syncer();
        s.setState(state);
        s.lastReqSrc = s.nowSecs();
        if (withPsync) {
            std::string text = psyncText(offset);
            s.setPsyncInfo(text.c_str(), text.size());
        }
        {
            MutexGuard g(&s.mMutex);
            s.mSyncerStat.srcStats.src_repl_offset = offset;
            s.mSyncerStat.srcStats.src_repl_offset_last_cmd = offset;
        }
        ok = s.initDstConn();
    });
    return ok;
}

// Passes one source request as the stream does: its bytes go to the destination, the source
// offset moves over them, the transaction mark follows the command name, then the request ends.
// Returns the request end's result. Syncer thread only.
inline int passRequest(PipeSyncer& s, const std::vector<std::string>& cmd) {
    std::string bytes = testsupport::encodeCommand(cmd);
    std::string name;
    for (char ch : cmd[0])
        name += (char)tolower((unsigned char)ch);
    gettimeofday(&s.mCurrReqTV, nullptr);
    {
        MutexGuard g(&s.mMutex);
        s.mSyncerStat.srcStats.src_repl_offset += bytes.size();
    }
    std::string captured = "$" + std::to_string(cmd[0].size()) + "\r\n" + cmd[0] + "\r\n";
    s.mCmdCaptureLen = (uint32_t)snprintf(s.mCmdCapture, sizeof(s.mCmdCapture), "%s", captured.c_str());
    if (s.mCmdCaptureLen >= sizeof(s.mCmdCapture))
        s.mCmdCaptureLen = sizeof(s.mCmdCapture) - 1;
    if (name == "multi")
        s.mTxnMark = 1;
    else if (name == "exec" || name == "discard")
        s.mTxnMark = 2;
    if (s.dstConn != nullptr)
        io_write(s.dstConn, bytes.data(), bytes.size());
    return s.onFinRequestSrc();
}

// Passes each request on the syncer's thread; the source offset after the last.
inline uint64_t passRequests(PipeHarness& h, const std::vector<std::vector<std::string>>& cmds) {
    uint64_t end = 0;
    h.run([&] {
        for (const auto& c : cmds)
            passRequest(h.syncer(), c);
        MutexGuard g(&h.syncer().mMutex);
        end = h.syncer().mSyncerStat.srcStats.src_repl_offset;
    });
    return end;
}

// Reads `what` on the syncer's thread.
template <class T, class H, class F>
T onSyncer(H& h, F what) {
    T out{};
    h.run([&] { out = what(h.syncer()); });
    return out;
}

inline uint64_t responses(PipeHarness& h) {
    return onSyncer<uint64_t>(h, [](PipeSyncer& s) { return s.total_responses; });
}

inline bool waitResponses(PipeHarness& h, uint64_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return testsupport::waitFor([&] { return responses(h) >= n; }, deadline);
}

inline SyncerStat stats(PipeHarness& h) {
    SyncerStat st;
    h.syncer().getSyncerStat(st);
    return st;
}

// A stand-in source connection: the syncer's end of a socket pair as an io record on the
// syncer's thread (owned by the syncer once set as srcConn), and the far end for the test.
struct SourcePair {
    io_conn* conn = nullptr;
    int peer = -1;
    ~SourcePair() {
        if (peer >= 0)
            close(peer);
    }
    // The far end's bytes, until `len` bytes came, it closed or `deadline` passed.
    std::string read(size_t len, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + deadline;
        while (out.size() < len) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{peer, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
                break;
            char buf[4096];
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    // The far end's bytes until they end with `tail`, it closed or `deadline` passed.
    std::string readUntilEndsWith(const std::string& tail, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + deadline;
        while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{peer, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
                break;
            char ch;
            if (recv(peer, &ch, 1, 0) != 1)
                break;
            out += ch;
        }
        return out;
    }
};

// The stand-in's close and reset: the layer releases the record, so the syncer forgets it.
inline void sourceLost(io_conn* c) {
    auto* s = static_cast<PipeSyncer*>(c->ctx);
    if (s != nullptr && s->srcConn == c) {
        MutexGuard g(&s->mMutex);
        s->srcConn = nullptr;
    }
}

// Makes the pair and sets the syncer's srcConn to its record; `cbs` are the record's callbacks
// (null: only forgetting the record when the far end closes). Syncer thread only.
inline bool attachSource(PipeSyncer& s, SourcePair& pair, const io_conn_callbacks* cbs = nullptr) {
    static const io_conn_callbacks kNone = {nullptr, &sourceLost, &sourceLost, nullptr, nullptr, nullptr};
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL, 0) | O_NONBLOCK);
    io_conn* c = conn_new(sv[0], &s, "test src", cbs != nullptr ? cbs : &kNone);
    if (c == nullptr || conn_create_bufferevent(c, s.mEventBase, sv[0]) != 0) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    pair.conn = c;
    pair.peer = sv[1];
    {
        MutexGuard g(&s.mMutex);
        s.srcConn = c;
    }
    return true;
}

// The stand-in source connection read as the stream is: the syncer's own io callbacks and its
// request reader over the record. Syncer thread only.
inline bool attachStreamSource(PipeSyncer& s, SourcePair& pair) {
    if (!attachSource(s, pair, &PipeSyncer::kSrcIoCallbacks))
        return false;
    memset(&s.sockReaderSrc, 0, sizeof(s.sockReaderSrc));
    s.sockReaderSrc.fd = -1;
    s.sockReaderSrc.ctx = &s;
    s.sockReaderSrc.cbs = &PipeSyncer::kSrcReaderCallbacks;
    s.mPsyncStatus = PSYNC_RESPONSE_UNDEF;
    return true;
}

}  // namespace testsyncers
