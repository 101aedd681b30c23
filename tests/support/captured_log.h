// Points the process log at a file in a fresh temporary directory for one test's duration, so the
// test can read back the exact lines the code wrote. Header-only (the log lives in the infra
// library, which the test binaries link after this harness). Used by one test thread; restores the
// previous log when it goes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.h"

namespace testsupport {

class CapturedLog {
public:
    explicit CapturedLog(int level = LVL_DEBUG) {
        char tmpl[] = "/tmp/fwlog.XXXXXX";
        if (mkdtemp(tmpl)) mDir = tmpl;
        mLog.kind = LOG_KIND_FILE;
        mLog.level = level;
        mLog.ident = "ferrowd";
        mLog.path = mDir + "/ferrowd.log";
        log_error_open(&mLog);
        mSaved = g_log;
        g_log = &mLog;
    }
    ~CapturedLog() {
        g_log = mSaved;
        log_error_close(&mLog);
        unlink(mLog.path.c_str());
        rmdir(mDir.c_str());
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string contents() const {
        std::ifstream in(mLog.path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string& text) const { return contents().find(text) != std::string::npos; }
    // Number of written lines that contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        std::stringstream ss(contents());
        for (std::string l; std::getline(ss, l);) n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(contents());
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
    // Forgets what was written so far.
    void clear() {
        if (mLog.fd >= 0 && ftruncate(mLog.fd, 0) == 0) lseek(mLog.fd, 0, SEEK_SET);
    }

private:
    std::string mDir;
    brontel_log mLog;
    brontel_log* mSaved = nullptr;
};

}  // namespace testsupport
