// Command forms for one key at a time (see rdb_writer.h). RDB thread only.
#include "dumpkit/rdb_writer.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace dumpkit {

namespace {

const uint64_t kSmall = 64 * 1024;       // elements up to this size go into batches
const size_t kBatchBytes = 512 * 1024;   // a batch is sent once it holds this much
const uint64_t kBatchArgs = 1024;        // or this many arguments after the key
const size_t kCounterText = 40;          // longest value examined as a counter
const size_t kPiece = 64 * 1024;

// Decimal digits of v at the end of buf[24]; returns the first.
char* decimal(uint64_t v, char* end) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

void appendHeader(std::string& s, char kind, uint64_t n) {
    char buf[24];
    char* end = buf + sizeof(buf);
    *--end = '\n';
    *--end = '\r';
    char* p = decimal(n, end);
    *--p = kind;
    s.append(p, static_cast<size_t>(buf + sizeof(buf) - p));
}

void appendBulk(std::string& s, const char* p, size_t n) {
    appendHeader(s, '$', n);
    s.append(p, n);
    s.append("\r\n", 2);
}

void appendBulkInt(std::string& s, int64_t v) {
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = decimal(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), end);
    if (v < 0) *--p = '-';
    appendBulk(s, p, static_cast<size_t>(end - p));
}

}  // namespace

bool parseVersion(const char* text, unsigned* major, unsigned* minor) {
    if (!text) return false;
    char* end;
    unsigned long ma = strtoul(text, &end, 10);
    if (end == text || *end != '.' || ma > 1000) return false;
    const char* p = end + 1;
    unsigned long mi = strtoul(p, &end, 10);
    if (end == p || mi > 1000) return false;
    *major = static_cast<unsigned>(ma);
    *minor = static_cast<unsigned>(mi);
    return true;
}

bool canonicalInteger(const std::string& s, int64_t* v) {
    size_t n = s.size();
    if (n == 0 || n > 20) return false;
    if (n == 1 && s[0] == '0') {
        *v = 0;
        return true;
    }
    bool neg = s[0] == '-';
    size_t i = neg ? 1 : 0;
    if (i == n || s[i] < '1' || s[i] > '9') return false;
    uint64_t x = 0;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        uint64_t d = static_cast<uint64_t>(s[i] - '0');
        if (x > (UINT64_MAX - d) / 10) return false;
        x = x * 10 + d;
    }
    if (neg) {
        if (x > 9223372036854775808ULL) return false;
        *v = x == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(x);
    } else {
        if (x > 9223372036854775807ULL) return false;
        *v = static_cast<int64_t>(x);
    }
    return true;
}

// The destination keeps a float increment's result as "%.17Lf" without trailing zeros; a text
// that comes back unchanged through that form is stored exactly.
bool canonicalDecimal(const std::string& s) {
    if (s.empty() || s.size() > kCounterText || s.find('.') == std::string::npos) return false;
    for (char c : s) {
        if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    char* end;
    long double v = strtold(s.c_str(), &end);
    if (*end != '\0' || !isfinite(v)) return false;
    char buf[5120];
    int len = snprintf(buf, sizeof(buf), "%.17Lf", v);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(buf)) return false;
    char* dot = strchr(buf, '.');
    if (dot) {
        char* last = buf + len - 1;
        while (last > dot && *last == '0') *last-- = '\0';
        if (last == dot) *last = '\0';
    }
    return s == buf;
}

bool KeyWriter::checkBulk(uint64_t len, const char* what) {
    if (mOpt.maxBulk == 0 || len <= mOpt.maxBulk) return true;
    return mSt.fail("a %s of %llu bytes in key '%s' is longer than max_bulk_len %llu", what,
                    static_cast<unsigned long long>(len), printableKey(mKey).c_str(),
                    static_cast<unsigned long long>(mOpt.maxBulk));
}

// UNLINK (DEL before 4.0) of the current key: a command of its own, counted like any other.
void KeyWriter::removeKey() {
    mRemoveFirst = false;
    beginCommand(mOpt.atLeast(4, 0) ? "UNLINK" : "DEL", 2);
}

