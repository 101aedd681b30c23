// The scripted placement server: its rules and the answer of each mode. The answers run on the
// FakeRespServer's thread; the text, mode and poll count are guarded by mStateMutex.
#include "tests/support/fake_placement_server.h"

#include "tests/support/resp.h"
#include "tests/support/wait.h"

namespace testsupport {

const char* const FakePlacementServer::kErrorReply = "-ERR placement unavailable\r\n";

FakePlacementServer::FakePlacementServer() {
    // Fallback for requests that no rule matches.
    setDefault([](const Request& r) { return respError("ERR unknown command '" + r.command() + "'"); });
    onPrefix({"CLIENT", "SETNAME"}, respStatus("OK"));
    onExact({"proxy", "nodes"}, [this](const Request& r) { return answer(r); });
}

// Stopping in the base destructor would be too late: mText and mStateMutex are destroyed before it
// runs.
FakePlacementServer::~FakePlacementServer() { stop(); }

// A node "a" with ranges "0-5" and "7" becomes the line "a 0-5 7"; one without ranges is its bare
// name, and an empty list gives empty text.
void FakePlacementServer::setNodes(const std::vector<Node>& nodes) {
    std::string text;
    for (const Node& n : nodes) {
        text += n.name;
        for (const std::string& r : n.ranges) text += " " + r;
        text += "\n";
    }
    setText(text);
}

void FakePlacementServer::setText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mText = text;
}

std::string FakePlacementServer::text() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mText;
}

void FakePlacementServer::setMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mMode = mode;
}

size_t FakePlacementServer::polls() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mPolls;
}

// The count rises before the reply is made, so the client may not have its answer yet when this
// returns true.
bool FakePlacementServer::waitForPolls(size_t n, std::chrono::milliseconds deadline) const {
    return waitFor([&] { return polls() >= n; }, deadline);
}

std::string FakePlacementServer::answer(const Request& req) {
    Mode mode;
    std::string text;
    {
        // Mode and text are copied under one lock, so a concurrent setter cannot change them
        // midway, and the lock is released before close() is called.
        std::lock_guard<std::mutex> lock(mStateMutex);
        ++mPolls;
        mode = mMode;
        text = mText;
    }
    switch (mode) {
    case Mode::Text: return respBulk(text);
    case Mode::Error: return kErrorReply;
    case Mode::Integer: return respInteger(1);
    // An empty string means no reply is sent; the connection stays open.
    case Mode::Stall: return "";
    case Mode::Close: close(req.conn); return "";
    }
    return "";
}

}  // namespace testsupport
