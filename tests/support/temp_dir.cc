/*
 * Owns a directory from construction to destruction and adds small file helpers. An empty path
 * marks a failed creation; write and the destructor test it first, since file(name) would
 * otherwise point into the root directory.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) mPath = buf.data();
}

TempDir::~TempDir() {
    if (mPath.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

bool TempDir::write(const std::string& name, const std::string& content) const {
    if (mPath.empty()) return false;
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << content;
    // Flushing here brings buffered write errors into the result.
    return static_cast<bool>(f.flush());
}

bool readFile(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

std::string fileTail(const std::string& path, size_t lines) {
    std::string text;
    if (!readFile(path, &text)) return "";
    size_t pos = text.size();
    if (pos > 0 && text[pos - 1] == '\n') --pos;
    size_t start = 0;
    // Walks back one newline at a time. For "a\nb\nc\n" and 2 lines, the final newline is skipped,
    // those at 3 and 1 are counted, start becomes 2 and "b\nc\n" is returned.
    for (size_t count = 0; pos > 0;) {
        size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) break;
        if (++count == lines) {
            start = nl + 1;
            break;
        }
        pos = nl;
    }
    return text.substr(start);
}

}  // namespace testsupport