void KeyWriter::beginCommand(const char* name, uint64_t args, const char* sub) {
    if (mRemoveFirst) removeKey();
    mConn->commandStarted();
    mFrame.clear();
    appendHeader(mFrame, '*', args);
    appendBulk(mFrame, name, strlen(name));
    if (sub) appendBulk(mFrame, sub, strlen(sub));
    if (mFrame.size() + mKey.size() < kPiece) {
        appendBulk(mFrame, mKey.data(), mKey.size());
        mConn->put(mFrame.data(), mFrame.size());
        return;
    }
    appendHeader(mFrame, '$', mKey.size());
    mConn->put(mFrame.data(), mFrame.size());
    mConn->put(mKey.data(), mKey.size());
    mConn->put("\r\n", 2);
}

bool KeyWriter::putBulk(const char* p, size_t n) {
    mFrame.clear();
    appendHeader(mFrame, '$', n);
    return mConn->put(mFrame.data(), mFrame.size()) && mConn->put(p, n) && mConn->put("\r\n", 2);
}

bool KeyWriter::putBulkInt(int64_t v) {
    mFrame.clear();
    appendBulkInt(mFrame, v);
    return mConn->put(mFrame.data(), mFrame.size());
}

// The next n bytes of e as one bulk.
bool KeyWriter::streamBulk(Element& e, uint64_t n) {
    mFrame.clear();
    appendHeader(mFrame, '$', n);
    if (!mConn->put(mFrame.data(), mFrame.size())) return false;
    while (n > 0) {
        const uint8_t* p;
        size_t got = e.chunk(&p, n < kPiece ? static_cast<size_t>(n) : kPiece);
        if (got == 0) return mSt.ok() ? mSt.fail("an element of key '%s' ended early", printableKey(mKey).c_str()) : false;
        if (!mConn->put(p, got)) return false;
        n -= got;
    }
    return mConn->put("\r\n", 2);
}

void KeyWriter::batchElement(Element& e) {
    uint64_t n = e.length();
    appendHeader(mBatch, '$', n);
    while (n > 0) {
        const uint8_t* p;
        size_t got = e.chunk(&p, static_cast<size_t>(n));
        if (got == 0) {
            if (mSt.ok()) mSt.fail("an element of key '%s' ended early", printableKey(mKey).c_str());
            return;
        }
        mBatch.append(reinterpret_cast<const char*>(p), got);
        n -= got;
    }
    mBatch.append("\r\n", 2);
}

bool KeyWriter::flushBatch() {
    if (!mSt.ok()) return false;
    if (mBatchArgs == 0) return true;
    beginCommand(mBatchCmd, 2 + mBatchArgs);
    bool ok = mConn->put(mBatch.data(), mBatch.size());
    mBatch.clear();
    mBatchArgs = 0;
    return ok && mConn->afterCommand();
}

// Makes room in the batch for `adding` arguments of `cmd`; without variadic forms a command
// carries one element (or pair).
bool KeyWriter::prepareBatch(const char* cmd, uint64_t adding, bool variadic) {
    uint64_t maxArgs = variadic ? kBatchArgs : adding;
    if (mBatchArgs > 0 && (strcmp(mBatchCmd, cmd) != 0 || mBatch.size() >= kBatchBytes || mBatchArgs + adding > maxArgs)) {
        if (!flushBatch()) return false;
    }
    mBatchCmd = cmd;
    return true;
}

bool KeyWriter::begin(std::string& key, bool hasExpire, int64_t expireMs) {
    mKey.swap(key);
    startHeld(&key);    // the previous key's buffer, let go when it was long
    startHeld(&mHeld);  // nor is the previous key's long member or field kept beside this key
    mHasExpire = hasExpire;
    mExpireSent = false;
    mRemoveFirst = true;
    mExpireMs = expireMs;
    mBatch.clear();
    mBatchArgs = 0;
    mBatchCmd = nullptr;
    mFieldStreamed = false;
    mConn = &mPool.forKey(mKey);
    ++mKeys;
    return checkBulk(mKey.size(), "key name");
}

