// A scripted placement server for tests, on the FakeRespServer (TCP on a free 127.0.0.1 port once
// started with startTcp()): answers "proxy" "nodes" with a bulk string of its current placement
// text, CLIENT SETNAME with +OK and every other request with an error. The text is set from node
// names and their range words (one "name r1 r2\n" line per node) or raw, for line ends, blank
// lines and junk. Other answer modes stand for a failing server: an error reply, an integer reply,
// no answer at all (the request stays unanswered), or the connection closed on the request. Every
// "proxy" "nodes" request counts as one poll, whatever the mode.
//
// Thread-safe like its base: the answers are made on the server's thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_resp_server.h"

namespace testsupport {

class FakePlacementServer : public FakeRespServer {
public:
    enum class Mode { Text, Error, Integer, Stall, Close };
    struct Node {
        std::string name;
        std::vector<std::string> ranges;  // range words, e.g. "0-8191" or "42"
    };

    // The error reply of Mode::Error.
    static const char* const kErrorReply;

    // Installs the rules; the text starts empty, the mode at Text.
    FakePlacementServer();
    // Stops the server's thread before the state its answers read goes.
    ~FakePlacementServer();

    void setNodes(const std::vector<Node>& nodes);
    void setText(const std::string& text);
    std::string text() const;
    void setMode(Mode mode);

    // "proxy" "nodes" requests received so far, and a bounded wait for that number to reach n.
    size_t polls() const;
    bool waitForPolls(size_t n, std::chrono::milliseconds deadline) const;

private:
    std::string answer(const Request& req);

    mutable std::mutex mStateMutex;
    std::string mText;
    Mode mMode = Mode::Text;
    size_t mPolls = 0;
};

}  // namespace testsupport
