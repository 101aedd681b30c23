// Hub message texts; see hub_text.h. The JSON library's reader throws (on nesting past its stack
// limit, among others), so every parse runs inside a try block and nothing leaves it.
#include "remote/hub_text.h"

#include <memory>

#include "hiredis-wrapper/hiredis-utils.h"
#include "remote/IRemoteMessage.h"

namespace {

// Edits the tree in place: the references from v[name] and v[i] point into `v` itself. A "psw"
// member is replaced whole, whatever its JSON type, so an object or array under that name is not
// searched further. Recursion depth follows the value's nesting, which the parse before it has
// already bounded.
void maskPsw(Json::Value& v) {
    if (v.isObject()) {
        for (const std::string& name : v.getMemberNames()) {
            Json::Value& member = v[name];
            if (name == "psw")
                member = SECRET_MASK;
            else
                maskPsw(member);
        }
    } else if (v.isArray()) {
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) maskPsw(v[i]);
    }
}

}  // namespace

std::string hub_text_write(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

std::string hub_text_of(const IRemoteMessage& msg) {
    Json::Value v(Json::objectValue);
    msg.ToJson(v);
    return hub_text_write(v);
}

bool hub_text_parse(const char* text, size_t len, Json::Value* out) {
    *out = Json::Value();
    if (text == nullptr) return false;
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = HUB_TEXT_NESTING_MAX;
    builder["failIfExtra"] = true;
    builder["collectComments"] = false;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Parsing goes into a local value that is swapped into `*out` only after both checks pass,
        // so a text that fails halfway, or a valid one such as [1,2], leaves `*out` null.
        Json::Value parsed;
        std::string errors;
        if (!reader->parse(text, text + len, &parsed, &errors) || !parsed.isObject()) return false;
        out->swap(parsed);
        return true;
    } catch (...) {
        *out = Json::Value();
        return false;
    }
}

bool hub_text_parse(const std::string& text, Json::Value* out) { return hub_text_parse(text.data(), text.size(), out); }

std::string hub_text_mask_psw(const std::string& text) {
    Json::Value v;
    // Without a parsed value there is nothing to mask, so the result gives the size alone and none
    // of the text.
    if (!hub_text_parse(text, &v)) return "<unparsable, " + std::to_string(text.size()) + " bytes>";
    maskPsw(v);
    return hub_text_write(v);
}