// Sends v as a counter increment when it is one: *done tells whether it was.
bool KeyWriter::counter(const char* intCmd, const char* floatCmd, const std::string* field, Element& v, bool* done) {
    *done = false;
    int64_t n;
    bool isInt = v.storedInteger(&n);
    if (!v.readAll(&mSmall, kCounterText, mSt)) return false;  // consumed in every case
    if (!isInt) isInt = canonicalInteger(mSmall, &n);
    bool isFloat = !isInt && mOpt.atLeast(2, 6) && canonicalDecimal(mSmall);
    if (!isInt && !isFloat) return true;
    beginCommand(isInt ? intCmd : floatCmd, field ? 4 : 3);
    if (field && !putBulk(field->data(), field->size())) return false;
    if (!(isInt ? putBulkInt(n) : putBulk(mSmall.data(), mSmall.size()))) return false;
    *done = true;
    return mConn->afterCommand();
}

bool KeyWriter::stringValue(Element& v) {
    uint64_t len = v.length();
    bool heldSmall = false;
    mRemoveFirst = false;  // SET replaces the destination's key; a counter adds to it
    if (mOpt.numericAsCounter && len <= kCounterText) {
        bool done;
        if (!counter("INCRBY", "INCRBYFLOAT", nullptr, v, &done)) return false;
        if (done) return true;
        heldSmall = true;  // not a counter: counter() read it into mSmall, it is sent from there
    }
    MemoryElement held(mSmall.data(), mSmall.size());
    Element& src = heldSmall ? static_cast<Element&>(held) : v;
    uint64_t limit = mOpt.maxBulk ? mOpt.maxBulk : UINT64_MAX;
    if (len <= limit) {
        bool pxat = mHasExpire && mOpt.atLeast(6, 2);
        beginCommand("SET", pxat ? 5 : 3);
        if (!streamBulk(src, len)) return false;
        if (pxat) {
            if (!putBulk("PXAT", 4) || !putBulkInt(mExpireMs)) return false;
            mExpireSent = true;
        }
        return mConn->afterCommand();
    }
    // Pieces: SET of the first, APPEND of the others; the expiry follows them (a past expiry
    // given to SET would delete the key before the pieces are appended).
    uint64_t left = len;
    const char* cmd = "SET";
    while (left > 0) {
        uint64_t n = left < limit ? left : limit;
        beginCommand(cmd, 3);
        if (!streamBulk(src, n) || !mConn->afterCommand()) return false;
        left -= n;
        cmd = "APPEND";
    }
    return true;
}

// One element of a list (RPUSH) or set (SADD).
bool KeyWriter::element(const char* cmd, const char* what, Element& e) {
    uint64_t len = e.length();
    if (!checkBulk(len, what)) return false;
    if (len > kSmall) {
        if (!flushBatch()) return false;
        beginCommand(cmd, 3);
        return streamBulk(e, len) && mConn->afterCommand();
    }
    if (!prepareBatch(cmd, 1, mOpt.atLeast(2, 4))) return false;
    batchElement(e);
    ++mBatchArgs;
    return mSt.ok();
}

bool KeyWriter::listElement(Element& e) { return element("RPUSH", "list element", e); }

bool KeyWriter::setMember(Element& e) { return element("SADD", "set member", e); }

bool KeyWriter::zsetMember(Element& m) {
    if (!checkBulk(m.length(), "sorted set member")) return false;
    return m.readAll(&mHeld, kHeldCap, mSt);
}

bool KeyWriter::zsetScore(double score) {
    if (isnan(score)) return mSt.fail("snapshot corrupt: a score of key '%s' is not a number", printableKey(mKey).c_str());
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%.17g", score);
    return zsetScore(buf, static_cast<size_t>(n));
}

bool KeyWriter::zsetScore(const char* text, size_t len) {
    if (mHeld.size() > kSmall) {
        if (!flushBatch()) return false;
        beginCommand("ZADD", 4);
        return putBulk(text, len) && putBulk(mHeld.data(), mHeld.size()) && mConn->afterCommand();
    }
    if (!prepareBatch("ZADD", 2, mOpt.atLeast(2, 4))) return false;
    appendBulk(mBatch, text, len);
    appendBulk(mBatch, mHeld.data(), mHeld.size());
    mBatchArgs += 2;
    return true;
}

bool KeyWriter::hashField(Element& f) {
    uint64_t len = f.length();
    if (!checkBulk(len, "hash field")) return false;
    if (mOpt.numericAsCounter) mRemoveFirst = false;  // its counter fields add to the destination's
    mFieldStreamed = false;
    if (len <= kSmall || mOpt.numericAsCounter) return f.readAll(&mHeld, kHeldCap, mSt);
    if (!flushBatch()) return false;
    beginCommand("HSET", 4);
    mFieldStreamed = true;
    return streamBulk(f, len);
}

