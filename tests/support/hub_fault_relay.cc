// The hub relay with injected faults: the PUBLISH handler (on the FakeRespServer's thread), the
// choice of a fault and the decision log. State shared with the test thread is guarded by
// mStateMutex, which the handler also holds while it publishes on its own hub connection.
#include "tests/support/hub_fault_relay.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "tests/support/resp.h"

namespace testsupport {

namespace {

// Set on mHub, whose calls run with mStateMutex held, so a slow hub also delays test threads that
// read decisions or counts.
constexpr auto kHubTimeout = std::chrono::milliseconds(2000);

// splitmix64, as the data writer uses: the same sequence for a seed on every platform.
uint64_t nextRandom(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Reads the sender, "Type" and "Serial" of a hub message text; leaves them as they are for a text
// that is no JSON object or whose members have other types.
void readEnvelope(const std::string& text, HubFaultRelay::Decision* d) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value v;
    std::string errors;
    // JsonCpp throws when nesting passes its depth limit; the message is then handled without
    // envelope fields.
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) return;
        if (v["Channel"].isString()) d->sender = v["Channel"].asString();
        if (v["Type"].isString()) d->type = v["Type"].asString();
        if (v["Serial"].isInt()) d->serial = v["Serial"].asInt();
    } catch (...) {
    }
}

}  // namespace

const char* HubFaultRelay::faultName(Fault f) {
    switch (f) {
        case Fault::Forward: return "forward";
        case Fault::Drop: return "drop";
        case Fault::Double: return "double";
        case Fault::Reorder: return "reorder";
    }
    return "?";
}

HubFaultRelay::HubFaultRelay() {
    mHub.setTimeout(kHubTimeout);
    onPrefix({"PUBLISH"}, [this](const Request& r) { return onPublish(r); });
}

// The handler reads the state below: the server's thread ends first.
HubFaultRelay::~HubFaultRelay() { stop(); }

bool HubFaultRelay::start(int hubPort, const std::string& hubPassword) {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mHubPort = hubPort;
        mHubPassword = hubPassword;
    }
    relayTo("127.0.0.1", hubPort);
    return startTcp();
}

void HubFaultRelay::addRule(const Rule& rule) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mRules.push_back(rule);
}

void HubFaultRelay::clearRules() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mRules.clear();
    // Uses are keyed by rule index, so counts left behind would be charged to whichever new rule
    // takes that index.
    mRuleUses.clear();
}

void HubFaultRelay::setRates(uint64_t seed, const Rates& rates) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Restarting the generator makes the draws repeat for a seed, provided the messages arrive in
    // the same order; replay() goes by key instead.
    mSeed = mRng = seed;
    mRates = rates;
}

void HubFaultRelay::replay(const std::vector<Decision>& log) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // From here on rules and rates are ignored. mSeen restarts so that occurrences count from 0,
    // as in a log recorded from the start, and a message with no entry is forwarded.
    mReplaying = true;
    mReplay.clear();
    mSeen.clear();
    for (const Decision& d : log) mReplay[TextKey(d.channel, d.sender, d.type, d.serial, d.occurrence)] = d.fault;
}

std::vector<HubFaultRelay::Decision> HubFaultRelay::decisions() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDecisions;
}

std::string HubFaultRelay::decisionLog() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    std::ostringstream out;
    out << "seed " << mSeed << " drop " << mRates.drop << " double " << mRates.doubled << " reorder "
        << mRates.reorder << (mReplaying ? " (replaying)" : "") << "\n";
    // A line reads channel, sender, type, serial, occurrence, fault, such as "ch a T 7 #1 drop"
    // for the second sighting of that message; "-" stands for an absent field and keeps the number
    // of columns fixed.
    for (const Decision& d : mDecisions) {
        out << d.channel << " " << (d.sender.empty() ? "-" : d.sender) << " " << (d.type.empty() ? "-" : d.type)
            << " " << (d.serial == kAnySerial ? std::string("-") : std::to_string(d.serial)) << " #"
            << d.occurrence << " " << faultName(d.fault) << "\n";
    }
    return out.str();
}

HubFaultRelay::Counts HubFaultRelay::counts() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mCounts;
}

std::vector<std::pair<std::string, std::string>> HubFaultRelay::forwarded() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mForwarded;
}

void HubFaultRelay::closeAll() {
    FakeRespServer::closeAll();
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Held texts are discarded, not sent, and the next publish opens a new hub connection.
    mHub.close();
    mHeld.clear();
}

// A PUBLISH is the hub's only where the connection has authenticated: AUTH with the password, in
// its one- or two-argument form, sent earlier on the same connection (the hub answered it).
bool HubFaultRelay::authenticated(int conn) const {
    std::string password;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        password = mHubPassword;
    }
    for (const Request& r : requestsMatching({"AUTH"})) {
        if (r.conn == conn && r.args.size() >= 2 && r.args.back() == password) return true;
    }
    return password.empty();
}

