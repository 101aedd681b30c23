// BaseMainMngr: what the four signals do once the main thread has them (ACTION_handle_signal), the
// SIGHUP comparison (ACTION_reconfigure), the shutdown (ACTION_shutdown), the end of the shutdown
// drain (MSG_drain_dst_completed, MSG_drain_dst_timeout) and the exit codes these decide:
//   0 "action shutdown"                          SIGUSR2 outside a drain
//   0 "exiting due to shutdown, psync info ..."  SIGTERM outside st_in_sync, or a failure report
//                                                during the drain
//   0 "drain dst complete"                       every source drained (positions written)
//   0 "syncer failed to remove psync info ..."   SIGUSR2 during the drain, the removal failed
//   1 "syncer failed to get syncer keys from ccs" SIGUSR2 during the drain, the listing failed
//   1 "exiting due to shutdown, psync info ..."  a source's drain timed out
// Main thread.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <vector>

#if defined(FERROWD_HAVE_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif !defined(FERROWD_SANITIZED)
#include <malloc.h>
#endif

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/mngr_common.h"
#include "managers/mngr_globals.h"
#include "runtime/config_reload.h"
#include "runtime/msg_int.h"
#include "runtime/report_file.h"
#include "runtime/syncer_exit.h"

namespace {

constexpr const char* NO_PSYNC_INFO = "exiting due to shutdown, psync info is unavailable for next run";

#if defined(FERROWD_HAVE_JEMALLOC)
void appendToFile(void* file, const char* text) { fputs(text, static_cast<FILE*>(file)); }
#endif

// The allocator's statistics into `path`, replacing what it held; skipped when the file cannot be
// opened (a planted link or anything but a regular file is refused).
void writeAllocatorReport(const char* path) {
    int fd = openReportFile(path, true);
    if (fd < 0) {
        BLOG_WARN("cannot open the allocator report file %s\n", path);
        return;
    }
    FILE* f = fdopen(fd, "w+");
    if (f == nullptr) {
        close(fd);
        return;
    }
#if defined(FERROWD_HAVE_JEMALLOC)
    malloc_stats_print(appendToFile, f, nullptr);
#elif !defined(FERROWD_SANITIZED)
    malloc_info(0, f);
#else
    fputs("allocator statistics are not available in a sanitizer build\n", f);
#endif
    fclose(f);
}

}  // namespace

const char* BaseMainMngr::s_mallocReportPath = "/tmp/syncer_malloc_report.txt";

void BaseMainMngr::processActionHandleSignal(MSG_msg_t& msg) {
    if (msg.additionalInfo == nullptr || msg.additionalInfo->getType() != MSG_INFO_INT)
        return;
    switch (static_cast<const MSG_int*>(msg.additionalInfo)->mValue) {
    case SIGHUP:
        postMsg(this, ACTION_reconfigure, this, nullptr);
        break;
    case SIGUSR1:
        writeAllocatorReport(s_mallocReportPath);
        postMsg(this, ACTION_detail_report, this, nullptr);
        break;
    case SIGUSR2:
        g_exitNow = true;
        postMsg(this, ACTION_shutdown, this, nullptr);
        break;
    case SIGTERM:
        postMsg(this, ACTION_shutdown, this, nullptr);
        break;
    default:
        BLOG_ERROR("unexpected signal got here.\n");
        break;
    }
}

void BaseMainMngr::processActionReconfigure(MSG_msg_t&) { reconfigure(); }

void BaseMainMngr::reconfigure() {
    std::unique_ptr<GlobalConfig> next(reloadConfigFile());
    if (next == nullptr) {
        BLOG_WARN("failed to reconfig\n");
        return;
    }
    std::vector<uint32_t> changed, added, removed;
    uint32_t bits = compare(next.get(), GlobalCTX::st_config, &changed, &removed, &added);
    BLOG_INFO("reconfigure signall (SIGHUP) recieved, but no change-res = %d, |changed| = %lu, |added| = %lu, "
              "|removed| = %lu \n",
              (int)bits, (unsigned long)changed.size(), (unsigned long)added.size(), (unsigned long)removed.size());
    if (bits != 0)
        log_config_change(LVL_INFO, "global configuration", bits);
    else
        BLOG_WARN("reconfigure signall (SIGHUP) recieved but no change was detected\n");
    // The running configuration stays as it was started.
}

void BaseMainMngr::processActionShutdown(MSG_msg_t&) {
    if (mState == st_shutdown)
        return;
    if (g_exitNow)
        syncer_exit(0, "action shutdown");
    if (mState == st_in_sync) {
        setState(st_shutdown);
        sendMsgToAll(ACTION_shutdown, nullptr);
        return;
    }
    BLOG_WARN("%s\n", NO_PSYNC_INFO);
    syncer_exit(0, NO_PSYNC_INFO);
}

void BaseMainMngr::processMsgDrainDstCompleted(MSG_msg_t& msg) {
    if (mState != st_shutdown)
        return;
    mngr_move_sender(this, msg.sender, &mDrainedSet);
    if (mDrainedSet.size() < noOfSubs())
        return;
    BLOG_WARN("%s got %s now performing updateStatus\n", mName, msg_type_to_name(msg.msg));
    updateStatus(true, false);
    BLOG_WARN("TEMP: done writing status to ccs\n");
    if (g_exitNow && GlobalCTX::st_config->ccsLog) {
        std::vector<std::string> keys;
        char pattern[128];
        snprintf(pattern, sizeof(pattern), "%s:%s:*:*", objPrefix(), mCcsUid.str_rep);
        if (!get_syncers_keys_from_ccs(keys, pattern)) {
            BLOG_ERROR("syncer %s failed to get syncer keys from ccs", mName);
            syncer_exit(1, "syncer failed to get syncer keys from ccs");
        }
        if (!dropPsyncInfoKeys(keys)) {
            BLOG_ERROR("syncer %s failed to remove psync info from the ccs", mName);
            syncer_exit(0, "syncer failed to remove psync info from the ccs");
        }
    }
    syncer_exit(0, "drain dst complete");
}

void BaseMainMngr::processMsgDrainDstTimeout(MSG_msg_t&) {
    BLOG_WARN("%s\n", NO_PSYNC_INFO);
    syncer_exit(1, NO_PSYNC_INFO);
}

void BaseMainMngr::exitOnFailureInShutdown(const MSG_msg_t& msg) {
    BLOG_WARN("%s got %s from %s during the shutdown drain; %s\n", mName, msg_type_to_name(msg.msg), msg.senderName(),
              NO_PSYNC_INFO);
    syncer_exit(0, NO_PSYNC_INFO);
}
