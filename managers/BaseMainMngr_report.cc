// BaseMainMngr: the detailed report of the whole tree (the manager's own members, then one part per
// source manager) and the report files of the tick: XML in distributed mode, text and JSON with
// "generate_text_monitor". Main thread.
#include <errno.h>
#include <json/json.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/BaseSrcMngr.h"
#include "managers/detail_report.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "runtime/report_file.h"

// The tick gathers the tree once into a JSON value and renders that same value into each report
// file, so the files of one tick agree with each other. writeDetailedReports hands an empty object
// to fillDetailedReport, which puts in the manager's own members, then one object per source
// manager in the order of mChildren. A file that cannot be written costs one warning, and the
// remaining files are still tried.
void BaseMainMngr::fillDetailedReport(Json::Value& report) {
    const int64_t now = mngr_now_secs();
    report["RunID"] = Json::Int64(mngr_run_id());
    report["Time"] = Json::Int64(now);
    char text[64];
    const time_t t = (time_t)now;
    struct tm local;
    // A result of 0 from strftime leaves the buffer's content undefined, and a failed localtime_r
    // leaves nothing to format; both give an empty string instead of stray bytes.
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0)
        text[0] = '\0';
    report["TimeFormatted"] = text;
    report["DB"] = mCcsUid.str_rep;
    report["mState"] = syncer_state_to_name(mState);
    report["mChildren__size"] = Json::UInt64(mChildren.size());
    report["sets"] = mngr_sets_to_json({
        {&mEstablishedSet, "Established"},
        {&mConnectedSet, "Connected"},
        {&mRdbReadySet, "RdbReady"},
        {&mRdbFeedingSet, "RdbFeeding"},
        {&mFeedReadySet, "FeedReady"},
        {&mFeedingSet, "Feeding"},
        {&mInDestruction, "InDestruction"},
        {&mPostDestructSet, "PostDestruct"},
        {&mDrainedSet, "Drained"},
        {&mInErrorSet, "InError"},
    });
    snprintf(text, sizeof(text), "%p", (void*)mDstCtx);
    report["mDstCtx"] = text;
    Json::Value sources(Json::arrayValue);
    for (MSGRecipient* c : mChildren) {
        Json::Value one(Json::objectValue);
        // The cast is unchecked: mChildren of this manager may hold source managers only.
        static_cast<BaseSrcMngr*>(c)->fillDetailedReport(one);
        sources.append(one);
    }
    report["sourceManagers"] = sources;
    // Without an error the key "TopError" is absent, not empty, so a reader has to test for it.
    SyncerErrors::Entry top;
    if (getTopError(top))
        report["TopError"] = mngr_error_to_json(top);
}

void BaseMainMngr::WriteDetailedReportToCCS(const Json::Value&) {}

// The uid in the name keeps managers with different uids from replacing each other's files; uid 7
// and "xml" give /tmp/VantrelSyncerDetailReport_7.xml. A path longer than 99 characters is cut.
std::string BaseMainMngr::detailReportPath(const char* extension) const {
    char path[100];
    snprintf(path, sizeof(path), "/tmp/VantrelSyncerDetailReport_%s.%s", mCcsUid.str_rep, extension);
    return path;
}

// Reads errno, so it has to be called straight after the failed write, before another library call
// can change the value.
void BaseMainMngr::reportFileNotWritten(const std::string& path) {
    BLOG_RL(60, LVL_WARN, "calls:%ld(%ld) %s: detailed report '%s' not written: %s\n", mName, path.c_str(),
            strerror(errno));
}

void BaseMainMngr::writeDetailedReports() {
    Json::Value report(Json::objectValue);
    fillDetailedReport(report);
    // The paths are well known: a link, FIFO or directory planted there is never written through.
    if (GlobalCTX::st_config->distribution) {
        const std::string xml = detailReportPath("xml");
        if (!WriteDetailReportXml(report, xml, kDetailReportXmlHeader, kDetailReportXmlRoot))
            reportFileNotWritten(xml);
    }
    // In distributed mode without the text monitor the XML file is the whole output.
    if (!GlobalCTX::st_config->generate_text_monitor)
        return;
    const std::string txt = detailReportPath("txt");
    if (!DetailReportToText(report, txt))
        reportFileNotWritten(txt);
    const std::string path = detailReportPath("json");
    if (!writeReportFile(path, Json::FastWriter().write(report)))
        reportFileNotWritten(path);
    WriteDetailedReportToCCS(report);
}
