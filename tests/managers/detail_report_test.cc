// Detailed reports as text and XML: golden files for a tree with two sources (widths, liveness
// marks, a long node name, errors), reports of odd shapes from peers' data, XML escaping and empty
// containers, the group-set counts, and report paths where a link, FIFO or directory was planted.
#include "managers/detail_report.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Builds report trees as JSON and compares their text and XML renderings with golden files or
// literal strings. The text renderer is given the current time as an argument, so this fixed
// moment makes the liveness marks repeatable. Most text tests start from one shared tree and
// change a single part of it. The remaining tests cover the writing of files, where an unsuitable
// path must be refused, and the counting of recipient sets.
constexpr int64_t kNow = 1800000000;

// Loads the expected output from the source tree. A missing file is recorded as a failure here
// without stopping the test, and the name is printed with it.
std::string golden(const std::string& name) {
    std::string text;
    EXPECT_TRUE(readFile(std::string(FERROWD_SOURCE_DIR) + "/tests/managers/golden/" + name, &text)) << name;
    return text;
}

// Turns a literal into a JSON value. A syntax error in a test's own literal is reported with the
// parser's message, so it is not mistaken for a rendering fault.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << errs;
    return v;
}

// Makes one shard syncer entry as the report expects it. Its error list starts as an empty array,
// so callers append to it only where they want errors.
Json::Value syncer(const std::string& node, const std::string& name, const std::string& state, int64_t heartbeat) {
    Json::Value s(Json::objectValue);
    s["Node"] = node;
    s["Name"] = name;
    s["mState"] = state;
    s["LastHeartbeat"] = static_cast<Json::UInt64>(heartbeat);
    s["errors"] = Json::Value(Json::arrayValue);
    return s;
}

// The shared tree has one source with a live and a stale syncer, the stale one carrying two errors
// and a long node name, and a second source without syncers. It is built anew on each call, so
// tests may alter their copy freely.
Json::Value treeReport() {
    Json::Value r(Json::objectValue);
    r["DB"] = "db-7";
    r["RunID"] = 12345;
    r["TimeFormatted"] = "2026-12-19 06:00:00";
    r["mState"] = "st_in_sync";
    Json::Value src1(Json::objectValue);
    src1["Name"] = "src-1";
    src1["mState"] = "feeding";
    src1["shardSyncers"].append(syncer("Main", "ss-1-1", "in_sync", kNow - 1));
    Json::Value far = syncer("node12345", "ss-1-2", "rdb", kNow - 2);
    Json::Value e1(Json::objectValue);
    e1["mExternalMSG"] = "connection-error";
    Json::Value e2(Json::objectValue);
    e2["mExternalMSG"] = "general-error";
    far["errors"].append(e1);
    far["errors"].append(e2);
    src1["shardSyncers"].append(far);
    Json::Value src2(Json::objectValue);
    src2["Name"] = "src-2";
    src2["mState"] = "connecting";
    // An explicit empty array: this source has a syncer list with nothing in it, which differs
    // from having no such member.
    src2["shardSyncers"] = Json::Value(Json::arrayValue);
    r["sourceManagers"].append(src1);
    r["sourceManagers"].append(src2);
    return r;
}

TEST(DetailReportText, GoldenTree) { EXPECT_EQ(DetailReportText(treeReport(), kNow), golden("detail_report.txt")); }

TEST(DetailReportText, WithoutSourcesOnlyTheTwoFirstLines) {
    Json::Value r = treeReport();
    r.removeMember("sourceManagers");
    EXPECT_EQ(DetailReportText(r, kNow),
              "Database: db-7 Run ID: 12345 Time 2026-12-19 06:00:00\n\nStatus: st_in_sync\n");
}

