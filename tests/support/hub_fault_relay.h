// A pub/sub hub with injected faults for distributed end-to-end tests: a FakeRespServer on a free
// 127.0.0.1 port that stands between the processes and a real hub redis-server. Every request but
// PUBLISH is relayed on the client's own hub connection (AUTH, CLIENT SETNAME, SUBSCRIBE ...), so
// the hub checks the password and subscribers get their messages straight from it. A PUBLISH is
// answered here: from a connection that has not sent AUTH with the hub's password it is refused as
// the hub would refuse it; otherwise the relay forwards it through a hub connection of its own, or
// drops it (answered ":0"), publishes it twice, or holds it until the next PUBLISH on the same
// channel has gone (reorder). The fault is chosen by rules on the channel and on the "Type" and
// "Serial" read from the message text, else at seeded rates; every choice is logged, and a log can
// be replayed. closeAll() cuts every hub connection of the clients (and drops a held message).
//
// Thread-safe like its base: the PUBLISH handler runs on the server's thread.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fake_resp_server.h"
#include "tests/support/resp_client.h"

namespace testsupport {

class HubFaultRelay : public FakeRespServer {
public:
    enum class Fault { Forward, Drop, Double, Reorder };
    static constexpr int kAnySerial = INT_MIN;

    // A rule applies to a PUBLISH whose channel, "Type" and "Serial" match (empty texts and
    // kAnySerial match anything), at most `times` times per channel and sender (-1: always): per
    // direction, as the main process's channel hears every node. The most recently added rule that
    // applies wins; a PUBLISH no rule takes gets the rates.
    struct Rule {
        std::string channel;
        std::string type;
        int serial = kAnySerial;
        Fault fault = Fault::Drop;
        int times = -1;
    };
    // Shares of the publishes without a rule, each from 0 to 1, drawn from one seeded sequence.
    // `maxPerText` bounds how often one text (the same channel, sender, type and serial: a message
    // and its resends) is hit by a drawn fault; later copies go through (-1: no bound). A bound
    // keeps a lossy hub from holding one message back for longer than a scenario's time limits.
    struct Rates {
        double drop = 0;
        double doubled = 0;
        double reorder = 0;
        int maxPerText = -1;
    };
    // One choice: the hub channel, the sender ("Channel" of the text), "Type" and "Serial" (empty
    // and kAnySerial for a text that is no hub message), how often this same text key was seen
    // before on the channel (resends count), the fault applied and when the PUBLISH came.
    struct Decision {
        std::string channel;
        std::string sender;
        std::string type;
        int serial = kAnySerial;
        int occurrence = 0;
        Fault fault = Fault::Forward;
        std::chrono::steady_clock::time_point at;
    };
    struct Counts {
        size_t forwarded = 0, dropped = 0, doubled = 0, reordered = 0, refused = 0;
    };

    static const char* faultName(Fault f);

    HubFaultRelay();
    ~HubFaultRelay();

    // Listens on a free port and starts relaying to the hub at 127.0.0.1:hubPort whose password is
    // `hubPassword` (empty: none). False on failure.
    bool start(int hubPort, const std::string& hubPassword);

    void addRule(const Rule& rule);
    void clearRules();
    void setRates(uint64_t seed, const Rates& rates);
    // From now on, a PUBLISH whose (channel, sender, type, serial, occurrence) is in `log` gets the
    // fault logged there; others are forwarded. Rules and rates are set aside while replaying.
    void replay(const std::vector<Decision>& log);

    std::vector<Decision> decisions() const;
    // The decisions one per line ("<channel> <sender> <type> <serial> #<occurrence> <fault>"), with
    // the seed of the rates in the first line.
    std::string decisionLog() const;
    Counts counts() const;
    // PUBLISH requests forwarded to the hub so far, as (channel, text) in order.
    std::vector<std::pair<std::string, std::string>> forwarded() const;

    // Closes every client connection (and with it its hub connection) and the relay's own hub
    // connection; a held message is dropped.
    void closeAll();

private:
    using TextKey = std::tuple<std::string, std::string, std::string, int, int>;

    std::string onPublish(const Request& req);
    bool authenticated(int conn) const;
    Fault choose(const Decision& d);
    // Publishes on the relay's own hub connection; the subscriber count, or -1 when the hub cannot
    // be reached. Called with mStateMutex held (only the server thread publishes).
    long long publishToHub(const std::string& channel, const std::string& text);

    mutable std::mutex mStateMutex;  // guards what follows
    int mHubPort = 0;
    std::string mHubPassword;
    RespClient mHub;
    std::vector<Rule> mRules;
    // (rule index, channel, sender) -> times applied
    std::map<std::tuple<size_t, std::string, std::string>, int> mRuleUses;
    Rates mRates;
    uint64_t mSeed = 0;
    uint64_t mRng = 0;
    bool mReplaying = false;
    std::map<TextKey, Fault> mReplay;
    std::map<TextKey, int> mSeen;     // (channel, sender, type, serial, 0) -> times seen
    std::map<TextKey, int> mFaulted;  // the same key -> faults drawn for it
    std::map<std::string, std::string> mHeld;  // channel -> the held text
    std::vector<Decision> mDecisions;
    std::vector<std::pair<std::string, std::string>> mForwarded;
    Counts mCounts;
};

}  // namespace testsupport
