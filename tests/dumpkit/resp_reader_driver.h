// Drives the incremental RESP reader over a byte string the way a connection would: the input
// arrives in pieces, fill hands out what has arrived, and the driver calls the reader again after
// each piece and after each stop. It records the callbacks as a normalized event list and checks
// the reader's contract on the fly (no callback after a stop or a protocol error, a refused piece
// offered again unchanged, buffers inside the state). Shared by the reader's tests and its fuzz
// target; header-only, no test framework.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/resp_reader.h"

namespace respdrv {

// Which callbacks the table has: the source's full table, a pass-through without bulk callbacks,
// or the destination's (no pass-through, no bulk callbacks).
enum class Table { Full, PassOnly, Dst };

struct Options {
    Table table = Table::Full;
    std::vector<size_t> cuts;       // ascending offsets inside the input where a new piece begins
    unsigned stopEveryEnd = 0;      // request end returns -2 on every n-th call (0: never)
    unsigned refuseEveryPass = 0;   // pass-through returns 0 on every n-th call (0: never; >= 2)
    size_t maxFill = 0;             // at most this many bytes per fill (0: the capacity)
};

struct Outcome {
    // "P:<bytes>" (consecutive pieces merged), "BS <level>/<length>/<index>/<size>", "BE", "END",
    // "ERR:<text>", "PERR:<text>".
    std::vector<std::string> events;
    std::string passed;            // every byte passed through, in order
    int protocolErrors = 0;
    int ends = 0;
    size_t maxPiece = 0;           // largest single pass-through piece
    std::string violation;         // first broken rule; empty when the contract held
};

class Driver {
public:
    Driver(const std::string& input, const Options& opt) : mIn(input), mOpt(opt), mR(new ulmo_reader_t()) {
        mCbs.on_protocol_error = &Driver::onProtocolError;
        mCbs.on_error_reply = &Driver::onErrorReply;
        mCbs.on_end = &Driver::onEnd;
        mCbs.on_fill = &Driver::onFill;
        if (opt.table != Table::Dst) mCbs.on_pass = &Driver::onPass;
        if (opt.table == Table::Full) {
            mCbs.on_bulk_start = &Driver::onBulkStart;
            mCbs.on_bulk_end = &Driver::onBulkEnd;
        }
        mR->fd = 7;
        mR->ctx = this;
        mR->cbs = &mCbs;
    }

    ulmo_reader_t& reader() { return *mR; }

    // Delivers the whole input piece by piece and returns what the reader did.
    Outcome runAll() {
        std::vector<size_t> ends = mOpt.cuts;
        ends.push_back(mIn.size());
        for (size_t e : ends) {
            if (!deliver(e)) break;
        }
        return mRun;
    }

    // Makes the input up to `upto` available and runs the reader until it needs more. False once
    // the reader refused the input (or the driver found a broken rule).
    bool deliver(size_t upto) {
        if (upto < mAvail || upto > mIn.size()) {
            fail("cuts out of order");
            return false;
        }
        mAvail = upto;
        return drain() && mRun.violation.empty();
    }

    const Outcome& result() const { return mRun; }
    size_t fed() const { return mFed; }

private:
    // Calls the reader until it needs input or refuses to parse. False once it refused.
    bool drain() {
        size_t limit = 2 * (mIn.size() + 64);
        for (size_t calls = 0;; ++calls) {
            if (calls > limit) {
                fail("no progress");
                return false;
            }
            mStopped = false;
            int rc = non_block_read_ulmo(mR.get());
            if (rc == ULMO_PROTOCOL_ERROR) {
                if (mRun.protocolErrors != 1) fail("protocol error result without exactly one callback");
                // A refusing state stays quiet: another call makes no callback at all.
                mQuiet = true;
                if (non_block_read_ulmo(mR.get()) != ULMO_PROTOCOL_ERROR) fail("error not sticky");
                return false;
            }
            if (rc == ULMO_STOPPED) {
                if (!mStopped) fail("stopped without a stopping callback");
                continue;
            }
            if (rc != ULMO_NEED_INPUT) fail("unknown result");
            if (mStopped) fail("went on after a stopping callback");
            if (mFed != mAvail) fail("needs input while input is available");
            return true;
        }
    }

    static Driver* self(void* ctx) { return static_cast<Driver*>(ctx); }

