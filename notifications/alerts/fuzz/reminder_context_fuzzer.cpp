// A reminder bulletin's context from any property list: the factory must
// find its actions (or none), build its buttons and hand-off, and press
// them, without crashing; responses go nowhere.

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/alerts/trem_bulletin_client_factory.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    auto value = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
    if (!value || !value->asDictionary()) return 0;
    static const bool once = [] {
        notifications::TREMBulletinClientFactory::_setResponderForTesting([](const auto &, const auto &) { return true; });
        return true;
    }();
    (void)once;
    platform::bulletin::BBBulletinRequest bulletin;
    bulletin.setSectionID(notifications::kTREMRemindersSection);
    bulletin.setSectionSubtype(data[0] % 8);
    for (const auto &[key, v] : *value->asDictionary()) bulletin.setContextValueForKey(v, key);
    auto factory = std::make_shared<notifications::TREMBulletinClientFactory>();
    factory->initWithBulletins({bulletin});
    for (const auto &id : factory->actionMenuPresentation()) factory->performActionMenuItem(id);
    (void)factory->userActivity();
    return 0;
}
