// The commands that rebuild one key at the destination, in the forms the destination's version
// supports: SET (with PXAT from 6.2), APPEND pieces under max_bulk_len, INCRBY / INCRBYFLOAT for
// counters, RPUSH, SADD, ZADD, HSET (multi-field from 4.0, else HMSET), HINCRBY / HINCRBYFLOAT,
// then PEXPIREAT for an absolute expiry. Collections go in batches of bounded size; an element
// too big for a batch is streamed into a command of its own.
//
// A snapshot key replaces whatever the destination holds under its name (a second conversion,
// the same name in another database, a key of another type), as a replica's full synchronisation
// does: unless the key's first command replaces by itself (SET, RESTORE ... REPLACE), it is
// preceded by UNLINK (DEL before 4.0) on the key's socket, in the same pipeline. Counters are the
// exception: with numeric_as_counter integer and decimal strings (INCRBY / INCRBYFLOAT) and the
// fields of hashes (HINCRBY / HINCRBYFLOAT, other fields HSET) add to the destination's key. Elements are consumed as they are
// handed over: only what a command needs before it (a sorted-set member precedes its score on
// the wire; a counter field precedes its value) is held. RDB thread only.
#pragma once

#include <stdint.h>

#include <string>

#include "dumpkit/rdb_dest.h"
#include "dumpkit/rdb_element.h"
#include "dumpkit/rdb_status.h"

namespace dumpkit {

struct ConvertOptions {
    unsigned major = 0, minor = 0;  // destination version
    bool numericAsCounter = false;
    uint64_t maxBulk = 0;  // 0: no limit

    bool atLeast(unsigned ma, unsigned mi) const { return major > ma || (major == ma && minor >= mi); }
};

// "major.minor" (more parts are ignored); false when it does not start with two numbers.
bool parseVersion(const char* text, unsigned* major, unsigned* minor);
// The integer text the destination keeps as it stands: no sign but '-', no leading zeros, in range.
bool canonicalInteger(const std::string& s, int64_t* v);
// A decimal with a point that an increment by float stores back as the same text.
bool canonicalDecimal(const std::string& s);

class KeyWriter {
public:
    // Bytes of a key, sorted-set member or counter field that may be held.
    static const uint64_t kHeldCap = 512ULL * 1024 * 1024;

    KeyWriter(DestPool& pool, const ConvertOptions& opt, ConvertStatus& st) : mPool(pool), mOpt(opt), mSt(st) {}

    // Starts a key; `hasExpire` with the absolute expiry in milliseconds. The key's bytes are
    // taken over, not copied (a key may be hundreds of megabytes): `key` is left with the
    // previous key's buffer, for the caller to read the next key into.
    bool begin(std::string& key, bool hasExpire, int64_t expireMs);
    bool stringValue(Element& v);
    bool listElement(Element& e);
    bool setMember(Element& e);
    // A sorted-set member, then its score (a finite or infinite number as text).
    bool zsetMember(Element& m);
    bool zsetScore(const char* text, size_t len);
    bool zsetScore(double score);
    // A hash field, then its value.
    bool hashField(Element& f);
    bool hashValue(Element& v);
    // Ends the key: the last batch and the expiry.
    bool end();

    // A function library of the snapshot (not a key).
    bool functionLoad(Element& code);
    // A script of an older snapshot's auxiliary "lua" field (not a key).
    bool scriptLoad(Element& body);

    // Commands of other forms for the current key (streams, RESTORE, field expiries): the
    // command with `args` arguments after the key, then exactly that many arg calls, then
    // commandDone(). A pending batch of the key is sent first. Every argument is checked
    // against max_bulk_len. `sub` (or null) is a subcommand word before the key (XGROUP CREATE).
    bool startCommand(const char* name, uint64_t args, const char* sub = nullptr);
    bool arg(const char* p, size_t n);
    bool arg(const char* text);
    bool argInt(int64_t v);
    bool argElement(Element& e);
    bool commandDone();
    // Before commandDone(): an empty array in reply to this command (nothing was done) fails
    // the conversion with `text`. Checked where replies are read; a parse-only run checks nothing.
    void failOnEmptyReply(const std::string& text);
    // Whether a bulk of `len` bytes may be sent (max_bulk_len); fails naming `what` if not.
    bool checkBulk(uint64_t len, const char* what);
    // The current key.
    const std::string& key() const { return mKey; }
    bool hasExpire() const { return mHasExpire; }
    int64_t expireMs() const { return mExpireMs; }
    // The key's expiry went with its value (RESTORE with ABSTTL): end() sends none.
    void expirySent() { mExpireSent = true; }
    // The next command replaces the destination's key by itself (RESTORE ... REPLACE): it needs
    // no removal before it.
    void replacesKey() { mRemoveFirst = false; }
    const ConvertOptions& options() const { return mOpt; }

    uint64_t keys() const { return mKeys; }

private:
    bool serverCommand(const char* const* words, int nWords, Element& body, const char* what);
    void beginCommand(const char* name, uint64_t args, const char* sub = nullptr);
    bool putBulk(const char* p, size_t n);
    bool putBulkInt(int64_t v);
    bool streamBulk(Element& e, uint64_t n);
    bool prepareBatch(const char* cmd, uint64_t adding, bool variadic);
    bool flushBatch();
    bool element(const char* cmd, const char* what, Element& e);
    void batchElement(Element& e);
    bool counter(const char* intCmd, const char* floatCmd, const std::string* field, Element& v, bool* done);
    void removeKey();

    DestPool& mPool;
    const ConvertOptions& mOpt;
    ConvertStatus& mSt;
    DestConn* mConn = nullptr;
    std::string mKey;
    bool mHasExpire = false;
    bool mExpireSent = false;
    bool mRemoveFirst = false;  // the destination's key is still to be removed
    int64_t mExpireMs = 0;
    uint64_t mKeys = 0;

    std::string mBatch;  // encoded arguments after the key
    const char* mBatchCmd = nullptr;
    uint64_t mBatchArgs = 0;
    std::string mHeld;   // sorted-set member or hash field
    std::string mSmall;  // a short value examined as a counter
    bool mFieldStreamed = false;
    std::string mFrame;  // scratch for command headers
};

}  // namespace dumpkit