    Outcome fail(const char* why) {
        if (mRun.violation.empty()) mRun.violation = why;
        return mRun;
    }
    // Every callback starts here: none may follow a stop or a protocol error in the same call.
    void enter(const char* what, bool isPass = false) {
        if (mQuiet) fail("callback on a refusing state");
        if (mStopped) fail(what);
        if (!mRefused.empty() && !isPass) fail("refused bytes not offered first");
    }
    void add(const std::string& ev) {
        mRun.events.push_back(ev);
        if (ev[0] != 'P') mLastWasPass = false;
    }
    bool inBuffer(const char* p, size_t n) const {
        return p >= mR->wBuff && n <= sizeof(mR->wBuff) && p + n <= mR->wBuff + sizeof(mR->wBuff);
    }

    static int onProtocolError(void* ctx, const char* text) {
        Driver* d = self(ctx);
        d->enter("protocol error after stop");
        d->mRun.protocolErrors++;
        d->add(std::string("PERR:") + text);
        d->mQuiet = true;
        return 1;
    }
    static int onErrorReply(void* ctx, const char* text) {
        Driver* d = self(ctx);
        d->enter("error reply after stop");
        d->add(std::string("ERR:") + text);
        return 1;
    }
    static int onEnd(void* ctx) {
        Driver* d = self(ctx);
        d->enter("end after stop");
        d->add("END");
        d->mRun.ends++;
        if (d->mOpt.stopEveryEnd && d->mRun.ends % d->mOpt.stopEveryEnd == 0) {
            d->mStopped = true;
            return -2;
        }
        return 1;
    }
    static int onPass(void* ctx, const char* bytes, size_t len) {
        Driver* d = self(ctx);
        d->enter("pass after stop", true);
        if (len == 0) d->fail("empty pass-through");
        if (!d->inBuffer(bytes, len)) d->fail("pass-through outside the work buffer");
        std::string piece(bytes, len);
        if (!d->mRefused.empty()) {
            if (piece != d->mRefused) d->fail("refused bytes offered differently");
            d->mRefused.clear();
        }
        if (d->mOpt.refuseEveryPass && ++d->mPassCalls % d->mOpt.refuseEveryPass == 0) {
            d->mRefused = piece;
            d->mStopped = true;
            return 0;
        }
        d->mRun.passed += piece;
        if (len > d->mRun.maxPiece) d->mRun.maxPiece = len;
        if (d->mLastWasPass) {
            d->mRun.events.back() += piece;
        } else {
            d->add("P:" + piece);
            d->mLastWasPass = true;
        }
        return 1;
    }
    static size_t onFill(void* ctx, char* buf, size_t cap) {
        Driver* d = self(ctx);
        d->enter("fill after stop");
        if (cap == 0 || !d->inBuffer(buf, cap)) d->fail("fill buffer outside the work buffer");
        size_t n = d->mAvail - d->mFed;
        if (n > cap) n = cap;
        if (d->mOpt.maxFill && n > d->mOpt.maxFill) n = d->mOpt.maxFill;
        d->mIn.copy(buf, n, d->mFed);
        d->mFed += n;
        return n;
    }
    static int onBulkStart(void* ctx, int level, long long length, long long index, long long size) {
        Driver* d = self(ctx);
        d->enter("bulk start after stop");
        char ev[96];
        snprintf(ev, sizeof(ev), "BS %d/%lld/%lld/%lld", level, length, index, size);
        d->add(ev);
        return 1;
    }
    static int onBulkEnd(void* ctx) {
        Driver* d = self(ctx);
        d->enter("bulk end after stop");
        d->add("BE");
        return 1;
    }

    const std::string mIn;
    Options mOpt;
    std::unique_ptr<ulmo_reader_t> mR;  // value-initialised: zeroed as the reader requires
    ulmo_callbacks_t mCbs{};
    size_t mAvail = 0;  // bytes of the input that have arrived
    size_t mFed = 0;    // bytes handed to the reader
    unsigned mPassCalls = 0;
    bool mStopped = false;
    bool mQuiet = false;
    bool mLastWasPass = false;
    std::string mRefused;
    Outcome mRun;
};

inline Outcome run(const std::string& input, const Options& opt) { return Driver(input, opt).runAll(); }

// The events a table without some callbacks sees, derived from the full table's events.
inline std::vector<std::string> project(const std::vector<std::string>& full, Table t) {
    std::vector<std::string> out;
    for (const std::string& ev : full) {
        bool isPass = ev.compare(0, 2, "P:") == 0;
        if (t != Table::Full && (ev == "BE" || ev.compare(0, 3, "BS ") == 0)) continue;
        if (t == Table::Dst && isPass) continue;
        if (isPass && !out.empty() && out.back().compare(0, 2, "P:") == 0) {
            out.back() += ev.substr(2);
        } else {
            out.push_back(ev);
        }
    }
    return out;
}

}  // namespace respdrv
