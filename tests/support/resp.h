// RESP values as the test harness sees them: one reply record, an incremental parser over a byte
// buffer (RESP2 and the RESP3 types a server may answer with), the request encoder and the reading
// of a client request (array or inline form). Plain functions, no state, usable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// One reply. `IoError` is no RESP type: the harness client reports a failed connect, write or read
// (or a malformed reply) with it, the reason in `str`.
struct RespReply {
    enum class Type {
        Status,     // +OK
        Error,      // -ERR ... and RESP3 blob errors
        Integer,    // :1
        Bulk,       // $3 abc, RESP3 verbatim strings (without their format prefix) and big numbers
        Nil,        // $-1, *-1, RESP3 _
        Array,      // *n, RESP3 sets and pushes
        Map,        // RESP3 %n: elements hold key, value, key, value, ...
        Double,     // RESP3 ,1.5 (text in `str`)
        Boolean,    // RESP3 #t / #f (in `integer`)
        IoError,
    };

    Type type = Type::IoError;
    std::string str;       // Status, Error, Bulk, Double, IoError
    long long integer = 0;  // Integer, Boolean
    std::vector<RespReply> elements;  // Array, Map

    bool isError() const { return type == Type::Error; }
    bool isIoError() const { return type == Type::IoError; }
    // True for +OK.
    bool isOk() const { return type == Type::Status && str == "OK"; }
    // True for a status, bulk or verbatim string equal to `s`.
    bool is(const std::string& s) const {
        return (type == Type::Status || type == Type::Bulk) && str == s;
    }
    // A one-line rendering for test failure messages.
    std::string describe() const;
};

enum class RespParse { Complete, Incomplete, Error };

// Parses one value from data[0, len). On Complete, *consumed is the number of bytes it took and
// *out the value; on Error, *error (if given) names the reason. Lengths and nesting are bounded
// (512 MB bulks, depth 64), so a corrupt header cannot make the caller allocate without limit.
RespParse parseResp(const char* data, size_t len, size_t* consumed, RespReply* out,
                    std::string* error = nullptr);

// Reads one client request: an array of bulk strings, or an inline command (one line, words split
// on blanks). Empty inline lines are skipped (they count in *consumed, and args stay empty while
// nothing else follows: Incomplete).
RespParse parseRequest(const char* data, size_t len, size_t* consumed, std::vector<std::string>* args,
                       std::string* error = nullptr);

// The request as a RESP array of bulk strings.
std::string encodeCommand(const std::vector<std::string>& args);

// Reply encoders for scripted answers.
std::string respStatus(const std::string& s);   // +s\r\n
std::string respError(const std::string& s);    // -s\r\n
std::string respInteger(long long v);           // :v\r\n
std::string respBulk(const std::string& s);     // $n\r\ns\r\n
std::string respNil();                          // $-1\r\n
std::string respArray(const std::vector<std::string>& encodedElements);  // *n\r\n then the elements

}  // namespace testsupport
