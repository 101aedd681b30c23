/*
 * Turns RESP bytes into RespReply records or request arguments, and arguments or scripted replies
 * back into bytes. parseResp wraps the recursive parseAt, which reads a header line and then,
 * depending on the type byte, a payload or nested elements. parseRequest uses parseResp for the
 * array form and splits inline commands itself. No parse state is kept between calls: after
 * Incomplete the caller adds bytes and parses again from the start of the value.
 */
#include "tests/support/resp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

constexpr long long kMaxBulk = 512LL * 1024 * 1024;
constexpr long long kMaxElements = 64LL * 1024 * 1024;
constexpr int kMaxDepth = 64;
// Applied only while no line end has been found, so a peer that never sends one cannot make the
// caller buffer forever.
constexpr size_t kMaxLine = 64 * 1024;

// Finds the CRLF-terminated line starting at `pos`; returns its end (the '\r') or npos when the
// buffer holds no complete line yet.
size_t findLineEnd(const char* data, size_t len, size_t pos) {
    // Stopping at i + 1 < len leaves a '\r' in the last byte unmatched; the line is found on a
    // later call, once its '\n' has arrived.
    for (size_t i = pos; i + 1 < len; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') return i;
    }
    return std::string::npos;
}

bool parseLongLong(const std::string& s, long long* v) {
    // The longest 64-bit value, -9223372036854775808, has exactly 20 characters.
    if (s.empty() || s.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    *v = strtoll(s.c_str(), &end, 10);
    // errno catches values out of range, and the end check rejects trailing text such as "12x" as
    // well as an empty number such as "-".
    return errno == 0 && end == s.c_str() + s.size();
}

RespParse fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return RespParse::Error;
}

// Parses the value at *pos and moves *pos past it only on Complete. On Incomplete or Error *out
// may be partly filled, so callers must discard it; parseResp and the element loop both parse into
// a local for that reason.
RespParse parseAt(const char* data, size_t len, size_t* pos, RespReply* out, int depth, std::string* error) {
    // The outermost value has depth 0 and each array or map adds one, so the recursion, and with
    // it the stack use, stays bounded.
    if (depth > kMaxDepth) return fail(error, "nesting too deep");
    if (*pos >= len) return RespParse::Incomplete;
    char kind = data[*pos];
    size_t eol = findLineEnd(data, len, *pos + 1);
    if (eol == std::string::npos) {
        if (len - *pos > kMaxLine) return fail(error, "header line too long");
        return RespParse::Incomplete;
    }
    std::string line(data + *pos + 1, eol - *pos - 1);
    size_t next = eol + 2;
    long long n = 0;
    switch (kind) {
        case '+':
        case '-':
        case ',':
            out->type = kind == '+' ? RespReply::Type::Status
                                    : kind == '-' ? RespReply::Type::Error : RespReply::Type::Double;
            out->str = line;
            *pos = next;
            return RespParse::Complete;
        case ':':
            if (!parseLongLong(line, &n)) return fail(error, "bad integer '" + line + "'");
            out->type = RespReply::Type::Integer;
            out->integer = n;
            *pos = next;
            return RespParse::Complete;
        // A big number may not fit in a long long, so its digits are kept as text.
        case '(':
            out->type = RespReply::Type::Bulk;
            out->str = line;
            *pos = next;
            return RespParse::Complete;
        case '#':
            if (line != "t" && line != "f") return fail(error, "bad boolean '" + line + "'");
            out->type = RespReply::Type::Boolean;
            out->integer = line == "t";
            *pos = next;
            return RespParse::Complete;
        case '_':
            out->type = RespReply::Type::Nil;
            *pos = next;
            return RespParse::Complete;
        case '$':
        case '!':
        case '=': {
            // -1 is the only negative length allowed, the RESP2 null; the upper bound also keeps
            // the size arithmetic below from overflowing.
            if (!parseLongLong(line, &n) || n < -1 || n > kMaxBulk) return fail(error, "bad bulk length '" + line + "'");
            if (n == -1) {
                out->type = RespReply::Type::Nil;
                *pos = next;
                return RespParse::Complete;
            }
            // next is at most len, so the subtraction cannot wrap. For "$3\r\nabc\r\n" next is 4
            // and len 9: the 5 bytes left are just the 3 of payload plus CRLF.
            if (len - next < static_cast<size_t>(n) + 2) return RespParse::Incomplete;
            if (data[next + n] != '\r' || data[next + n + 1] != '\n') return fail(error, "bulk not ended by CRLF");
            out->type = kind == '!' ? RespReply::Type::Error : RespReply::Type::Bulk;
            // Copied by length, so the payload may contain NUL or CRLF.
            out->str.assign(data + next, n);
            // A verbatim string starts with its three-letter format and a colon.
            if (kind == '=' && out->str.size() >= 4 && out->str[3] == ':') out->str.erase(0, 4);
            *pos = next + n + 2;
            return RespParse::Complete;
        }
        case '*':
        case '~':
        case '>':
        case '%': {
            if (!parseLongLong(line, &n) || n < -1 || n > kMaxElements) return fail(error, "bad element count '" + line + "'");
            if (n == -1) {
                out->type = RespReply::Type::Nil;
                *pos = next;
                return RespParse::Complete;
            }
            // A map header counts pairs: %2 is followed by four values, stored as key, value, key,
            // value.
            long long count = kind == '%' ? n * 2 : n;
            out->type = kind == '%' ? RespReply::Type::Map : RespReply::Type::Array;
            out->elements.clear();
            size_t p = next;
            for (long long i = 0; i < count; ++i) {
                // Each element needs at least three bytes: do not reserve for counts the buffer
                // cannot hold yet.
                if (p >= len) return RespParse::Incomplete;
                RespReply element;
                // An element that is Incomplete makes the whole array Incomplete; *pos has not
                // moved, so the next call reads the earlier elements again.
                RespParse r = parseAt(data, len, &p, &element, depth + 1, error);
                if (r != RespParse::Complete) return r;
                out->elements.push_back(std::move(element));
            }
            *pos = p;
            return RespParse::Complete;
        }
        default:
            // Masking each half with 0xf keeps the table index within 0 to 15 even where char is
            // signed and the byte is above 0x7f.
            return fail(error, std::string("unknown type byte 0x") + "0123456789abcdef"[(kind >> 4) & 0xf] +
                                   "0123456789abcdef"[kind & 0xf]);
    }
}

}  // namespace

