// Placement of shards on nodes: reading the placement text, scoring nodes and counting loads.
// Main thread only.
#include "managers/Placer.h"

#include <ctype.h>
#include <stdio.h>

#include <algorithm>

namespace {

// Range numbers saturate here: far above every real slot number, low enough that a range's width
// plus one and a running sum below kMaxScore plus one range both stay inside 64 bits.
constexpr int64_t kNumberCap = 1000000000000000LL;  // 10^15

// Base-10 digits from the start of [p, end) up to the first non-digit; 0 without digits.
int64_t readNumber(const char* p, const char* end) {
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > kNumberCap) return kNumberCap;
    }
    return v;
}

void echo(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
}

// The words of `line` split at white space.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.emplace_back(line, start, i - start);
    }
    return words;
}

}  // namespace

Placer& Placer::Instance() {
    static Placer instance;
    return instance;
}

void Placer::ParseRange(const std::string& word, int64_t& start, int64_t& end) {
    const char* b = word.data();
    const char* e = b + word.size();
    size_t dash = word.find('-');
    if (dash == std::string::npos) {
        start = end = readNumber(b, e);
        return;
    }
    start = readNumber(b, b + dash);
    end = readNumber(b + dash + 1, e);
}

void Placer::SlotRange(const std::string& slotText, int64_t& lo, int64_t& hi) {
    if (slotText.empty()) {
        lo = 0;
        hi = 20000;
        return;
    }
    ParseRange(slotText, lo, hi);
}

int32_t Placer::Score(const NodeRanges& ranges, int64_t lo, int64_t hi) {
    int64_t sum = 0;
    size_t n = std::min(ranges.starts.size(), ranges.ends.size());
    for (size_t i = 0; i < n; ++i) {
        int64_t covered = std::min(ranges.ends[i], hi) - std::max(ranges.starts[i], lo) + 1;
        if (covered > 0) sum += covered;
        if (sum >= kMaxScore) return kMaxScore;
    }
    return static_cast<int32_t>(sum);
}

void Placer::Load(const std::string& text) {
    mRanges.clear();
    if (text.empty()) return;
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        echo(line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> words = splitWords(line);
        auto rec = std::make_unique<NodeRanges>();
        if (!words.empty()) rec->name = words[0];
        for (size_t w = 1; w < words.size(); ++w) {
            echo(words[w]);
            int64_t s = 0;
            int64_t e = 0;
            ParseRange(words[w], s, e);
            rec->starts.push_back(s);
            rec->ends.push_back(e);
        }
        std::string name = rec->name;
        mRanges[name] = std::move(rec);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // The echo is for an operator watching the process; do not let it wait in a pipe's buffer.
    fflush(stdout);
}

bool Placer::HasNodes() const {
    for (const auto& kv : mRanges)
        if (!kv.first.empty()) return true;
    return false;
}

std::string Placer::FindBestNode(const std::string& slotText, const std::string& current, int32_t& currentScore,
                                 int32_t& bestScore) const {
    int64_t lo = 0;
    int64_t hi = 0;
    SlotRange(slotText, lo, hi);

    // While no node is known, the main node is where every shard belongs: it scores 0, so the
    // periodic check does not take its own placement for a failed node. The empty name is never
    // a node, also not as the current one.
    int32_t cur = -1;
    if (!current.empty()) {
        auto it = mRanges.find(current);
        if (it != mRanges.end())
            cur = Score(*it->second, lo, hi);
        else if (current == kMainNode && !HasNodes())
            cur = 0;
    }
    currentScore = cur;
    bestScore = cur;

    std::string result;
    for (const auto& kv : mRanges) {
        if (kv.first.empty()) continue;
        int32_t score = Score(*kv.second, lo, hi);
        if (score > bestScore) {
            result = kv.first;
            bestScore = score;
        } else if (score == bestScore && !result.empty()) {
            // A tie moves to the less loaded node only when the current choice has a count.
            auto resultLoad = mLoads.find(result);
            if (resultLoad != mLoads.end() && LoadForNode(kv.first) < resultLoad->second) result = kv.first;
        }
    }
    return result;
}

std::string Placer::NodeForShard(const std::string& slotText) const {
    if (!HasNodes()) return kMainNode;
    int32_t currentScore = 0;
    int32_t bestScore = 0;
    return FindBestNode(slotText, "", currentScore, bestScore);
}

void Placer::RecordPlacement(const std::string& node) { ++mLoads[node]; }

uint32_t Placer::LoadForNode(const std::string& node) const {
    auto it = mLoads.find(node);
    return it == mLoads.end() ? 0 : it->second;
}

void Placer::ClearLoads() { mLoads.clear(); }
