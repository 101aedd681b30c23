// The destination sockets of one conversion: commands are appended to a per-socket output
// buffer, written as the buffer fills, and their replies read back and counted; a socket waits
// (poll) only when it has too many commands in flight or too many bytes unsent. The sockets are
// the caller's (connected, authenticated, possibly blocking with time-outs): they are never
// closed here, and they are read and written without blocking, so a time-out is just no progress
// yet. A socket that makes no progress for the stall limit fails the conversion.
// RDB thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dumpkit/rdb_status.h"

namespace dumpkit {

class DestConn {
public:
    // fd -1: a sink that takes every command and answers each with success.
    DestConn(int fd, unsigned index, ConvertStatus& st);
    DestConn(const DestConn&) = delete;
    DestConn& operator=(const DestConn&) = delete;

    // Appends bytes of the current command; may write (and wait) when the buffer is full.
    bool put(const void* p, size_t n);
    // Counts a command whose bytes are (being) appended: one reply is expected for it.
    void commandStarted() { ++mPending; ++mCommands; }
    // The reply to the command last started must not be an empty array, else the conversion
    // fails with `text` (a sink checks nothing).
    void expectNonEmpty(const std::string& text);
    // Writes what is due and waits while the bounds are exceeded; call between commands.
    bool afterCommand();
    // Writes what the socket takes now, without waiting.
    bool kick();
    // Writes everything and waits for every reply.
    bool finish();

    uint64_t commands() const { return mCommands; }

private:
    enum class Until { Bounds, Flushed, AllReplies };
    bool service(Until until);
    bool transfer(bool* progressed);
    bool readReplies(bool* progressed, bool salvage = false);
    bool satisfied(Until until) const;

    int mFd;
    unsigned mIndex;
    ConvertStatus& mSt;
    std::string mOut;
    size_t mOutPos = 0;
    std::string mIn;
    uint64_t mPending = 0;
    uint64_t mCommands = 0;
    uint64_t mReplies = 0;  // replies read so far: the next is for command number mReplies
    std::deque<std::pair<uint64_t, std::string>> mChecks;  // command number, failure text
};

class DestPool {
public:
    DestPool(const int* fds, uint32_t n, ConvertStatus& st);
    // The socket that carries every command of this key.
    DestConn& forKey(const std::string& key);
    DestConn& first() { return *mConns[0]; }
    bool finish();
    uint64_t commands() const;

private:
    std::vector<std::unique_ptr<DestConn>> mConns;
};

// How long a socket may make no progress while waited on (rdb_set_dst_stall_limit_ms).
int dstStallLimitMs();

}  // namespace dumpkit
