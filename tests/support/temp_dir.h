// A private temporary directory (mode 0700, short path under /tmp so that unix socket paths in it
// stay below their 107-byte limit), removed with everything in it when the object goes.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    // `prefix` names the owner in the directory name (/tmp/<prefix>.XXXXXX).
    explicit TempDir(const std::string& prefix = "fwt");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return mPath; }
    bool ok() const { return !mPath.empty(); }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    // Writes `content` to file(name); false on failure.
    bool write(const std::string& name, const std::string& content) const;

private:
    std::string mPath;
};

// Reads a whole file; false when it cannot be opened.
bool readFile(const std::string& path, std::string* out);
// The last `lines` lines of a file (all of it when shorter); empty when it cannot be read.
std::string fileTail(const std::string& path, size_t lines);

}  // namespace testsupport
