// The outcome of one conversion, shared by every part of the converter on the RDB thread: the
// first failure is kept (sticky) and everything after it only unwinds. Own failures are plain
// texts that classify as a general error downstream, so they must never contain the words the
// alert deduction looks for (cross-slot, out-of-memory, invalid bulk length, bad data format);
// fail() escapes them where names from the snapshot bring them in.
#pragma once

#include <stdarg.h>

#include <string>

#include "dumpkit/rdb_to_cmds.h"

namespace dumpkit {

class ConvertStatus {
public:
    // Held: a look-ahead over a marked stretch of the input ran past its bound (see
    // RdbInput::mark); everything unwinds as on a failure, then the caller resumes.
    enum class Kind { Ok, Failed, DestError, Cancelled, Held };

    ConvertStatus(rdb_cancelled_fn cancelled, void* ctx) : mCancelled(cancelled), mCtx(ctx) {}

    bool ok() const { return mKind == Kind::Ok; }
    Kind kind() const { return mKind; }
    const std::string& text() const { return mText; }

    // Records the converter's own failure (printf format) unless one is recorded; returns false
    // so that callers can write `return st.fail(...)`.
    bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Records a destination error reply, its text as the destination sent it.
    bool destError(const char* text, size_t len);
    // Asks the caller's cancelled callback; a yes is recorded. Returns ok().
    bool pollCancel();
    // Records the look-ahead bound (unless something else is recorded); returns false.
    bool hold();
    // Ends a recorded hold: the status is Ok again. True when there was one.
    bool resume();

private:
    rdb_cancelled_fn mCancelled;
    void* mCtx;
    Kind mKind = Kind::Ok;
    std::string mText;
};

// A printable rendering of a key for failure texts: at most 64 bytes, other bytes as \xNN.
std::string printableKey(const std::string& key);

}  // namespace dumpkit
