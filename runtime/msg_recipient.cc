#include "runtime/msg_recipient.h"

#include <utility>

#include "infra/log.h"
#include "runtime/msg_addintional_info.h"
#include "runtime/syncer_thread.h"

MSGRecipient::MSGRecipient(MSGRecipient* reportTo) : mReportTo(reportTo) {}

MSGRecipient::~MSGRecipient() {
    if (mThread) mThread->removeMSGRecipient(this);
}

void MSGRecipient::setThread(SyncerThread* thread) {
    brontel_assert(thread != nullptr);
    mThread = thread;
    thread->addMSGRecipient(this);
}

void MSGRecipient::postMsg(MSGRecipient* recipient, uint32_t msg, MSGRecipient* sender,
                           const MSG_addintionalInfo* info) {
    brontel_assert(recipient != nullptr && recipient->mThread != nullptr);
    MSG_msg_t m(msg, recipient, sender, info ? info->clone() : nullptr);
    recipient->mThread->sendMsg(std::move(m));
}
