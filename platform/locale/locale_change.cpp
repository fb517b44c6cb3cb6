/*
 * Posts the locale-change notification under its shared name and sets watches on it, turning a
 * failed registration into -1 so that a caller tests one value.
 */
#include "platform/locale/locale_change.h"

#include "platform/notify/named.h"

namespace platform::locale {

uint32_t postCurrentLocaleDidChange() { return notify::post(kCurrentLocaleDidChangeNotification); }

int observeCurrentLocaleDidChange(std::shared_ptr<dispatch::Queue> queue, std::function<void()> handler) {
    int token = -1;
    if (notify::registerDispatch(kCurrentLocaleDidChangeNotification, &token, std::move(queue),
                                 [handler](int) { handler(); }) != notify::kStatusOK)
        return -1;
    return token;
}

}  // namespace platform::locale
