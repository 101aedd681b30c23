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

}  // namespace testsupport
