/*
 * Ties an actor to its thread and carries messages to it. setThread has to come before the first
 * postMsg to an actor, since posting goes through the recipient's thread and asserts that there is
 * one. The destructor undoes both registrations, the parent's group set and the thread, so neither
 * keeps a pointer to a dead actor.
 */
#include "runtime/msg_recipient.h"

#include <unistd.h>

#include <utility>

#include "infra/log.h"
#include "core/msg_addintional_info.h"
#include "runtime/syncer_thread.h"
#include "servers/RedisSASLNegotiate.h"
#include "servers/SyncerAlert.h"

MSGRecipient::MSGRecipient(MSGRecipient* reportTo) : mReportTo(reportTo) {}

MSGRecipient::~MSGRecipient() {
    if (mGroup != nullptr) {
        mGroup->erase(this);
        mGroup = nullptr;
    }
    if (mThread)
        mThread->removeMSGRecipient(this);
}

void MSGRecipient::setThread(SyncerThread* thread) {
    brontel_assert(thread != nullptr);
    mThread = thread;
    thread->addMSGRecipient(this);
}

void MSGRecipient::postMsg(MSGRecipient* recipient, uint32_t msg, MSGRecipient* sender,
                           const MSG_addintionalInfo* info) {
    brontel_assert(recipient != nullptr && recipient->mThread != nullptr);
    // The message owns this clone, so it can outlive the caller's `info` on the other thread.
    MSG_msg_t m(msg, recipient, sender, info ? info->clone() : nullptr);
    recipient->mThread->sendMsg(std::move(m));
}

void MSGRecipient::trimErrorHistory() { mErrors.markReported(); }

void MSGRecipient::sendHostnameTooLongAlert() {
    char hostname[65];
    if (gethostname(hostname, sizeof(hostname)) != 0)
        hostname[0] = '\0';
    hostname[sizeof(hostname) - 1] = '\0';  // a longer name is cut without a terminator
    SyncerAlert* alert = syncer_alert_control::factory::hostname_too_long_error(SASL_MAX_HOSTNAME_LEN, hostname);
    if (mReportTo != nullptr)
        postMsg(mReportTo, MSG_alert, this, alert);
    else
        postMsg(this, MSG_alert, this, alert);
    // postMsg queued a clone, so the original is still owned here.
    delete alert;
    mErrors.add(SyncerErrors::Entry(10, 512, "hostname-too-long-error", "hostname too long"));
    BLOG_ERROR("hostname is too long, max_hostname_len: %d, hostname: %s", (int)SASL_MAX_HOSTNAME_LEN, hostname);
}
