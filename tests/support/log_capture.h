// Points the process log at a file in a fresh temporary directory for the life of the object, so
// a test can read back the lines the code under test wrote. Header-only: the log functions come
// from the module libraries the test binary links.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.h"

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(int level = LVL_INFO) {
        char tmpl[] = "/tmp/ferrowd-logcap-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        dir_ = dir ? dir : "/tmp";
        log_.kind = LOG_KIND_FILE;
        log_.level = level;
        log_.ident = "ferrowd";
        log_.path = dir_ + "/capture.log";
        log_error_open(&log_);
        saved_ = g_log;
        g_log = &log_;
    }
    ~LogCapture() {
        g_log = saved_;
        log_error_close(&log_);
        unlink(log_.path.c_str());
        rmdir(dir_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string contents() const {
        std::ifstream in(log_.path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(contents());
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
    // Number of lines that contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    brontel_log log_;
    std::string dir_;
    brontel_log* saved_;
};

}  // namespace testsupport
