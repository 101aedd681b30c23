/*
 * Records messages delivered to an actor on the test thread and drives that thread's event loop by
 * polling. A test pumps until a condition on the recorded messages or the queue holds.
 */
#include "tests/support/fake_parent.h"

#include <event2/event.h>
#include <stdio.h>

#include <thread>

#include "runtime/syncer_thread.h"
#include "runtime/msg_str.h"
#include "servers/SyncerAlert.h"

namespace testsupport {

FakeParent::FakeParent(SyncerThread* thread, const char* name) : MSGRecipient(nullptr) {
    snprintf(mName, sizeof(mName), "%s", name);
    setThread(thread);
}

void FakeParent::processMsg(MSG_msg_t& msg) {
    Received r{msg.msg, msg.sender, msg.additionalInfo ? msg.additionalInfo->getType() : ~0u, "", ""};
    // The type tag is checked before each downcast; other attachments leave both strings empty.
    if (msg.additionalInfo != nullptr && msg.additionalInfo->getType() == MSG_INFO_ALERT)
        r.alertName = static_cast<SyncerAlert*>(msg.additionalInfo)->name();
    if (msg.additionalInfo != nullptr && msg.additionalInfo->getType() == MSG_INFO_STR)
        r.text = static_cast<MSG_str*>(msg.additionalInfo)->text();
    got.push_back(r);
}

size_t FakeParent::count(uint32_t msg) const {
    size_t n = 0;
    for (const Received& r : got) n += r.msg == msg;
    return n;
}

std::vector<uint32_t> FakeParent::ids() const {
    std::vector<uint32_t> out;
    for (const Received& r : got) out.push_back(r.msg);
    return out;
}

// Events run before the condition is checked, and the condition before the deadline, so even a
// zero deadline gets one full pass. The 1 ms sleep keeps the non-blocking loop from spinning.
bool pumpUntil(SyncerThread& thread, const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        event_base_loop(thread.getEventBase(), EVLOOP_NONBLOCK);
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool pumpQueued(SyncerThread& thread, std::chrono::milliseconds deadline) {
    return pumpUntil(thread, [&] { return thread.queueCount() == 0; }, deadline);
}

}  // namespace testsupport
