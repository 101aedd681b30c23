/*
 * Decides whether a destination server holds the same data as one or more sources, and words the
 * mismatches for a test failure. The waiting half polls a replication offset or the expected keys
 * until a deadline. The comparing half runs once: digests first, then a key-by-key pass when they
 * differ or when there are several sources. checkKeys serves both halves and appends lines to a
 * list, where an empty list means equal. Writers should be idle during the comparison, because its
 * commands go out one after another and do not form a snapshot.
 */
#include "tests/support/data_checker.h"

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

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
    // SCAN starts at cursor 0 and is finished when the server hands 0 back, so the test sits at
    // the end of the loop. An empty page with another cursor is not the end. SCAN may return a key
    // more than once, which the set absorbs.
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
    : DataChecker(std::vector<RedisServer*>{&source}, destination) {}

DataChecker::DataChecker(std::vector<RedisServer*> sources, RedisServer& destination)
    : mSources(std::move(sources)), mDestination(destination) {}

bool DataChecker::waitForOffset(const std::function<long long()>& destinationOffset,
                                std::chrono::milliseconds deadline, std::string* why, size_t sourceIndex) {
    // Read once, so writes made after this point do not move the goal. An index out of range gives
    // -1, and a negative target fails at once without polling.
    const long long target = sourceIndex < mSources.size() ? replOffset(*mSources[sourceIndex]) : -1;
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
            // Each poll starts from an empty list, so *why describes the last look and not
            // differences that have healed since.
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

// Sets *stopEarly but does not clear it, so the caller must initialise it. A wrong string leaves
// it alone, since a later SET may still arrive and put the value right.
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
        // INCR only raises a counter: with 5 expected, a held 3 may still catch up, while 7 will
        // not come back to 5, so waiting longer is pointless.
        if (held > count) *stopEarly = true;
        out->push_back(std::string(name) + " counter " + key + " is " + r.str + ", expected " + std::to_string(count) +
                       (held > count ? " (a write doubled)" : " (a write missing)"));
    }
    for (const auto& [key, n] : expected.lists) {
        // A list still short of its writes is only counted: a poll while the destination catches up
        // stays cheap however long the lists grow.
        RespReply len = server.command({"LLEN", key});
        std::vector<std::string> items;
        if (len.type == RespReply::Type::Integer && len.integer < n) {
            out->push_back(std::string(name) + " list " + key + " has " + std::to_string(len.integer) +
                           " entries, expected 1.." + std::to_string(n) + " (a write missing)");
            continue;
        }
        if (len.type != RespReply::Type::Integer || !listItems(server, key, &items)) {
            out->push_back(std::string(name) + " list " + key + " cannot be read: " + len.describe());
            continue;
        }
        // Entry k must be the text k, so this finds the first entry that breaks the sequence. With
        // n = 3, the list 1,2,2,3 stops at index 2 and is reported as entry 3 is '2', doubled
        // because 4 > 3; the list 1,3,2 stops at index 1 and is reported as out of sequence.
        size_t wrong = 0;
        while (wrong < items.size() && items[wrong] == std::to_string(wrong + 1)) ++wrong;
        // The size is that of the items read, not the LLEN answer, as the list may have grown
        // between the two commands.
        if (wrong == items.size() && static_cast<long long>(items.size()) == n) continue;
        std::string line = std::string(name) + " list " + key + " has " + std::to_string(items.size()) +
                           " entries, expected 1.." + std::to_string(n);
        if (wrong < items.size()) {
            // Out of sequence: a repeated or skipped write inside the list, which cannot heal.
            *stopEarly = true;
            line += "; entry " + std::to_string(wrong + 1) + " is " + shortText(items[wrong]);
            line += static_cast<long long>(items.size()) > n ? " (a write doubled)" : " (out of sequence)";
        } else {
            // The list is 1..m with m > n.
            *stopEarly = true;
            line += " (a write doubled)";
        }
        out->push_back(line);
    }
}

