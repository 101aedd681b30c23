// Stream values (see rdb_stream.h). RDB thread only.
#include "dumpkit/rdb_stream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "dumpkit/rdb_listpack.h"
#include "dumpkit/rdb_value.h"

namespace dumpkit {

namespace {

enum : unsigned {
    kStream = 15,     // from format 9
    kStream2 = 19,    // format 10: first id, largest deleted id, entries added, entries read
    kStream3 = 21,    // format 11: a consumer's active time
};

enum : int64_t {
    kEntryDeleted = 1,
    kEntrySameFields = 2,
};

const uint64_t kMaxMasterFieldBytes = 64ULL * 1024 * 1024;

struct StreamId {
    uint64_t ms = 0, seq = 0;
    bool operator<(const StreamId& o) const { return ms < o.ms || (ms == o.ms && seq < o.seq); }
    bool operator==(const StreamId& o) const { return ms == o.ms && seq == o.seq; }
};

struct Pending {
    StreamId id;
    int64_t deliveryTime;
    uint64_t deliveryCount;
};

uint64_t be64(const uint8_t* b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

uint64_t le64(const uint8_t* b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

class IdText {
public:
    explicit IdText(const StreamId& id) {
        mLen = static_cast<size_t>(snprintf(mText, sizeof(mText), "%llu-%llu", static_cast<unsigned long long>(id.ms),
                                            static_cast<unsigned long long>(id.seq)));
    }
    const char* data() const { return mText; }
    size_t size() const { return mLen; }

private:
    char mText[48];
    size_t mLen;
};

const char* const kPlaceholderField = "ferrowd-pending-placeholder";

// One reading of a stream value. Without `emit` the value is only read through and checked, and
// the pending ids of all its groups are gathered (sorted, without repeats; up to
// kMaxHeldPending, else none are). With `emit` the commands that rebuild it are sent: `pending`
// is what an earlier reading gathered, or null when the look-ahead could not hold the stream.
//
// A pending entry can only be claimed while its stream entry exists, so a pending id that has no
// entry (deleted, or trimmed away) gets a placeholder entry, added in id order among the others;
// after the groups and their claims the placeholders go again (XTRIM MINID for those before the
// first entry, which leaves the largest deleted id alone; XDEL for the others), and XSETID sets
// the last id and the counters the source had. Without `pending` such an id cannot be told in
// time: every claim's reply is checked, and an empty one fails the conversion.
class StreamReader {
public:
    StreamReader(ValueContext& v, bool emit, const std::vector<StreamId>* pending)
        : mV(v), mOut(v.out), mEmit(emit), mPending(pending) {}
    bool run();
    // After a reading without `emit`: the pending ids, or false when there were too many to hold.
    bool gathered(std::vector<StreamId>* ids);

private:
    bool node();
    bool nodeEntries(ListpackReader& lp, const StreamId& master, uint64_t* live, uint64_t* deleted);
    bool lpInt(ListpackReader& lp, int64_t* v, const char* what);
    bool readId(StreamId* id);
    bool rawId(StreamId* id);
    bool metadata();
    bool group();
    bool consumer(const std::string& group);
    bool send(const char* name, const char* sub, std::initializer_list<const std::string*> args);
    bool ensureStream();
    bool placeholdersBefore(const StreamId* id);
    bool removePlaceholders();
    bool setId();
    bool claim(const std::string& group, const StreamId& id, const Pending& p);

    ValueContext& mV;
    KeyWriter& mOut;
    bool mEmit;
    const std::vector<StreamId>* mPending;
    size_t mNextPending = 0;           // the first of *mPending not yet matched or added
    std::vector<StreamId> mPlaceholders;
    bool mHaveFirst = false;
    StreamId mFirst;                   // the first entry sent
    uint64_t mLive = 0;
    std::vector<std::string> mMasterFields;
    std::vector<Pending> mPel;
    std::vector<StreamId> mGathered;
    bool mTooMany = false;
    std::string mGroup, mConsumer;
    // What XSETID sets once the groups are made.
    StreamId mLast, mMaxDeleted;
    uint64_t mEntriesAdded = 0;
    bool mV2 = false;
};

bool StreamReader::lpInt(ListpackReader& lp, int64_t* v, const char* what) {
    Element* e;
    int r = lp.next(&e);
    if (r < 0) return false;
    if (r == 0 || !e->storedInteger(v)) return mV.corrupt(what);
    return true;
}

bool StreamReader::readId(StreamId* id) { return mV.in.readLength(&id->ms) && mV.in.readLength(&id->seq); }

bool StreamReader::rawId(StreamId* id) {
    uint8_t b[16];
    if (!mV.in.read(b, 16)) return false;
    id->ms = be64(b);
    id->seq = be64(b + 8);
    return true;
}

bool StreamReader::run() {
    uint64_t nodes;
    if (!mV.in.readLength(&nodes)) return false;
    for (uint64_t i = 0; i < nodes; ++i) {
        if (!mV.st.pollCancel() || !node()) return false;
    }
    if (mEmit && !placeholdersBefore(nullptr)) return false;
    if (!metadata()) return false;
    uint64_t groups;
    if (!mV.in.readLength(&groups)) return false;
    for (uint64_t i = 0; i < groups; ++i) {
        if (!group()) return false;
    }
    return !mEmit || (removePlaceholders() && setId());
}

bool StreamReader::gathered(std::vector<StreamId>* ids) {
    if (mTooMany) return false;
    std::sort(mGathered.begin(), mGathered.end());
    mGathered.erase(std::unique(mGathered.begin(), mGathered.end()), mGathered.end());
    ids->swap(mGathered);
    return true;
}

// Placeholders for the pending ids below `id` (all that are left: null) that no entry matched.
bool StreamReader::placeholdersBefore(const StreamId* id) {
    if (!mPending) return true;
    static const std::string field = kPlaceholderField, value;
    for (; mNextPending < mPending->size(); ++mNextPending) {
        const StreamId& p = (*mPending)[mNextPending];
        if (id && !(p < *id)) break;
        IdText text(p);
        if (!mOut.startCommand("XADD", 3) || !mOut.arg(text.data(), text.size()) || !mOut.arg(field.data(), field.size()) ||
            !mOut.arg(value.data(), value.size()) || !mOut.commandDone())
            return false;
        mPlaceholders.push_back(p);
    }
    if (id && mNextPending < mPending->size() && (*mPending)[mNextPending] == *id) ++mNextPending;
    return true;
}

bool StreamReader::removePlaceholders() {
    size_t at = 0;
    if (mOut.options().atLeast(6, 2)) {
        while (at < mPlaceholders.size() && (!mHaveFirst || mPlaceholders[at] < mFirst)) ++at;
        if (at > 0) {
            IdText first(mFirst);
            bool sent = mHaveFirst ? mOut.startCommand("XTRIM", 2) && mOut.arg("MINID") && mOut.arg(first.data(), first.size())
                                   : mOut.startCommand("XTRIM", 2) && mOut.arg("MAXLEN") && mOut.arg("0");
            if (!sent || !mOut.commandDone()) return false;
        }
    }
    const size_t kPerCommand = 1024;
    while (at < mPlaceholders.size()) {
        size_t n = mPlaceholders.size() - at < kPerCommand ? mPlaceholders.size() - at : kPerCommand;
        if (!mOut.startCommand("XDEL", n)) return false;
        for (size_t i = 0; i < n; ++i, ++at) {
            IdText text(mPlaceholders[at]);
            if (!mOut.arg(text.data(), text.size())) return false;
        }
        if (!mOut.commandDone()) return false;
    }
    std::vector<StreamId>().swap(mPlaceholders);
    return true;
}

bool StreamReader::node() {
    uint8_t b[16];
    if (!mV.str.open()) return false;
    if (mV.str.size() != 16) return mV.corrupt("a stream node id is not 16 bytes");
    if (!mV.str.read(b, 16) || !mV.str.close()) return false;
    StreamId master{be64(b), be64(b + 8)};
    if (!mV.str.open()) return false;
    ListpackReader lp(mV.str, mV.st);
    if (!lp.open()) return false;
    // The node's first entry: live and deleted counts, then the field names entries may share.
    int64_t count, deleted, nFields;
    if (!lpInt(lp, &count, "a stream node without its entry count") ||
        !lpInt(lp, &deleted, "a stream node without its deleted count") ||
        !lpInt(lp, &nFields, "a stream node without its field count"))
        return false;
    if (count < 0 || deleted < 0 || nFields < 0 || static_cast<uint64_t>(nFields) > mV.str.size())
        return mV.corrupt("a stream node's counts are out of range");
    // The names are kept as they are read (a declared count alone allocates nothing); each costs
    // its bytes and its slot against the bound.
    mMasterFields.clear();
    uint64_t held = 0;
    for (int64_t i = 0; i < nFields; ++i) {
        Element* e;
        int r = lp.next(&e);
        if (r < 0) return false;
        if (r == 0) return mV.corrupt("a stream node ends in its field names");
        held += sizeof(std::string);
        if (held > kMaxMasterFieldBytes)
            return mV.st.fail("stream key '%s' has a node with more field names than the %llu bytes that may be held",
                              printableKey(mOut.key()).c_str(), static_cast<unsigned long long>(kMaxMasterFieldBytes));
        mMasterFields.emplace_back();
        std::string& f = mMasterFields.back();
        if (!e->readAll(&f, kMaxMasterFieldBytes - held, mV.st)) return false;
        held += f.size();
    }
    int64_t zero;
    if (!lpInt(lp, &zero, "a stream node without the end of its first entry")) return false;
    if (zero != 0) return mV.corrupt("a stream node's first entry does not end with 0");
    uint64_t live = 0, dead = 0;
    if (!nodeEntries(lp, master, &live, &dead)) return false;
    if (live != static_cast<uint64_t>(count) || dead != static_cast<uint64_t>(deleted))
        return mV.corrupt("a stream node's entry counts differ from its entries");
    mLive += live;
    return true;
}

bool StreamReader::nodeEntries(ListpackReader& lp, const StreamId& master, uint64_t* live, uint64_t* deleted) {
    for (;;) {
        Element* e;
        int r = lp.next(&e);
        if (r <= 0) return r == 0;
        int64_t flags, msDiff, seqDiff, n;
        if (!e->storedInteger(&flags)) return mV.corrupt("a stream entry without its flags");
        if (!lpInt(lp, &msDiff, "a stream entry without its id") || !lpInt(lp, &seqDiff, "a stream entry without its id"))
            return false;
        bool same = (flags & kEntrySameFields) != 0;
        bool dead = (flags & kEntryDeleted) != 0;
        if (same) {
            n = static_cast<int64_t>(mMasterFields.size());
        } else if (!lpInt(lp, &n, "a stream entry without its field count")) {
            return false;
        }
        if (n <= 0 || static_cast<uint64_t>(n) > mV.str.size()) return mV.corrupt("a stream entry's field count is out of range");
        StreamId id{master.ms + static_cast<uint64_t>(msDiff), master.seq + static_cast<uint64_t>(seqDiff)};
        bool sending = mEmit && !dead;
        if (sending) {
            if (!placeholdersBefore(&id)) return false;
            if (!mHaveFirst) {
                mHaveFirst = true;
                mFirst = id;
            }
            IdText text(id);
            if (!mOut.startCommand("XADD", 1 + 2 * static_cast<uint64_t>(n)) || !mOut.arg(text.data(), text.size()))
                return false;
        }
        for (int64_t i = 0; i < n; ++i) {
            if (same && sending) {
                const std::string& f = mMasterFields[static_cast<size_t>(i)];
                if (!mOut.arg(f.data(), f.size())) return false;
            }
            for (int part = same ? 1 : 0; part < 2; ++part) {
                r = lp.next(&e);
                if (r < 0) return false;
                if (r == 0) return mV.corrupt("a stream entry ends early");
                if (sending && !mOut.argElement(*e)) return false;
            }
        }
        if (sending && !mOut.commandDone()) return false;
        int64_t lpCount;
        if (!lpInt(lp, &lpCount, "a stream entry without its element count")) return false;
        if (lpCount != 3 + (same ? n : 2 * n + 1)) return mV.corrupt("a stream entry's element count is wrong");
        ++(dead ? *deleted : *live);
    }
}

bool StreamReader::send(const char* name, const char* sub, std::initializer_list<const std::string*> args) {
    if (!mOut.startCommand(name, args.size(), sub)) return false;
    for (const std::string* a : args) {
        if (!mOut.arg(a->data(), a->size())) return false;
    }
    return mOut.commandDone();
}

// A stream whose every entry is gone is made by creating and dropping a group.
bool StreamReader::ensureStream() {
    static const std::string zero = "0", mk = "MKSTREAM", tmp = "ferrowd-snapshot-empty-stream";
    return send("XGROUP", "CREATE", {&tmp, &zero, &mk}) && send("XGROUP", "DESTROY", {&tmp});
}

bool StreamReader::metadata() {
    uint64_t length;
    if (!mV.in.readLength(&length) || !readId(&mLast)) return false;
    mV2 = mV.type >= kStream2;
    StreamId first;  // the destination keeps its own
    if (mV2 && (!readId(&first) || !readId(&mMaxDeleted) || !mV.in.readLength(&mEntriesAdded))) return false;
    if (length != mLive) return mV.corrupt("a stream's length differs from its entries");
    // Groups need the key: a stream without entries (or placeholders) is made empty.
    return !mEmit || mLive > 0 || !mPlaceholders.empty() || ensureStream();
}

// The last id and, with the 7.0 forms, the count of entries ever added and the largest deleted
// id: after the placeholders went, so that their adding and removal leave no trace.
bool StreamReader::setId() {
    bool full = mV2 && mOut.options().atLeast(7, 0);
    IdText lastText(mLast), delText(mMaxDeleted);
    if (!mOut.startCommand("XSETID", full ? 5 : 1) || !mOut.arg(lastText.data(), lastText.size())) return false;
    if (full && !(mOut.arg("ENTRIESADDED") && mOut.argInt(static_cast<int64_t>(mEntriesAdded)) &&
                  mOut.arg("MAXDELETEDID") && mOut.arg(delText.data(), delText.size())))
        return false;
    return mOut.commandDone();
}

bool StreamReader::group() {
    if (!mV.str.open() || !mV.str.readAll(&mGroup, KeyWriter::kHeldCap)) return false;
    StreamId last;
    if (!readId(&last)) return false;
    bool v2 = mV.type >= kStream2;
    uint64_t entriesRead = 0;
    if (v2 && !mV.in.readLength(&entriesRead)) return false;
    if (mEmit) {
        bool withRead = v2 && mOut.options().atLeast(7, 0);
        IdText lastText(last);
        if (!mOut.startCommand("XGROUP", withRead ? 4 : 2, "CREATE") || !mOut.arg(mGroup.data(), mGroup.size()) ||
            !mOut.arg(lastText.data(), lastText.size()))
            return false;
        // An unknown count is stored as all ones: -1 on the command.
        if (withRead && !(mOut.arg("ENTRIESREAD") && mOut.argInt(static_cast<int64_t>(entriesRead)))) return false;
        if (!mOut.commandDone()) return false;
    }
    uint64_t nPending;
    if (!mV.in.readLength(&nPending)) return false;
    mPel.clear();
    if (mEmit && nPending > kMaxHeldPending)
        return mV.st.fail("stream key '%s' group '%s' has %llu pending entries; commands can carry at most %llu",
                          printableKey(mOut.key()).c_str(), printableKey(mGroup).c_str(),
                          static_cast<unsigned long long>(nPending), static_cast<unsigned long long>(kMaxHeldPending));
    for (uint64_t i = 0; i < nPending; ++i) {
        Pending p;
        uint8_t t[8];
        if (!rawId(&p.id) || !mV.in.read(t, 8) || !mV.in.readLength(&p.deliveryCount)) return false;
        p.deliveryTime = static_cast<int64_t>(le64(t));
        if (!mEmit) {
            if (mGathered.size() < kMaxHeldPending) mGathered.push_back(p.id);
            else mTooMany = true;
            continue;
        }
        if (!mPel.empty() && !(mPel.back().id < p.id)) return mV.corrupt("a stream group's pending list is out of order");
        mPel.push_back(p);
    }
    uint64_t nConsumers;
    if (!mV.in.readLength(&nConsumers)) return false;
    for (uint64_t i = 0; i < nConsumers; ++i) {
        if (!consumer(mGroup)) return false;
    }
    std::vector<Pending>().swap(mPel);
    return true;
}

bool StreamReader::consumer(const std::string& group) {
    if (!mV.str.open() || !mV.str.readAll(&mConsumer, KeyWriter::kHeldCap)) return false;
    uint8_t t[8];
    if (!mV.in.read(t, 8)) return false;                          // seen time
    if (mV.type >= kStream3 && !mV.in.read(t, 8)) return false;   // active time
    if (mEmit && mOut.options().atLeast(6, 2)) {
        if (!send("XGROUP", "CREATECONSUMER", {&group, &mConsumer})) return false;
    }
    uint64_t n;
    if (!mV.in.readLength(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        StreamId id;
        if (!rawId(&id)) return false;
        if (!mEmit) continue;
        auto it = std::lower_bound(mPel.begin(), mPel.end(), id,
                                   [](const Pending& p, const StreamId& x) { return p.id < x; });
        if (it == mPel.end() || !(it->id == id))
            return mV.corrupt("a consumer's pending entry is not in its group's pending list");
        if (!claim(group, id, *it)) return false;
    }
    return true;
}

bool StreamReader::claim(const std::string& group, const StreamId& id, const Pending& p) {
    IdText text(id);
    if (!mOut.startCommand("XCLAIM", 10) || !mOut.arg(group.data(), group.size()) ||
        !mOut.arg(mConsumer.data(), mConsumer.size()) || !mOut.arg("0") || !mOut.arg(text.data(), text.size()) ||
        !mOut.arg("TIME") || !mOut.argInt(p.deliveryTime) || !mOut.arg("RETRYCOUNT") ||
        !mOut.argInt(static_cast<int64_t>(p.deliveryCount)) || !mOut.arg("FORCE") || !mOut.arg("JUSTID"))
        return false;
    if (!mPending) {  // an empty answer: nothing was claimed, the entry is not in the stream
        char why[400];
        snprintf(why, sizeof(why),
                 "stream key '%s' group '%s' has pending entry %s whose entry is not in the stream; the stream is "
                 "too long to be read ahead for such entries (over %llu bytes or %llu pending entries)",
                 printableKey(mOut.key()).c_str(), printableKey(group).c_str(), text.data(),
                 static_cast<unsigned long long>(RestoreRule::kStreamHold),
                 static_cast<unsigned long long>(kMaxHeldPending));
        mOut.failOnEmptyReply(why);
    }
    return mOut.commandDone();
}

}  // namespace

bool convertStream(ValueContext& v) {
    if (!v.out.options().atLeast(5, 0)) return v.cannot("a stream");
    // The look-ahead: the value is read through to its end with its bytes kept, for a RESTORE of
    // them as they stand, and for the pending ids its commands need before its entries.
    std::vector<StreamId> pending;
    bool known = false;
    v.in.mark(RestoreRule::kStreamHold);
    StreamReader scan(v, false, nullptr);
    if (scan.run()) {
        size_t n;
        const uint8_t* p = v.in.marked(&n);
        if (v.restore.allowed(n + RestoreRule::kFraming, true)) {
            bool sent = sendRestore(v.out, v.restore, static_cast<uint8_t>(v.type), p, n);
            v.in.releaseMark();
            return sent;
        }
        known = scan.gathered(&pending);
    } else if (!v.st.resume()) {  // a real failure, not the bound of the look-ahead
        v.in.releaseMark();
        return false;
    }
    v.in.rewind();
    StreamReader commands(v, true, known ? &pending : nullptr);
    return commands.run();
}

}  // namespace dumpkit
