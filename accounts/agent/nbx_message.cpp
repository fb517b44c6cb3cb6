#include "accounts/agent/nbx_message.h"

#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"

namespace accounts {

namespace {
bool hasUpperCaseLetter(const std::string &text) {
    static const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return text.find_first_of(kUpper) != std::string::npos;
}
}  // namespace

NBXMessage::NBXMessage(std::shared_ptr<platform::Value> message, bool /*adopt*/) : message_(std::move(message)) {
    if (!message_ && __OvrinIDLogLevelEnabled(1)) {
        __OvrinIDLog(1, __FILE__, "NBXMessage", __LINE__, "NBXMessage() passed a NULL message.");
    }
}

NBXMessage::~NBXMessage() = default;

void NBXMessage::setValue(const char *key, const std::optional<platform::Value> &value) {
    if (!message_ || !key || !value || value->isNull() || !message_->isDictionary()) return;
    message_->set(key, *value);
}

std::optional<platform::Value> NBXMessage::copyValue(const char *key, std::optional<platform::Value::Type> type) const {
    if (!message_ || !key) return std::nullopt;
    const platform::Value *entry = message_->isDictionary() ? message_->get(key) : nullptr;
    if (!entry || entry->isNull()) return std::nullopt;
    if (type && entry->type() != *type) return std::nullopt;
    return *entry;
}

std::optional<std::string> NBXMessage::copyLowercaseString(const char *key) const {
    auto value = copyValue(key, platform::Value::Type::String);
    if (!value) return std::nullopt;
    std::string text = *value->asString();
    if (!hasUpperCaseLetter(text)) return text;
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void NBXMessage::setError(const std::optional<platform::Error> &error) {
    if (!error) return;
    setValue("error", copyErrorDictionary(error));
}

}  // namespace accounts