std::string RespReply::describe() const {
    switch (type) {
        case Type::Status: return "+" + str;
        case Type::Error: return "-" + str;
        case Type::Integer: return ":" + std::to_string(integer);
        case Type::Bulk: return "\"" + str + "\"";
        case Type::Nil: return "(nil)";
        case Type::Double: return "," + str;
        case Type::Boolean: return integer ? "#t" : "#f";
        case Type::IoError: return "(io error: " + str + ")";
        case Type::Array:
        case Type::Map: {
            std::string s = type == Type::Array ? "[" : "{";
            for (size_t i = 0; i < elements.size(); ++i) {
                if (i) s += ", ";
                s += elements[i].describe();
            }
            return s + (type == Type::Array ? "]" : "}");
        }
    }
    // Reached only if type holds a value outside the enum; leaving default out of the switch lets
    // the compiler warn about a new type.
    return "?";
}

// Parses into a local value so that *out and *consumed are untouched unless the result is
// Complete.
RespParse parseResp(const char* data, size_t len, size_t* consumed, RespReply* out, std::string* error) {
    size_t pos = 0;
    RespReply value;
    RespParse r = parseAt(data, len, &pos, &value, 0, error);
    if (r == RespParse::Complete) {
        *consumed = pos;
        *out = std::move(value);
    }
    return r;
}

// The first byte after any blank lines selects the form: '*' means an array, anything else an
// inline command. *consumed already covers the skipped blanks on Incomplete, so a caller may drop
// them. On Error args may hold the elements read before the bad one.
RespParse parseRequest(const char* data, size_t len, size_t* consumed, std::vector<std::string>* args,
                       std::string* error) {
    args->clear();
    size_t pos = 0;
    // Blank lines between inline commands carry nothing.
    while (pos < len && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
    *consumed = pos;
    if (pos >= len) return RespParse::Incomplete;
    if (data[pos] == '*') {
        size_t used = 0;
        RespReply value;
        RespParse r = parseResp(data + pos, len - pos, &used, &value, error);
        if (r != RespParse::Complete) return r;
        // A null array, like an empty one (*0), is a complete request without arguments, so
        // callers must expect empty args on Complete.
        if (value.type == RespReply::Type::Nil) {
            *consumed = pos + used;
            return RespParse::Complete;
        }
        for (const RespReply& e : value.elements) {
            // Integers, statuses, nulls and nested arrays are refused here, although parseResp
            // accepts them as elements.
            if (e.type != RespReply::Type::Bulk) return fail(error, "request element is not a bulk string");
            args->push_back(e.str);
        }
        *consumed = pos + used;
        return RespParse::Complete;
    }
    // A bare '\n' ends an inline command as well; a '\r' before it is dropped below as a
    // separator.
    const void* nl = memchr(data + pos, '\n', len - pos);
    if (!nl) {
        if (len - pos > kMaxLine) return fail(error, "inline request too long");
        return RespParse::Incomplete;
    }
    size_t end = static_cast<const char*>(nl) - data;
    std::string word;
    for (size_t i = pos; i < end; ++i) {
        char c = data[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            // Runs of blanks give no empty words: "SET k  v\r\n" yields SET, k and v. The clear()
            // afterwards is needed because a moved-from string has unspecified contents.
            if (!word.empty()) args->push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no separator after it when the line ends in a bare '\n'.
    if (!word.empty()) args->push_back(std::move(word));
    *consumed = end + 1;
    return RespParse::Complete;
}

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". The length prefixes let arguments hold
// any bytes, including blanks and CRLF.
std::string encodeCommand(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) out += respBulk(a);
    return out;
}

// The text goes in unescaped, so for statuses and errors it must not contain CRLF, which would end
// the reply early; respBulk has no such limit.
std::string respStatus(const std::string& s) { return "+" + s + "\r\n"; }
std::string respError(const std::string& s) { return "-" + s + "\r\n"; }
std::string respInteger(long long v) { return ":" + std::to_string(v) + "\r\n"; }
std::string respBulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
std::string respNil() { return "$-1\r\n"; }
// The elements must already be encoded, which allows mixed types and nested arrays.
std::string respArray(const std::vector<std::string>& encodedElements) {
    std::string out = "*" + std::to_string(encodedElements.size()) + "\r\n";
    for (const std::string& e : encodedElements) out += e;
    return out;
}

}  // namespace testsupport
