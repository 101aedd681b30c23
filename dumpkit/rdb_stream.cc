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

// One reading of a stream value: with `emit` the commands that rebuild it are sent, without it
// the value is only read through and checked.
class StreamReader {
public:
    StreamReader(ValueContext& v, bool emit) : mV(v), mOut(v.out), mEmit(emit) {}
    bool run();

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

    ValueContext& mV;
    KeyWriter& mOut;
    bool mEmit;
    uint64_t mLive = 0;
    std::vector<std::string> mMasterFields;
    std::vector<Pending> mPel;
    std::string mGroup, mConsumer;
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
    if (!metadata()) return false;
    uint64_t groups;
    if (!mV.in.readLength(&groups)) return false;
    for (uint64_t i = 0; i < groups; ++i) {
        if (!group()) return false;
    }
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
    uint64_t length, entriesAdded = 0;
    StreamId last, first, maxDeleted;
    if (!mV.in.readLength(&length) || !readId(&last)) return false;
    bool v2 = mV.type >= kStream2;
    if (v2 && (!readId(&first) || !readId(&maxDeleted) || !mV.in.readLength(&entriesAdded))) return false;
    if (length != mLive) return mV.corrupt("a stream's length differs from its entries");
    if (!mEmit) return true;
    if (mLive == 0 && !ensureStream()) return false;
    bool full = v2 && mOut.options().atLeast(7, 0);
    IdText lastText(last), delText(maxDeleted);
    if (!mOut.startCommand("XSETID", full ? 5 : 1) || !mOut.arg(lastText.data(), lastText.size())) return false;
    if (full && !(mOut.arg("ENTRIESADDED") && mOut.argInt(static_cast<int64_t>(entriesAdded)) &&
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
        if (!mEmit) continue;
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
        IdText text(id);
        if (!mOut.startCommand("XCLAIM", 10) || !mOut.arg(group.data(), group.size()) ||
            !mOut.arg(mConsumer.data(), mConsumer.size()) || !mOut.arg("0") || !mOut.arg(text.data(), text.size()) ||
            !mOut.arg("TIME") || !mOut.argInt(it->deliveryTime) || !mOut.arg("RETRYCOUNT") ||
            !mOut.argInt(static_cast<int64_t>(it->deliveryCount)) || !mOut.arg("FORCE") || !mOut.arg("JUSTID") ||
            !mOut.commandDone())
            return false;
    }
    return true;
}

}  // namespace

bool convertStream(ValueContext& v) {
    if (!v.out.options().atLeast(5, 0)) return v.cannot("a stream");
    uint64_t limit = v.restore.payloadLimit(true);
    if (limit > RestoreRule::kFraming) {
        v.in.mark(limit - RestoreRule::kFraming);
        StreamReader scan(v, false);
        if (scan.run()) {
            size_t n;
            const uint8_t* p = v.in.marked(&n);
            if (v.restore.allowed(n + RestoreRule::kFraming, true)) {
                bool sent = sendRestore(v.out, v.restore, static_cast<uint8_t>(v.type), p, n);
                v.in.releaseMark();
                return sent;
            }
        } else if (!v.st.resume()) {  // a real failure, not the bound of the look-ahead
            v.in.releaseMark();
            return false;
        }
        v.in.rewind();
    }
    StreamReader commands(v, true);
    return commands.run();
}

}  // namespace dumpkit
