#include "tests/support/data_checker.h"

#include <cstdlib>
#include <set>

#include "tests/support/server_info.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {

constexpr size_t kMaxKeysReported = 10;
constexpr auto kPollStep = std::chrono::milliseconds(20);

std::string shortText(const std::string& s) {
    return s.size() <= 40 ? "'" + s + "'" : "'" + s.substr(0, 40) + "...' (" + std::to_string(s.size()) + " bytes)";
}

// Every key of the server's current database (SCAN, so a large data set does not block it).
bool allKeys(RedisServer& server, std::set<std::string>* keys) {
    std::string cursor = "0";
    do {
        RespReply r = server.command({"SCAN", cursor, "COUNT", "1000"});
        if (r.type != RespReply::Type::Array || r.elements.size() != 2) return false;
        cursor = r.elements[0].str;
        for (const RespReply& k : r.elements[1].elements) keys->insert(k.str);
    } while (cursor != "0");
    return true;
}

}  // namespace

DataChecker::DataChecker(RedisServer& source, RedisServer& destination)
    : mSource(source), mDestination(destination) {}

bool DataChecker::waitForOffset(const std::function<long long()>& destinationOffset,
                                std::chrono::milliseconds deadline, std::string* why) {
    const long long target = replOffset(mSource);
    long long reached = -1;
    bool ok = target >= 0 && waitFor(
                                 [&] {
                                     reached = destinationOffset();
                                     return reached >= target;
                                 },
                                 deadline, kPollStep);
    if (!ok && why) {
        *why = "the destination's offset " + std::to_string(reached) + " did not reach the source's " +
               std::to_string(target);
    }
    return ok;
}

bool DataChecker::waitForData(const ExpectedData& expected, std::chrono::milliseconds deadline, std::string* why) {
    std::vector<std::string> diff;
    bool stopEarly = false;
    waitFor(
        [&] {
            diff.clear();
            checkKeys(mDestination, "destination", expected, &diff, &stopEarly);
            return diff.empty() || stopEarly;
        },
        deadline, kPollStep);
    if (!diff.empty() && why) {
        *why = stopEarly ? "the destination went past the writes (not waiting further):" : "not caught up in time:";
        for (const std::string& d : diff) *why += "\n  " + d;
    }
    return diff.empty();
}

void DataChecker::checkKeys(RedisServer& server, const char* name, const ExpectedData& expected,
                            std::vector<std::string>* out, bool* stopEarly) {
    for (const auto& [key, value] : expected.strings) {
        RespReply r = server.command({"GET", key});
        if (!r.is(value)) {
            out->push_back(std::string(name) + " string " + key + " holds " +
                           (r.type == RespReply::Type::Bulk ? shortText(r.str) : r.describe()) + ", expected " +
                           shortText(value));
        }
    }
    for (const auto& [key, count] : expected.counters) {
        RespReply r = server.command({"GET", key});
        if (r.type != RespReply::Type::Bulk) {
            out->push_back(std::string(name) + " counter " + key + " is " + r.describe() + ", expected " +
                           std::to_string(count));
            continue;
        }
        long long held = std::strtoll(r.str.c_str(), nullptr, 10);
        if (held == count) continue;
        if (held > count) *stopEarly = true;
        out->push_back(std::string(name) + " counter " + key + " is " + r.str + ", expected " + std::to_string(count) +
                       (held > count ? " (a write doubled)" : " (a write missing)"));
    }
    for (const auto& [key, n] : expected.lists) {
        std::vector<std::string> items;
        if (!listItems(server, key, &items)) {
            out->push_back(std::string(name) + " list " + key + " cannot be read");
            continue;
        }
        size_t wrong = 0;
        while (wrong < items.size() && items[wrong] == std::to_string(wrong + 1)) ++wrong;
        if (wrong == items.size() && static_cast<long long>(items.size()) == n) continue;
        std::string line = std::string(name) + " list " + key + " has " + std::to_string(items.size()) +
                           " entries, expected 1.." + std::to_string(n);
        if (wrong < items.size()) {
            // Out of sequence: a repeated or skipped write inside the list, which cannot heal.
            *stopEarly = true;
            line += "; entry " + std::to_string(wrong + 1) + " is " + shortText(items[wrong]);
            line += static_cast<long long>(items.size()) > n ? " (a write doubled)" : " (out of sequence)";
        } else if (static_cast<long long>(items.size()) > n) {
            *stopEarly = true;
            line += " (a write doubled)";
        } else {
            line += " (a write missing)";
        }
        out->push_back(line);
    }
}

void DataChecker::checkDigests(std::vector<std::string>* out) {
    RespReply src = mSource.command({"DEBUG", "DIGEST"});
    RespReply dst = mDestination.command({"DEBUG", "DIGEST"});
    if (src.type != RespReply::Type::Status && src.type != RespReply::Type::Bulk) {
        out->push_back("DEBUG DIGEST of the source failed: " + src.describe());
        return;
    }
    if (dst.type != RespReply::Type::Status && dst.type != RespReply::Type::Bulk) {
        out->push_back("DEBUG DIGEST of the destination failed: " + dst.describe());
        return;
    }
    if (src.str == dst.str) return;
    out->push_back("DEBUG DIGEST differs: source " + src.str + ", destination " + dst.str);
    std::set<std::string> srcKeys, dstKeys;
    if (!allKeys(mSource, &srcKeys) || !allKeys(mDestination, &dstKeys)) {
        out->push_back("the key lists cannot be read");
        return;
    }
    std::set<std::string> keys = srcKeys;
    keys.insert(dstKeys.begin(), dstKeys.end());
    size_t reported = 0, differing = 0;
    for (const std::string& key : keys) {
        std::string what;
        if (!srcKeys.count(key)) {
            what = "only on the destination";
        } else if (!dstKeys.count(key)) {
            what = "only on the source";
        } else if (mSource.command({"DEBUG", "DIGEST-VALUE", key}).describe() !=
                   mDestination.command({"DEBUG", "DIGEST-VALUE", key}).describe()) {
            what = "differs";
        } else {
            continue;
        }
        ++differing;
        if (reported < kMaxKeysReported) {
            out->push_back("key " + shortText(key) + " " + what);
            ++reported;
        }
    }
    if (differing > reported) out->push_back("... and " + std::to_string(differing - reported) + " more keys");
}

std::vector<std::string> DataChecker::differences(const ExpectedData& expected) {
    std::vector<std::string> out;
    checkDigests(&out);
    bool stopEarly = false;
    checkKeys(mSource, "source", expected, &out, &stopEarly);
    checkKeys(mDestination, "destination", expected, &out, &stopEarly);
    return out;
}

::testing::AssertionResult DataChecker::caughtUpAndEqual(const ExpectedData& expected,
                                                         std::chrono::milliseconds deadline) {
    std::string why;
    bool caughtUp = waitForData(expected, deadline, &why);
    std::vector<std::string> diff = differences(expected);
    if (caughtUp && diff.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (!caughtUp) failure << why << "\n";
    failure << "differences after " << expected.writes << " writes:";
    for (const std::string& d : diff) failure << "\n  " << d;
    return failure;
}

}  // namespace testsupport
