// Report files at well-known paths: created with mode 0644, truncated only when regular, opened
// for reading too when asked, and never written through a planted link, FIFO or directory.
#include "runtime/report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

TEST(ReportFile, CreatesAndReplaces) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("r.json");
    mode_t mask = umask(022);
    ASSERT_TRUE(writeReportFile(path, "{\"a\":1}\n"));
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_TRUE(writeReportFile(path, std::string(4096, 'x')));
    ASSERT_TRUE(writeReportFile(path, "short"));
    std::string text;
    ASSERT_TRUE(readFile(path, &text));
    EXPECT_EQ(text, "short");

    // Read-write: what was written can be read back through the same descriptor.
    int fd = openReportFile(path, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    char buf[8] = {};
    ASSERT_EQ(pread(fd, buf, sizeof(buf), 0), 3);
    EXPECT_STREQ(buf, "abc");
    close(fd);
}

TEST(ReportFile, PlantedPathsAreLeftAlone) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.write("target", "precious"));
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    // With a reader the FIFO opens, and is refused as no regular file.
    int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* name;
        int err;
    } cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"dir", EISDIR}};
    for (const Case& c : cases) {
        for (bool readable : {false, true}) {
            errno = 0;
            EXPECT_EQ(openReportFile(dir.file(c.name), readable), -1) << c.name;
            EXPECT_EQ(errno, c.err) << c.name;
        }
        EXPECT_FALSE(writeReportFile(dir.file(c.name), "overwritten")) << c.name;
    }
    close(reader);
    // Without a reader the FIFO's open fails at once instead of waiting for one.
    EXPECT_FALSE(writeReportFile(dir.file("fifo"), "overwritten"));
    std::string text;
    ASSERT_TRUE(readFile(dir.file("target"), &text));
    EXPECT_EQ(text, "precious");
}

}  // namespace
