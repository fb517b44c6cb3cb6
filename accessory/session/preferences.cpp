#include "accessory/session/preferences.h"

#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace accessory {

platform::Value Acp2CopyPreferenceValue(std::string_view domain, std::string_view key) {
    return platform::prefs::copyValue(domain, key);
}

bool Acp2GetPreferenceBool(std::string_view domain, std::string_view key, bool def) {
    platform::Value v = Acp2CopyPreferenceValue(domain, key);
    if (auto b = v.asBool()) return *b;
    if (v.isNumber()) return v.realValue() != 0;
    return def;
}

void Acp2SynchronizePreferences(std::string_view domain) { platform::prefs::synchronize(domain); }

int Acp2ObserveSystemNotification(std::string_view name, std::shared_ptr<platform::dispatch::Queue> queue,
                                  std::function<void()> handler) {
    int token = -1;
    uint32_t status = platform::notify::registerDispatch(
        name, &token, std::move(queue), [handler = std::move(handler)](int) { handler(); });
    return status == platform::notify::kStatusOK ? token : -1;
}

void Acp2CancelSystemNotification(int token) {
    if (token >= 0) platform::notify::cancel(token);
}

}  // namespace accessory