void DataChecker::checkDigests(std::vector<std::string>* out) {
    // A digest covers one server, so the union of several sources has none to compare with and
    // goes straight to the key pass.
    if (mSources.size() != 1) {
        checkKeyByKey(out);
        return;
    }
    RespReply src = mSources[0]->command({"DEBUG", "DIGEST"});
    RespReply dst = mDestination.command({"DEBUG", "DIGEST"});
    for (const auto& [reply, name] : {std::pair{&src, "source"}, std::pair{&dst, "destination"}}) {
        if (reply->type != RespReply::Type::Status && reply->type != RespReply::Type::Bulk) {
            out->push_back(std::string("DEBUG DIGEST of the ") + name + " failed: " + reply->describe());
            return;
        }
    }
    if (src.str == dst.str) return;
    out->push_back("DEBUG DIGEST differs: source " + src.str + ", destination " + dst.str);
    // The digests tell that something differs but not what; the key pass names it, at the cost of
    // two commands for each key both sides hold.
    checkKeyByKey(out);
}

// Names the keys that differ: each key of a source against the destination's, and keys the
// destination holds that no source has.
void DataChecker::checkKeyByKey(std::vector<std::string>* out) {
    std::map<std::string, size_t> holder;  // key -> index of the source that holds it
    for (size_t i = 0; i < mSources.size(); ++i) {
        std::set<std::string> keys;
        if (!allKeys(*mSources[i], &keys)) {
            out->push_back("the keys of source " + std::to_string(i + 1) + " cannot be read");
            return;
        }
        // emplace keeps the first entry, so a key found on two sources is compared with the
        // lower-numbered one.
        for (const std::string& k : keys) holder.emplace(k, i);
    }
    std::set<std::string> dstKeys;
    if (!allKeys(mDestination, &dstKeys)) {
        out->push_back("the keys of the destination cannot be read");
        return;
    }
    const bool one = mSources.size() == 1;
    std::vector<std::string> found;
    for (const auto& [key, i] : holder) {
        const std::string source = one ? "the source" : "source " + std::to_string(i + 1);
        if (!dstKeys.count(key)) {
            found.push_back("key " + shortText(key) + " only on " + source);
        } else if (mSources[i]->command({"DEBUG", "DIGEST-VALUE", key}).describe() !=
                   mDestination.command({"DEBUG", "DIGEST-VALUE", key}).describe()) {
            found.push_back("key " + shortText(key) + " differs from " + source);
        }
    }
    for (const std::string& key : dstKeys)
        if (!holder.count(key)) found.push_back("key " + shortText(key) + " only on the destination");
    // Keys known to a source come first in sorted order, then those found only on the destination.
    // Of 13 differing keys, ten are listed and the last line says 3 more.
    for (size_t k = 0; k < found.size() && k < kMaxKeysReported; ++k) out->push_back(found[k]);
    if (found.size() > kMaxKeysReported)
        out->push_back("... and " + std::to_string(found.size() - kMaxKeysReported) + " more keys");
}

std::vector<std::string> DataChecker::differences(const ExpectedData& expected) {
    std::vector<std::string> out;
    checkDigests(&out);
    bool stopEarly = false;
    // With several sources the code does not know which of them should hold a given writer's key,
    // so just the destination is checked. stopEarly is passed because checkKeys needs it; nothing
    // here polls.
    if (mSources.size() == 1) checkKeys(*mSources[0], "source", expected, &out, &stopEarly);
    checkKeys(mDestination, "destination", expected, &out, &stopEarly);
    return out;
}

::testing::AssertionResult DataChecker::caughtUpAndEqual(const ExpectedData& expected,
                                                         std::chrono::milliseconds deadline) {
    std::string why;
    bool caughtUp = waitForData(expected, deadline, &why);
    // Runs after a failed wait too, so the message shows both what the wait was missing and what
    // differs afterwards.
    std::vector<std::string> diff = differences(expected);
    if (caughtUp && diff.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (!caughtUp) failure << why << "\n";
    failure << "differences after " << expected.writes << " writes:";
    for (const std::string& d : diff) failure << "\n  " << d;
    return failure;
}

}  // namespace testsupport