HubFaultRelay::Fault HubFaultRelay::choose(const Decision& d) {
    if (mReplaying) {
        auto it = mReplay.find(TextKey(d.channel, d.sender, d.type, d.serial, d.occurrence));
        return it == mReplay.end() ? Fault::Forward : it->second;
    }
    // The newest matching rule wins. An exhausted one is passed over, so an older rule or the
    // random draw decides next.
    for (size_t i = mRules.size(); i-- > 0;) {
        const Rule& r = mRules[i];
        if (!r.channel.empty() && r.channel != d.channel) continue;
        if (!r.type.empty() && r.type != d.type) continue;
        if (r.serial != kAnySerial && r.serial != d.serial) continue;
        // times is counted per rule, channel and sender: with times 1, two senders on one channel
        // each get the fault once. A negative times has no limit.
        int& uses = mRuleUses[std::make_tuple(i, d.channel, d.sender)];
        if (r.times >= 0 && uses >= r.times) continue;
        ++uses;
        return r.fault;
    }
    // The top 53 bits fill a double's precision, giving a value from 0 up to but excluding 1. With
    // drop 0.1, doubled 0.2 and reorder 0.1, a draw of 0.25 falls between 0.1 and 0.3 and doubles.
    const double draw = static_cast<double>(nextRandom(&mRng) >> 11) / static_cast<double>(1ull << 53);
    Fault f = Fault::Forward;
    if (draw < mRates.drop) f = Fault::Drop;
    else if (draw < mRates.drop + mRates.doubled) f = Fault::Double;
    else if (draw < mRates.drop + mRates.doubled + mRates.reorder) f = Fault::Reorder;
    if (f != Fault::Forward && mRates.maxPerText >= 0) {
        // Occurrence is fixed at 0 in this key, so repeats of a message share one budget: with
        // maxPerText 1, the first fault uses it up and later repeats pass.
        int& hits = mFaulted[TextKey(d.channel, d.sender, d.type, d.serial, 0)];
        if (hits >= mRates.maxPerText) return Fault::Forward;
        ++hits;
    }
    return f;
}

// Caller holds mStateMutex. The second attempt covers a connection the hub has dropped since the
// last message; -1 means both attempts failed.
long long HubFaultRelay::publishToHub(const std::string& channel, const std::string& text) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!mHub.connected()) {
            if (!mHub.connectTcp("127.0.0.1", mHubPort)) continue;
            if (!mHubPassword.empty() && !mHub.command({"AUTH", mHubPassword}).isOk()) {
                mHub.close();
                continue;
            }
        }
        RespReply r = mHub.command({"PUBLISH", channel, text});
        if (r.type == RespReply::Type::Integer) {
            mForwarded.emplace_back(channel, text);
            return r.integer;
        }
        mHub.close();
    }
    return -1;
}

std::string HubFaultRelay::onPublish(const Request& req) {
    // Malformed and unauthenticated requests return before a decision is made, so they use up no
    // random draw and do not appear in the log.
    if (req.args.size() != 3) return respError("ERR wrong number of arguments for 'publish' command");
    if (!authenticated(req.conn)) {
        std::lock_guard<std::mutex> lock(mStateMutex);
        ++mCounts.refused;
        return respError("NOAUTH Authentication required.");
    }
    Decision d;
    d.at = std::chrono::steady_clock::now();
    d.channel = req.args[1];
    const std::string& text = req.args[2];
    readEnvelope(text, &d);

    std::lock_guard<std::mutex> lock(mStateMutex);
    // The post-increment numbers the first sighting 0.
    d.occurrence = mSeen[TextKey(d.channel, d.sender, d.type, d.serial, 0)]++;
    d.fault = choose(d);
    mDecisions.push_back(d);

    // A message held for reordering goes out after this one, whatever becomes of this one.
    std::string held;
    // Taken out before the switch, so that a second Reorder on the channel can store its own text
    // while the older one is sent below.
    auto h = mHeld.find(d.channel);
    const bool hadHeld = h != mHeld.end();
    if (hadHeld) {
        held = h->second;
        mHeld.erase(h);
    }
    std::string reply;
    switch (d.fault) {
        case Fault::Drop:
            ++mCounts.dropped;
            // 0 tells the publisher that nobody received the message; Reorder answers 1 although
            // the text is still waiting.
            reply = respInteger(0);
            break;
        case Fault::Reorder:
            ++mCounts.reordered;
            mHeld[d.channel] = text;
            reply = respInteger(1);
            break;
        case Fault::Forward:
        case Fault::Double: {
            long long n = publishToHub(d.channel, text);
            if (n >= 0 && d.fault == Fault::Double) n = publishToHub(d.channel, text);
            ++(d.fault == Fault::Double ? mCounts.doubled : mCounts.forwarded);
            reply = n >= 0 ? respInteger(n) : respError("ERR hub unavailable");
            break;
        }
    }
    // The publisher of the held text already had its answer, so the result goes unused. Without a
    // later message on the channel the text stays held.
    if (hadHeld) publishToHub(d.channel, held);
    return reply;
}

}  // namespace testsupport
