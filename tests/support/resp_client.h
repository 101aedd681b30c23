// A tiny blocking RESP client for tests: connects to 127.0.0.1:port or a unix path, writes one
// request and reads one reply, each bounded by a timeout. Tests use it to prepare and check data in
// real servers and to talk to fakes. Not thread-safe: one user at a time (RedisServer::command
// serialises its own).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/resp.h"

namespace testsupport {

class RespClient {
public:
    RespClient() = default;
    ~RespClient();
    RespClient(const RespClient&) = delete;
    RespClient& operator=(const RespClient&) = delete;
    RespClient(RespClient&& other) noexcept;
    RespClient& operator=(RespClient&& other) noexcept;

    // Connect, closing any earlier connection; false with lastError() on failure.
    bool connectTcp(const std::string& host, int port);
    bool connectUnix(const std::string& path);
    bool connected() const { return mFd >= 0; }
    void close();

    // Sends the request and reads its reply; an IoError reply on failure (the connection is then
    // closed, as its stream position is unknown).
    RespReply command(const std::vector<std::string>& args);
    // Writes raw bytes (pipelines, malformed input, inline commands).
    bool sendRaw(const std::string& bytes);
    // Reads the next reply (pipelined replies, pushes, a replication stream's values).
    RespReply readReply();
    // Reads exactly n raw bytes, after what the reply reader already holds (an RDB payload).
    bool readRaw(size_t n, std::string* out);

    // Bounds each connect, write and read (10 seconds by default).
    void setTimeout(std::chrono::milliseconds t) { mTimeout = t; }
    const std::string& lastError() const { return mError; }
    int fd() const { return mFd; }

private:
    bool fill();
    RespReply ioError(const std::string& why);

    int mFd = -1;
    std::string mBuf;  // read but not yet parsed
    std::string mError;
    std::chrono::milliseconds mTimeout{10000};
};

}  // namespace testsupport
