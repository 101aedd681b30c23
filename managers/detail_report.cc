// Text and XML forms of the detailed report, and the group-set counts of the report. Main thread.
#include "managers/detail_report.h"

#include <json/writer.h>

#include <iomanip>
#include <sstream>

#include "infra/clock/time.h"
#include "runtime/report_file.h"

const char kDetailReportXmlHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"detailReport.xsl\"?>";
const char kDetailReportXmlRoot[] = "detailedReport";

namespace {

// The member `name` of `obj` as a text: texts as they are, numbers and booleans in their text
// form; a missing member, a container or a non-object `obj` give "". jsoncpp throws on the wrong
// accessor, so every type is checked first.
std::string textOf(const Json::Value& obj, const char* name) {
    if (!obj.isObject()) return "";
    const Json::Value& v = obj[name];
    if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
    return "";
}

// The member `name` of `obj` when it is an array; else an empty array.
const Json::Value& arrayOf(const Json::Value& obj, const char* name) {
    static const Json::Value empty(Json::arrayValue);
    if (!obj.isObject()) return empty;
    const Json::Value& v = obj[name];
    return v.isArray() ? v : empty;
}

// " Y" for a shard syncer heard from in this second or the one before, else " ?" (also when its
// "LastHeartbeat" is not an unsigned number).
const char* livenessMark(const Json::Value& syncer, int64_t nowSecs) {
    if (!syncer.isObject()) return " ?";
    const Json::Value& hb = syncer["LastHeartbeat"];
    if (!hb.isUInt64()) return " ?";
    uint64_t seen = hb.asUInt64();
    // A heartbeat stamped later than now (the clock set back) counts as a fresh one.
    if (nowSecs < 0 || seen >= static_cast<uint64_t>(nowSecs)) return " Y";
    return static_cast<uint64_t>(nowSecs) - seen <= 1 ? " Y" : " ?";
}

void appendEscaped(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
}

void appendXml(std::string& out, const Json::Value& value) {
    if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            out += "<item>";
            appendXml(out, value[i]);
            out += "</item>";
        }
    } else if (value.isObject()) {
        // getMemberNames gives the names in the byte order of the object's map.
        for (const std::string& name : value.getMemberNames()) {
            out += "<" + name + ">";
            appendXml(out, value[name]);
            out += "</" + name + ">";
        }
    } else if (value.isString()) {
        appendEscaped(out, value.asString());
    } else {
        std::ostringstream os;
        os << value;
        out += os.str();
    }
}

}  // namespace

std::string DetailReportText(const Json::Value& report, int64_t nowSecs) {
    std::ostringstream os;
    os << std::left;
    // The run id in the library's stream form: digits for the number the manager puts there.
    static const Json::Value none;
    std::ostringstream runId;
    runId << (report.isObject() ? report["RunID"] : none);
    os << "Database: " << textOf(report, "DB") << " Run ID: " << runId.str() << " Time " << textOf(report, "TimeFormatted")
       << "\n";
    os << "\nStatus: " << textOf(report, "mState") << "\n";

    std::string errors;
    const Json::Value& sources = arrayOf(report, "sourceManagers");
    for (Json::ArrayIndex i = 0; i < sources.size(); ++i) {
        const Json::Value& src = sources[i];
        os << "\n  " << textOf(src, "Name") << " State: " << textOf(src, "mState") << "\n";
        os << "\n    " << std::setw(4) << "Up?" << std::setw(8) << "Node" << std::setw(14) << "Name" << std::setw(8)
           << "State" << "\n";
        const Json::Value& syncers = arrayOf(src, "shardSyncers");
        for (Json::ArrayIndex j = 0; j < syncers.size(); ++j) {
            const Json::Value& ss = syncers[j];
            std::string name = textOf(ss, "Name");
            os << "    " << std::setw(4) << livenessMark(ss, nowSecs) << std::setw(8) << textOf(ss, "Node")
               << std::setw(14) << name << std::setw(8) << textOf(ss, "mState") << "\n";
            const Json::Value& errs = arrayOf(ss, "errors");
            for (Json::ArrayIndex k = 0; k < errs.size(); ++k)
                errors += "\n    (" + name + ") " + textOf(errs[k], "mExternalMSG");
        }
    }
    if (!errors.empty()) os << "\n  Errors:\n" << errors << "\n";
    return os.str();
}

bool DetailReportToText(const Json::Value& report, const std::string& path) {
    return writeReportFile(path, DetailReportText(report, infra::clock::now_realtime().secs()));
}

std::string DetailReportXml(const Json::Value& value) {
    std::string out;
    appendXml(out, value);
    return out;
}

bool WriteDetailReportXml(const Json::Value& report, const std::string& path, const std::string& header,
                          const std::string& root) {
    return writeReportFile(path, header + "<" + root + ">" + DetailReportXml(report) + "</" + root + ">");
}

void AppendNameCount(const RecipientSet& set, const std::string& name, Json::Value& array) {
    if (set.empty() || !(array.isNull() || array.isArray())) return;
    Json::Value entry(Json::objectValue);
    entry["name"] = name;
    entry["count"] = static_cast<Json::UInt64>(set.size());
    array.append(entry);
}
