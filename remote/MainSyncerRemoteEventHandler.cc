// Process events from the nodes, in the main process. Main thread.
#include "remote/MainSyncerRemoteEventHandler.h"

#include <signal.h>

#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/mngr_globals.h"
#include "remote/RemoteEventMessage.h"
#include "runtime/msg_int.h"
#include "runtime/syncer_exit.h"

// Turns an event sent by a node into an action of the main process. The event key selects the
// branch: an exit goes to syncer_exit, while an accepted signal is posted to the main manager as a
// message.
void MainSyncerRemoteEventHandler::HandleRemoteEvent(RemoteEventMessage& event) {
    if (event.mEventKey == REMOTE_EXIT_EVENT) {
        BLOG_INFO("Received remote exit event ('%s').  Exiting with code %d\n", event.mData.c_str(), (int)event.mCode);
        // An exit status is 0 to 255; anything else would be read modulo 256 (256 as success).
        const int code = event.mCode >= 0 && event.mCode <= 255 ? (int)event.mCode : 1;
        // Codes such as 300 or -1 arrive here as 1, so an invalid status still reads as a failure.
        syncer_exit(code, "Received remote exit event");
    }
    if (event.mEventKey == REMOTE_SIGNAL_EVENT) {
        const int code = event.mCode;
        if (code != SIGHUP && code != SIGUSR1 && code != SIGTERM) {
            BLOG_WARN("Ignoring remote signal event ('%s') with signal %d: a node delegates only %d, %d and %d\n",
                      event.mData.c_str(), code, SIGHUP, SIGUSR1, SIGTERM);
            return;
        }
        BLOG_INFO("Received remote signal event ('%s').  Handling signal %d\n", event.mData.c_str(), code);
        // Without a main manager there is no recipient for the signal, so it is only logged.
        if (g_mainMngr == nullptr)
            return;
        MSG_int info((uint32_t)code);
        // The main manager is given as both recipient and sender, with the signal number as the
        // message's additional information.
        MSGRecipient::postMsg(g_mainMngr, ACTION_handle_signal, g_mainMngr, &info);
        return;
    }
    BLOG_WARN("Ignoring unrecognized remote event of type %s\n", event.mEventKey.c_str());
}
