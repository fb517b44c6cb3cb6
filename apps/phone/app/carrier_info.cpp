/*
 * Answers two yes/no questions from two preference domains, syncing the domain before each read so
 * that nothing is cached here. Both go through one helper, which turns whatever value is stored
 * into a boolean or falls back to a default. A notification registered in the constructor calls a
 * hook that is empty.
 */
#include "apps/phone/app/carrier_info.h"

#include <algorithm>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/notify/named.h"

namespace apps {

namespace {

// Allocated once and never freed, so it outlives static destruction. The constructor reads it when
// it builds both accessors.
platform::prefs::TPSDomainAccessor::DataStoreSource &testSource() {
    static auto *source = new platform::prefs::TPSDomainAccessor::DataStoreSource;
    return *source;
}

// A number or a string answers a boolean value, as the mirror may write either.
std::optional<bool> boolValueOf(const platform::Value &v) {
    if (v.isBool()) return v.boolValue();
    if (v.isNumber()) return v.realValue() != 0;
    if (v.isString()) {
        std::string s = v.stringValue();
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // After spaces, one sign and any zeros, the first character left decides: "-007" stops at
        // 7 and is true, "00" runs out and is false, as is an empty string.
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && s[i] == '0') ++i;
        if (i >= s.size()) return false;
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        return c == 'Y' || c == 'T' || (c >= '1' && c <= '9');
    }
    // Any other kind of value gives no answer, which lets the caller's fallback apply.
    return std::nullopt;
}

}  // namespace

void TPHCarrierInfoQuibReplication::setDataStoreSourceForTesting(
    platform::prefs::TPSDomainAccessor::DataStoreSource source) {
    testSource() = std::move(source);
}

TPHCarrierInfoQuibReplication &TPHCarrierInfoQuibReplication::sharedInstance() {
    static TPHCarrierInfoQuibReplication *instance = new TPHCarrierInfoQuibReplication;
    return *instance;
}

TPHCarrierInfoQuibReplication::TPHCarrierInfoQuibReplication()
    : carrier_(kTPHCarrierDomain, testSource()), vocarra_(kTPHVocarraDomain, testSource()) {
    // The handler captures this, which stays valid because the shared instance is never deleted.
    platform::notify::registerDispatch(kTPHVisualVoicemailSubscribedDidChangeNotification, &notifyToken_,
                                       platform::dispatch::Queue::global(),
                                       [this](int) { updateFromSharedPrefs(); });
    updateFromSharedPrefs();
}

TPHCarrierInfoQuibReplication::~TPHCarrierInfoQuibReplication() {
    // The token starts at -1, so a negative one means there is no registration to cancel.
    if (notifyToken_ >= 0) platform::notify::cancel(notifyToken_);
}

bool TPHCarrierInfoQuibReplication::boolOr(platform::prefs::TPSDomainAccessor &accessor, const char *key,
                                           bool fallback) {
    accessor.synchronize();
    return boolValueOf(accessor.objectForKey(key)).value_or(fallback);
}

bool TPHCarrierInfoQuibReplication::shouldHideVoicemailUI() {
    return boolOr(carrier_, kTPHShouldHideAllVoicemailUIKey, false);
}

bool TPHCarrierInfoQuibReplication::isVisualVoicemailServiceSubscribed() {
    // Defaults to subscribed, while hiding the voicemail UI defaults to false: with nothing usable
    // stored, voicemail stays visible.
    return boolOr(vocarra_, kTPHIsVisualVoicemailServiceSubscribedKey, true);
}

}  // namespace apps
