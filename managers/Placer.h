// The process-wide placement of shards on nodes in distributed mode: the hash-slot ranges each
// node serves, as the placement server last reported them, and how many shard syncers were placed
// on each node since the tree last started. A shard goes to the node whose ranges cover most of its
// hash slots; ties go to the node with fewer shard syncers; with no ranges known every shard stays
// on the main node "Main".
//
// Thread: the main thread only (the main manager and the source managers run there); no lock.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// One node's hash-slot ranges: entry i of starts and ends is one range, both ends included. Range
// numbers are kept in 64 bits so that an oversized number in the placement text scores as large,
// not as a wrapped negative.
struct NodeRanges {
    std::vector<int64_t> starts;
    std::vector<int64_t> ends;
    std::string name;
};

class Placer {
public:
    // The node of the main process, where shards stay while no node ranges are known.
    static constexpr const char* kMainNode = "Main";
    // Scores are summed in 64 bits and capped here, the top of their 32-bit out-values.
    static constexpr int32_t kMaxScore = 2147483647;

    // The process-wide instance, made on first use and destroyed at process exit.
    static Placer& Instance();

    Placer() = default;
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Replaces every node's ranges by those of the placement text: lines split at "\n" (a final
    // "\r" dropped from a non-empty line), each line the node name and its range words ("a-b" or
    // "a"). Each line read and each range word is echoed on standard output. The loads stay.
    void Load(const std::string& text);

    // The node that beats `current` for the shard of `slotText`, or "" when none does. Out-values:
    // the current node's score (-1 when it has no ranges entry; 0 for "Main" while no ranges are
    // loaded) and the best score found. The empty name (a blank line of the text) is never
    // returned.
    std::string FindBestNode(const std::string& slotText, const std::string& current, int32_t& currentScore,
                             int32_t& bestScore) const;
    // The node for a new shard syncer: "Main" while no node ranges are loaded, otherwise the best
    // node (always a named one).
    std::string NodeForShard(const std::string& slotText) const;

    // Counts one more shard syncer on `node`.
    void RecordPlacement(const std::string& node);
    // Shard syncers counted on `node` since the last ClearLoads (0 for a node never counted).
    uint32_t LoadForNode(const std::string& node) const;
    // Forgets every count; called at each (re)start of the tree. The ranges stay.
    void ClearLoads();

    // True when some node with a name has ranges loaded (a record of the empty name alone does not
    // count).
    bool HasNodes() const;

    // The score of `ranges` for the slots lo to hi: the covered slots summed in 64 bits, capped at
    // kMaxScore.
    static int32_t Score(const NodeRanges& ranges, int64_t lo, int64_t hi);
    // Reads one range word: the digits before the first "-" give the start, those after it the
    // end; without "-" the word gives both. Reading stops at the first non-digit; no digits read
    // as 0; numbers too large to matter saturate.
    static void ParseRange(const std::string& word, int64_t& start, int64_t& end);
    // The slots of a shard's hash-slot text: only its first range counts; an empty text is 0 to
    // 20000.
    static void SlotRange(const std::string& slotText, int64_t& lo, int64_t& hi);

private:
    std::map<std::string, std::unique_ptr<NodeRanges>> mRanges;  // byte-wise name order
    std::map<std::string, uint32_t> mLoads;
};
