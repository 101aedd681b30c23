// libFuzzer target for received hub texts: the text is parsed and read as the transport does. A
// refused text must leave nothing behind (ASan); an accepted message, written again, must parse and
// read back to the same text, so the writers and readers agree on every member a peer can send. A
// reflected state inside a "Message" is read as a delegate reads it, with the same check, and the
// log form of the text is made as the transport makes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/json.h>

#include "infra/log.h"
#include "remote/IRemoteMessage.h"
#include "remote/RemoteMessage.h"
#include "remote/RemoteSyncerJson.h"
#include "remote/hub_text.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// The text of a message read from `text`; empty when it is refused.
std::string readAndWrite(const std::string& text, std::unique_ptr<IRemoteMessage>* msg) {
    Json::Value v;
    hub_text_parse(text, &v);
    msg->reset(IRemoteMessage::InstructionFromJson(v));
    return *msg ? hub_text_of(**msg) : std::string();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* end = p + s.size();
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80) continue;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        if (more < 0 || c > 0xF4 || end - p < more) return false;
        unsigned cp = c & (0x3F >> more);
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        p += more;
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

// `readWrite` applied to `text` gives `text` again. The JSON writer turns invalid UTF-8 into
// other characters (which can make two member names equal or a fixed array cut elsewhere), so for
// an input that is not valid UTF-8 only the written form must be stable from then on.
template <typename F>
void checkStable(const std::string& text, bool validInput, F readWrite) {
    const std::string again = readWrite(text);
    if (again == text) return;
    check(!validInput);
    check(readWrite(again) == again);
}

// A reflected state read as a delegate reads it; the text of the record, or empty when refused.
std::string stateText(const Json::Value& state) {
    ReflectedStateRecord r;
    if (!RemoteSyncerJson::FromJson(r, state)) return std::string();
    Json::Value written(Json::objectValue);
    RemoteSyncerJson::ToJson(r, written);
    return hub_text_write(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static brontel_log* quiet = [] {
        auto* log = new brontel_log();
        log->level = LVL_REPORT;
        g_log = log;
        return log;
    }();
    (void)quiet;

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string masked = hub_text_mask_psw(input);
    check(!masked.empty());

    std::unique_ptr<IRemoteMessage> first;
    const std::string text = readAndWrite(input, &first);
    if (!first) return 0;
    const bool valid = validUtf8(input);
    checkStable(text, valid, [](const std::string& t) {
        std::unique_ptr<IRemoteMessage> msg;
        const std::string back = readAndWrite(t, &msg);
        check(msg != nullptr);
        return back;
    });
    auto* m = dynamic_cast<RemoteMessage*>(first.get());
    if (m == nullptr) return 0;
    const std::string state = stateText(m->mReflectedState);
    if (state.empty()) return 0;
    checkStable(state, valid, [](const std::string& t) {
        Json::Value parsed;
        check(hub_text_parse(t, &parsed));
        const std::string back = stateText(parsed);
        check(!back.empty());
        return back;
    });
    return 0;
}