bool KeyWriter::hashValue(Element& v) {
    uint64_t len = v.length();
    if (!checkBulk(len, "hash value")) return false;
    if (mFieldStreamed) {
        mFieldStreamed = false;
        return streamBulk(v, len) && mConn->afterCommand();
    }
    MemoryElement held(nullptr, 0);
    Element* src = &v;
    if (mOpt.numericAsCounter && len <= kCounterText) {
        bool done;
        if (!counter("HINCRBY", "HINCRBYFLOAT", &mHeld, v, &done)) return false;
        if (done) return true;
        held = MemoryElement(mSmall.data(), mSmall.size());
        src = &held;
    }
    if (len > kSmall || mHeld.size() > kSmall) {
        if (!flushBatch()) return false;
        beginCommand("HSET", 4);
        return putBulk(mHeld.data(), mHeld.size()) && streamBulk(*src, len) && mConn->afterCommand();
    }
    bool multi = mOpt.atLeast(4, 0);
    if (!prepareBatch(multi ? "HSET" : "HMSET", 2, true)) return false;
    appendBulk(mBatch, mHeld.data(), mHeld.size());
    batchElement(*src);
    mBatchArgs += 2;
    return mSt.ok();
}

bool KeyWriter::end() {
    if (!flushBatch()) return false;
    if (mRemoveFirst) {  // a key that needed no command still replaces the destination's
        removeKey();
        if (!mConn->afterCommand()) return false;
    }
    if (mHasExpire && !mExpireSent) {
        if (mOpt.atLeast(2, 6)) {
            beginCommand("PEXPIREAT", 3);
            if (!putBulkInt(mExpireMs)) return false;
        } else {  // seconds only: round up, so that the key does not go early
            beginCommand("EXPIREAT", 3);
            int64_t s = mExpireMs / 1000 + (mExpireMs % 1000 > 0 ? 1 : 0);
            if (!putBulkInt(s)) return false;
        }
        mExpireSent = true;
        if (!mConn->afterCommand()) return false;
    }
    return mSt.ok();
}

bool KeyWriter::functionLoad(Element& code) {
    if (!mOpt.atLeast(7, 0))
        return mSt.fail("the snapshot holds a function library, which destination version %u.%u cannot load",
                        mOpt.major, mOpt.minor);
    static const char* const words[] = {"FUNCTION", "LOAD", "REPLACE"};
    return serverCommand(words, 3, code, "function library");
}

bool KeyWriter::scriptLoad(Element& body) {
    static const char* const words[] = {"SCRIPT", "LOAD"};
    return serverCommand(words, 2, body, "script");
}

// A command that belongs to no key, on the first socket: the words, then the body streamed.
bool KeyWriter::serverCommand(const char* const* words, int nWords, Element& body, const char* what) {
    mKey.clear();
    mRemoveFirst = false;
    if (!checkBulk(body.length(), what)) return false;
    mConn = &mPool.first();
    mConn->commandStarted();
    mFrame.clear();
    appendHeader(mFrame, '*', static_cast<uint64_t>(nWords) + 1);
    for (int i = 0; i < nWords; ++i) appendBulk(mFrame, words[i], strlen(words[i]));
    if (!mConn->put(mFrame.data(), mFrame.size())) return false;
    return streamBulk(body, body.length()) && mConn->afterCommand();
}

bool KeyWriter::startCommand(const char* name, uint64_t args, const char* sub) {
    if (!flushBatch()) return false;
    beginCommand(name, 2 + (sub ? 1 : 0) + args, sub);
    return true;
}

bool KeyWriter::arg(const char* p, size_t n) { return checkBulk(n, "command argument") && putBulk(p, n); }

bool KeyWriter::arg(const char* text) { return arg(text, strlen(text)); }

bool KeyWriter::argInt(int64_t v) { return putBulkInt(v); }

bool KeyWriter::argElement(Element& e) { return checkBulk(e.length(), "command argument") && streamBulk(e, e.length()); }

bool KeyWriter::commandDone() { return mConn->afterCommand(); }

void KeyWriter::failOnEmptyReply(const std::string& text) { mConn->expectNonEmpty(text); }

}  // namespace dumpkit