TEST(DetailReportText, LivenessMark) {
    // A heartbeat counts as alive from one second before now onwards: 1799999999 gives Y and
    // 1799999998 gives a question mark. Times ahead of the clock count as alive too. A text is not
    // converted, even when its digits equal the current time.
    struct Case {
        const char* name;
        Json::Value heartbeat;
        const char* mark;
    } cases[] = {
        {"this second", Json::Value(static_cast<Json::UInt64>(kNow)), " Y"},
        {"previous second", Json::Value(static_cast<Json::UInt64>(kNow - 1)), " Y"},
        {"two seconds old", Json::Value(static_cast<Json::UInt64>(kNow - 2)), " ?"},
        {"never", Json::Value(0), " ?"},
        {"ahead of the clock", Json::Value(static_cast<Json::UInt64>(kNow + 30)), " Y"},
        {"negative", Json::Value(-1), " ?"},
        {"a text", Json::Value("1800000000"), " ?"},
        {"missing", Json::Value(), " ?"},
    };
    for (const Case& c : cases) {
        Json::Value r = treeReport();
        Json::Value& ss = r["sourceManagers"][0]["shardSyncers"][0];
        ss["LastHeartbeat"] = c.heartbeat;
        std::string text = DetailReportText(r, kNow);
        // The mark is matched together with the line start, node and name, so the mark of the
        // other syncer cannot satisfy the check.
        EXPECT_NE(text.find(std::string("\n    ") + c.mark + "  Main    ss-1-1"), std::string::npos) << c.name;
    }
}

// Members of the wrong type (peers' data reaches the report) read as empty texts.
TEST(DetailReportText, OddShapesReadAsEmpty) {
    // Wrong types appear at the root, in the source list, in the syncer list and in the errors, so
    // each level has to check a value before going into it.
    const char* reports[] = {
        "[]", "\"text\"", "null", "{\"sourceManagers\": {\"a\": 1}}",
        "{\"sourceManagers\": [1, null, [], {\"shardSyncers\": 5}]}",
        "{\"sourceManagers\": [{\"shardSyncers\": [1, {\"Name\": {}, \"errors\": \"x\"}, {\"errors\": [3, []]}]}]}",
    };
    for (const char* text : reports) EXPECT_NO_THROW(DetailReportText(parse(text), kNow)) << text;

    // The run ID is printed as JSON, which is why a missing one reads "null" and a text keeps its
    // quotes. The other members turn into empty texts.
    EXPECT_EQ(DetailReportText(parse("[1]"), kNow), "Database:  Run ID: null Time \n\nStatus: \n");
    // Numbers and booleans are still shown as text, while an empty array as name reads as empty.
    // Columns keep their width: 14 blanks for the name and 8 for the state. An error without a
    // message still gets its line.
    EXPECT_EQ(DetailReportText(parse("{\"DB\": 7, \"RunID\": \"r\", \"mState\": true, \"sourceManagers\": "
                                     "[{\"shardSyncers\": [{\"Name\": [], \"Node\": 1.5, \"errors\": [{}]}]}]}"),
                               kNow),
              "Database: 7 Run ID: \"r\" Time \n\nStatus: true\n"
              "\n   State: \n\n    Up? Node    Name          State   \n"
              "     ?  1.5     " + std::string(14 + 8, ' ') + "\n" +  // empty name and state padded
                  "\n  Errors:\n\n    () \n");
}

TEST(DetailReportXml, GoldenWithEscapingAndEmptyContainers) {
    Json::Value r = parse(R"({"DB": "db<7>&", "RunID": 12345, "flag": true, "none": null, "ratio": 1.5,
        "emptyArr": [], "emptyObj": {}, "sets": [{"name": "Feeding", "count": 2}],
        "sourceManagers": [{"Name": "a'b\"c", "shardSyncers": []}], "Zed": -3})");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("report.xml");
    ASSERT_TRUE(WriteDetailReportXml(r, path, kDetailReportXmlHeader, kDetailReportXmlRoot));
    std::string written;
    ASSERT_TRUE(readFile(path, &written));
    EXPECT_EQ(written, golden("detail_report.xml"));

    // An empty container at the root gives no text at all, but inside an array it gives an empty
    // element. Array entries have no name of their own and are tagged "item".
    EXPECT_EQ(DetailReportXml(Json::Value(Json::arrayValue)), "");
    EXPECT_EQ(DetailReportXml(Json::Value(Json::objectValue)), "");
    EXPECT_EQ(DetailReportXml(parse("[[], {}, \"<&>\"]")), "<item></item><item></item><item>&lt;&amp;&gt;</item>");
}

TEST(DetailReportText, WrittenToItsFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("report.txt");
    // The file starts out longer than the report, so a write that did not truncate would leave a
    // tail of x characters.
    ASSERT_TRUE(dir.write("report.txt", std::string(5000, 'x')));
    Json::Value r = treeReport();
    // DetailReportToText takes no time argument. Without sources there are no liveness marks, so
    // the output does not depend on when the test runs.
    r.removeMember("sourceManagers");
    ASSERT_TRUE(DetailReportToText(r, path));
    std::string written;
    ASSERT_TRUE(readFile(path, &written));
    EXPECT_EQ(written, "Database: db-7 Run ID: 12345 Time 2026-12-19 06:00:00\n\nStatus: st_in_sync\n");
}

// A link, FIFO or directory planted at a report path is left as it is, and so is a link's target.
TEST(DetailReportFiles, PlantedPathsAreNotWritten) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.write("target", "precious"));
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.xml").c_str()), 0);
    // Opening this link with creation allowed would make the file "missing" outside the report's
    // own path.
    ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dangling.txt").c_str()), 0);
    // Nobody reads from this FIFO, so an ordinary blocking open for writing would hang the test
    // here.
    ASSERT_EQ(mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir.txt").c_str(), 0700), 0);
    Json::Value r = treeReport();
    // Both writers are tried on all four paths; the file extension plays no part.
    for (const char* name : {"link.xml", "dangling.txt", "fifo.xml", "dir.txt"}) {
        EXPECT_FALSE(WriteDetailReportXml(r, dir.file(name), kDetailReportXmlHeader, kDetailReportXmlRoot)) << name;
        EXPECT_FALSE(DetailReportToText(r, dir.file(name))) << name;
    }
    std::string target;
    ASSERT_TRUE(readFile(dir.file("target"), &target));
    EXPECT_EQ(target, "precious");
    struct stat st;
    // The target of the dangling link must still not exist. lstat looks at the link itself, so the
    // checks below see whether a link or FIFO was replaced by a regular file.
    EXPECT_NE(lstat(dir.file("missing").c_str(), &st), 0);
    ASSERT_EQ(lstat(dir.file("link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.file("fifo.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(DetailReportSets, AppendNameCount) {
    int members[3];
    RecipientSet three;
    // The set needs only distinct pointers, so the addresses of three ints serve as recipients.
    // This holds as long as AppendNameCount takes the size and never follows a pointer.
    for (int& m : members) three.insert(reinterpret_cast<MSGRecipient*>(&m));
    RecipientSet none;
    Json::Value sets;
    AppendNameCount(none, "Established", sets);
    // An empty set adds no entry and does not even turn the null value into an array.
    EXPECT_TRUE(sets.isNull());
    AppendNameCount(three, "Feeding", sets);
    AppendNameCount(none, "InError", sets);
    // Earlier entries hold a plain number, so removing a recipient now leaves "Feeding" at 3 while
    // "Drained" gets 2.
    three.erase(three.begin());
    AppendNameCount(three, "Drained", sets);
    ASSERT_TRUE(sets.isArray());
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]["name"].asString(), "Feeding");
    EXPECT_TRUE(sets[0]["count"].isIntegral());
    EXPECT_EQ(sets[0]["count"].asInt(), 3);
    EXPECT_EQ(sets[1]["name"].asString(), "Drained");
    EXPECT_EQ(sets[1]["count"].asInt(), 2);
}

}  // namespace
